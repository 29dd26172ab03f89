// Throughput of the bit stream, the path of the straightforward encoder and
// decoder: single bits, short codes and whole bytes through one pass over a
// temporary file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "bufferio.h"

namespace {

constexpr int64_t BENCH_BYTES = 1 << 20;

void BM_bio_put_bit(benchmark::State& state)
{
    FILE* f = std::tmpfile();
    kelb::bit_stream stream;
    for (auto _ : state) {
        std::rewind(f);
        (void)stream.bio_set_mode(f, kelb::BIO_WRITE);
        for (int64_t i = 0; i < BENCH_BYTES * 8; ++i)
            stream.bio_put_bit(static_cast<int>((i * 0x9E37) >> 7));
        (void)stream.bio_set_mode(f, kelb::BIO_WRITE_END);
    }
    state.SetBytesProcessed(state.iterations() * BENCH_BYTES);
    std::fclose(f);
}
BENCHMARK(BM_bio_put_bit);

// Codes of 1 to 7 bits, as the encoder writes them between whole bytes.
void BM_bio_write_bits(benchmark::State& state)
{
    FILE* f = std::tmpfile();
    kelb::bit_stream stream;
    for (auto _ : state) {
        std::rewind(f);
        (void)stream.bio_set_mode(f, kelb::BIO_WRITE);
        int64_t bits = 0;
        for (int64_t i = 0; bits < BENCH_BYTES * 8; ++i) {
            const int n = static_cast<int>(i % 7) + 1;
            stream.bio_write_bits(static_cast<int>(i), n);
            bits += n;
        }
        (void)stream.bio_set_mode(f, kelb::BIO_WRITE_END);
    }
    state.SetBytesProcessed(state.iterations() * BENCH_BYTES);
    std::fclose(f);
}
BENCHMARK(BM_bio_write_bits);

void BM_bio_get_bit(benchmark::State& state)
{
    FILE* f = std::tmpfile();
    kelb::bit_stream stream;
    for (int64_t i = 0; i < BENCH_BYTES; ++i)
        std::fputc(static_cast<int>(i * 131), f);
    for (auto _ : state) {
        std::rewind(f);
        (void)stream.bio_set_mode(f, kelb::BIO_READ);
        int sum = 0;
        for (int64_t i = 0; i < BENCH_BYTES * 8; ++i)
            sum += stream.bio_get_bit();
        benchmark::DoNotOptimize(sum);
        (void)stream.bio_set_mode(f, kelb::BIO_READ_END);
    }
    state.SetBytesProcessed(state.iterations() * BENCH_BYTES);
    std::fclose(f);
}
BENCHMARK(BM_bio_get_bit);

} // namespace
