// Expansion in pieces against expansion of the whole buffer, in MB/s of
// restored bytes, on the first 8 MiB of files of the benchmark corpus
// (bench/make_corpus.sh; folder $KELB_CORPUS, else kelb-corpus in the temp
// folder). The stream takes the compressed file in pieces of the argument's
// size and gives its output into a buffer of 64 KiB, one thread; the whole
// buffer goes through kelb_expand_alloc, with the fast engine on every CPU.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <kelb/kelb.hpp>

#include "api/stream_expander.h"

namespace {

constexpr size_t SAMPLE = size_t{8} << 20;

struct packed_sample {
    std::string original;
    std::vector<unsigned char> file;
};

std::string corpus_dir()
{
    if (const char* c = std::getenv("KELB_CORPUS"))
        return c;
    return (std::filesystem::temp_directory_path() / "kelb-corpus").string();
}

// The last sample asked for; one at a time keeps the memory in bounds.
const packed_sample& sample_of(const std::string& name)
{
    static std::string loaded_name;
    static packed_sample loaded;
    if (name == loaded_name)
        return loaded;
    loaded = packed_sample{};
    loaded_name = name;
    if (FILE* f = std::fopen((corpus_dir() + "/" + name).c_str(), "rb")) {
        loaded.original.resize(SAMPLE);
        loaded.original.resize(std::fread(loaded.original.data(), 1, SAMPLE, f));
        std::fclose(f);
    }
    kelb::compressor c;
    if (!loaded.original.empty()) {
        const kelb::byte_vector file = c.compress(loaded.original, name);
        const auto* p = reinterpret_cast<const unsigned char*>(file.data());
        loaded.file.assign(p, p + file.size());
    }
    return loaded;
}

void BM_stream_expand(benchmark::State& state, const char* name)
{
    const packed_sample& s = sample_of(name);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    const size_t piece = static_cast<size_t>(state.range(0));
    std::vector<char> out(64 << 10);
    kelb::stream_expander x;
    bool same = true;
    for (auto _ : state) {
        x.reset();
        size_t off = 0, restored = 0;
        int rc = kelb::STREAM_MORE;
        while (rc == kelb::STREAM_MORE) {
            size_t used = 0, made = 0;
            if (off < s.file.size()) {
                const size_t n = std::min(piece, s.file.size() - off);
                rc = x.feed(s.file.data() + off, n, used, out.data(), out.size(), made);
            } else {
                rc = x.finish(out.data(), out.size(), made);
            }
            // Checking as it goes costs a compare per byte, as a caller's
            // write would; it keeps the output from being optimised away.
            same = same && made <= s.original.size() - restored &&
                   std::char_traits<char>::compare(out.data(), s.original.data() + restored,
                                                   made) == 0;
            off += used;
            restored += made;
        }
        if (rc != KELB_OK || restored != s.original.size())
            same = false;
    }
    if (!same)
        state.SkipWithError("restored bytes differ");
    state.counters["bits/byte"] =
        static_cast<double>(s.file.size() * 8) / static_cast<double>(s.original.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

void BM_expand_buffer(benchmark::State& state, const char* name)
{
    const packed_sample& s = sample_of(name);
    if (s.original.empty()) {
        state.SkipWithError("corpus file missing: run bench/make_corpus.sh");
        return;
    }
    kelb::byte_vector out;
    kelb::expander e;
    for (auto _ : state) {
        out = e.expand(s.file);
        benchmark::DoNotOptimize(out.data());
    }
    if (std::string(reinterpret_cast<const char*>(out.data()), out.size()) != s.original)
        state.SkipWithError("restored bytes differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

#define KELB_STREAM(file)                                                              \
    BENCHMARK_CAPTURE(BM_stream_expand, file, #file)->Arg(4 << 10)->Arg(64 << 10)      \
        ->Unit(benchmark::kMillisecond)->UseRealTime();                                \
    BENCHMARK_CAPTURE(BM_expand_buffer, file, #file)->Unit(benchmark::kMillisecond)->UseRealTime()

KELB_STREAM(text);
KELB_STREAM(binary);
KELB_STREAM(skewed);

} // namespace
