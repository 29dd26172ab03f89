// Decoding throughput, in MB/s of restored bytes, on the benchmark corpus
// (bench/make_corpus.sh; folder $KELB_CORPUS, else kelb-corpus in the temp
// folder). A file is coded once with its own tree; the kernel then decodes
// the section of its first 64 MiB held in memory on one thread, with the
// multi-symbol table and with the one-symbol one, alone and as four
// interleaved lanes (and builds those tables from the tree), and the engine
// decodes the section of the whole file (up to 256 MiB, so that its windows
// of chunks reach a steady state) from a
// temporary file in the page cache to the null device on one thread and on
// every CPU this process may run on, reporting what its chunk seams met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "engine/decode_fast.h"
#include "engine/decode_table.h"
#include "platform/cpus.h"
#include "result.h"
#include "sample.h"

namespace {

constexpr size_t KERNEL_SAMPLE = size_t{64} << 20;
constexpr size_t ENGINE_SAMPLE = size_t{256} << 20;

using kelb_bench::coded_sample;

// The last sample asked for; one at a time keeps the memory in bounds.
const coded_sample& sample_of(const std::string& name, size_t limit)
{
    static std::string loaded_key;
    static coded_sample loaded;
    std::string key = name + "/" + std::to_string(limit);
    if (key == loaded_key)
        return loaded;
    loaded = coded_sample{};
    loaded_key = key;
    loaded = kelb_bench::code_sample(kelb_bench::read_corpus(name, limit));
    return loaded;
}

// The kernel alone: one thread, section and output in memory; the argument
// is the table form (0 several codewords a lookup, 1 one).
void BM_decode_kernel(benchmark::State& state, const char* name)
{
    const coded_sample& s = sample_of(name, KERNEL_SAMPLE);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    kelb::decode_tables tables;
    kelb::decode_build(s.tree.get(), tables,
                       state.range(0) == 0 ? kelb::decode_table_form::multi_symbol
                                           : kelb::decode_table_form::one_symbol);
    std::vector<uint8_t> in(s.section.begin(), s.section.end());
    in.resize(in.size() + kelb::DECODE_SLACK);
    std::vector<uint8_t> out(s.original.size());
    for (auto _ : state) {
        uint64_t pos = 0;
        uint8_t* o = out.data();
        kelb::decode_run(tables, in.data(), s.section.size() * 8, pos, UINT64_MAX, o,
                         out.data() + out.size());
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
    if (out != std::vector<uint8_t>(s.original.begin(), s.original.end()))
        state.SkipWithError("decoded bytes differ");
    state.counters["bits/byte"] =
        static_cast<double>(s.section.size() * 8) / static_cast<double>(s.original.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

// Building the tables of the file's tree, which every decode of a file,
// however small, starts with; the argument is the table form as above.
void BM_decode_build(benchmark::State& state, const char* name)
{
    const coded_sample& s = sample_of(name, KERNEL_SAMPLE);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    const auto form = state.range(0) == 0 ? kelb::decode_table_form::multi_symbol
                                          : kelb::decode_table_form::one_symbol;
    kelb::decode_tables tables;
    for (auto _ : state) {
        kelb::decode_build(s.tree.get(), tables, form);
        benchmark::DoNotOptimize(tables.primary.data());
    }
    state.counters["sub_tables"] =
        static_cast<double>(tables.sub.size() >> kelb::DECODE_SUB_BITS);
}

// Four segments of the one section, whose first codewords are known,
// decoded interleaved on one thread: what the chunked engine does once its
// seams are found.
void BM_decode_kernel_x4(benchmark::State& state, const char* name)
{
    const coded_sample& s = sample_of(name, KERNEL_SAMPLE);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    kelb::decode_tables tables;
    kelb::decode_build(s.tree.get(), tables);
    std::vector<uint8_t> in(s.section.begin(), s.section.end());
    in.resize(in.size() + kelb::DECODE_SLACK);
    const uint64_t valid = s.section.size() * 8;
    std::vector<uint8_t> out(s.original.size());
    const kelb_bench::quarters q =
        kelb_bench::find_quarters(tables, in.data(), valid, out.data(), out.size());
    for (auto _ : state) {
        kelb_bench::decode_quarters(q, tables, in.data(), valid, out.data());
        benchmark::ClobberMemory();
    }
    if (out != std::vector<uint8_t>(s.original.begin(), s.original.end()))
        state.SkipWithError("decoded bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

// The whole engine with its buffers, threads and seams; the argument is the
// number of threads, 0 for every CPU this process may run on.
void BM_decode_engine(benchmark::State& state, const char* name)
{
    const coded_sample& s = sample_of(name, ENGINE_SAMPLE);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : kelb::available_cpus();
    FILE* sink = std::fopen("/dev/null", "wb");
    // A file in the page cache, as a compressed file just read or written.
    FILE* in = std::tmpfile();
    std::fwrite(s.section.data(), 1, s.section.size(), in);
    kelb::decode_stats stats;
    kelb::bit_stream bits;
    for (auto _ : state) {
        std::rewind(in);
        int rc = kelb::decode_data(bits, in, sink, s.tree.get(),
                                   static_cast<uint32_t>(s.original.size()), {threads, 0}, &stats);
        if (rc != kelb::RC_OK) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    std::fclose(in);
    std::fclose(sink);
    state.counters["threads"] = threads;
    if (stats.seams > 0) {
        state.counters["seams"] = static_cast<double>(stats.seams) / static_cast<double>(state.iterations());
        state.counters["redone"] = static_cast<double>(stats.redone) / static_cast<double>(state.iterations());
        state.counters["sync_bits_avg"] = stats.synced ? static_cast<double>(stats.sync_bits_sum) /
                                                             static_cast<double>(stats.synced)
                                                       : 0.0;
        state.counters["sync_bits_max"] = static_cast<double>(stats.sync_bits_max);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

#define KELB_DECODE_KERNEL(file)                                                          \
    BENCHMARK_CAPTURE(BM_decode_kernel, file, #file)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond) \
        ->UseRealTime()
#define KELB_DECODE_BUILD(file) \
    BENCHMARK_CAPTURE(BM_decode_build, file, #file)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)
#define KELB_DECODE_KERNEL_X4(file) \
    BENCHMARK_CAPTURE(BM_decode_kernel_x4, file, #file)->Unit(benchmark::kMillisecond)->UseRealTime()
#define KELB_DECODE_ENGINE(file)                                                          \
    BENCHMARK_CAPTURE(BM_decode_engine, file, #file)->Arg(1)->Arg(4)->Arg(8)->Arg(0)              \
        ->Unit(benchmark::kMillisecond)->UseRealTime()

KELB_DECODE_KERNEL(text);
KELB_DECODE_KERNEL(binary);
KELB_DECODE_KERNEL(random);
KELB_DECODE_KERNEL(skewed);
KELB_DECODE_KERNEL(uniform);
KELB_DECODE_BUILD(text);
KELB_DECODE_BUILD(binary);
KELB_DECODE_BUILD(uniform);
KELB_DECODE_KERNEL_X4(text);
KELB_DECODE_KERNEL_X4(binary);
KELB_DECODE_KERNEL_X4(random);
KELB_DECODE_KERNEL_X4(skewed);
KELB_DECODE_KERNEL_X4(uniform);
KELB_DECODE_ENGINE(text);
KELB_DECODE_ENGINE(binary);
KELB_DECODE_ENGINE(random);
KELB_DECODE_ENGINE(skewed);
KELB_DECODE_ENGINE(uniform);

} // namespace
