// Kernel throughput of counting and encoding, in MB/s of input, on the
// benchmark corpus (bench/make_corpus.sh; folder $KELB_CORPUS, else
// kelb-corpus in the system temp folder): one thread, and all the threads
// this process may run on. Only the first 64 MiB of each file are used,
// held in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/code_table.h"
#include "code_tree.h"
#include "engine/encode_kernel.h"
#include "platform/work_pool.h"
#include "engine/histogram.h"
#include "result.h"
#include "platform/cpus.h"

namespace {

constexpr size_t SAMPLE = size_t{64} << 20;
constexpr size_t CHUNK = size_t{1} << 20;

const std::string& corpus_file(const std::string& name)
{
    static std::map<std::string, std::string> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end())
        return it->second;
    std::string dir;
    if (const char* c = std::getenv("KELB_CORPUS"))
        dir = c;
    else
        dir = (std::filesystem::temp_directory_path() / "kelb-corpus").string();
    std::string bytes;
    if (FILE* f = std::fopen((dir + "/" + name).c_str(), "rb")) {
        bytes.resize(SAMPLE);
        bytes.resize(std::fread(bytes.data(), 1, SAMPLE, f));
        std::fclose(f);
    }
    return loaded.emplace(name, std::move(bytes)).first->second;
}

const unsigned char* data_of(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

int threads_of(const benchmark::State& state)
{
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : kelb::available_cpus();
}

void BM_histogram(benchmark::State& state, const char* name)
{
    const std::string& s = corpus_file(name);
    if (s.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    const int threads = threads_of(state);
    kelb::work_pool pool(threads);
    for (auto _ : state) {
        kelb::byte_counts counts{};
        if (threads == 1)
            kelb::histogram_add(data_of(s), s.size(), counts);
        else
            kelb::histogram_add_on(pool, data_of(s), s.size(), counts);
        benchmark::DoNotOptimize(counts);
    }
    state.counters["threads"] = threads;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// Encoding as the chunked engine does it, without the file: each chunk is
// counted, its first bit found by a prefix sum, and it is encoded shifted
// into its own buffer. One thread encodes the whole sample in one go.
void BM_encode(benchmark::State& state, const char* name)
{
    const std::string& s = corpus_file(name);
    if (s.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    kelb::byte_counts counts{};
    kelb::histogram_add(data_of(s), s.size(), counts);
    int rc = 0, leaves = 0;
    kelb::tree_ptr tree(kelb::build_code_tree(counts, kelb::SAVED_SIZE, rc, leaves));
    kelb::code_table table;
    kelb::build_code_table(tree.get(), table);
    if (state.range(1) != 0)
        (void)kelb::build_pair_codes(table);
    const uint64_t bits = kelb::coded_bits(table, counts);

    const int threads = threads_of(state);
    kelb::work_pool pool(threads);
    const size_t chunks = (s.size() + CHUNK - 1) / CHUNK;
    // Each chunk gets room for its worst case.
    const size_t room =
        CHUNK * static_cast<size_t>(table.max_len) / 8 + kelb::ENCODE_SLACK + 4096 + 1;
    std::vector<unsigned char> out(threads == 1 ? bits / 8 + kelb::ENCODE_SLACK + 4096 + 1
                                                : chunks * room);
    std::vector<uint64_t> chunk_bits(chunks);
    for (auto _ : state) {
        if (threads == 1) {
            benchmark::DoNotOptimize(
                kelb::encode_bytes_at(table, data_of(s), s.size(),
                                      kelb::away_from(data_of(s), out.data()), 0));
            continue;
        }
        pool.run(chunks, [&](size_t k) {
            kelb::byte_counts c{};
            const size_t len = std::min(CHUNK, s.size() - k * CHUNK);
            kelb::histogram_add(data_of(s) + k * CHUNK, len, c);
            chunk_bits[k] = kelb::coded_bits(table, c);
        });
        uint64_t pos = 0;
        std::vector<unsigned> shift(chunks);
        for (size_t k = 0; k < chunks; ++k) {
            shift[k] = static_cast<unsigned>(pos & 7);
            pos += chunk_bits[k];
        }
        pool.run(chunks, [&](size_t k) {
            const size_t len = std::min(CHUNK, s.size() - k * CHUNK);
            const unsigned char* in = data_of(s) + k * CHUNK;
            kelb::encode_bytes_at(table, in, len, kelb::away_from(in, out.data() + k * room),
                                  shift[k]);
        });
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = threads;
    state.counters["bits/byte"] = static_cast<double>(bits) / static_cast<double>(s.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// Arg 1: one thread; arg 0: every CPU this process may run on.
#define KELB_KERNEL(fn, file) \
    BENCHMARK_CAPTURE(fn, file, #file)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()

KELB_KERNEL(BM_histogram, text);
KELB_KERNEL(BM_histogram, binary);
KELB_KERNEL(BM_histogram, random);
KELB_KERNEL(BM_histogram, skewed);
// Args {threads, pairs}: one thread a byte a lookup, one thread and every
// CPU with the pair table.
#define KELB_ENCODE(file)                                                              \
    BENCHMARK_CAPTURE(BM_encode, file, #file)->Args({1, 0})->Args({1, 1})->Args({0, 1}) \
        ->Unit(benchmark::kMillisecond)->UseRealTime()

KELB_ENCODE(text);
KELB_ENCODE(binary);
KELB_ENCODE(random);
KELB_ENCODE(skewed);

} // namespace
