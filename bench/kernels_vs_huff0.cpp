// kelb's decode and encode kernels beside huff0's (the Huffman coder inside
// zstd) on the same bytes held in memory, one thread, interleaved round by
// round so that both see the same load of a shared machine. huff0 gets what
// suits it best for a whole file: one table of at most 11-bit codes for the
// sample, blocks of 128 KiB (the most it takes) in four streams, decoded
// with its double-symbol table (and its single-symbol one beside it). kelb
// decodes its own data section as four interleaved lanes over quarters of
// the sample (what a worker of the chunked decoder does) and as one run;
// it encodes the sample as one run with its pair table.
//
//     kelb_vs_huff0 [-r ROUNDS] [-m MIB] [-k decode|encode] [-a BYTES] [-o BYTES] NAME...
//
// NAME is a file of the corpus folder (bench/make_corpus.sh) or a path; MIB
// (default 64) how much of it is used; -k keeps only the decoders or only
// the encoders; -a adds a row of the four lanes whose outputs start k * BYTES
// further apart (lane k), so that the lanes' output addresses no longer meet
// modulo a page; -o starts every decoder's output BYTES further into its
// buffer. Pin it to one CPU (taskset). Prints
// the median MB/s (1e6 bytes of original a second) of each kernel and the
// median of the per-round ratios kelb / huff0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/code_table.h"
#include "engine/decode_table.h"
#include "engine/encode_kernel.h"
#include "engine/histogram.h"
#include "sample.h"

#include "huf.h"

namespace {

constexpr size_t BLOCK = 128 * 1024;
// Room for a block whose codes are all 11 bits, which huff0 needs to take
// its unchecked path.
constexpr size_t BLOCK_CAP = BLOCK * 12 / 8 + 4096;
constexpr int HUF_FLAGS = HUF_flags_bmi2;

double seconds(const std::function<void()>& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The sample coded by huff0: a table of its own counts and every block in
// four streams, or raw when huff0 finds it incompressible.
struct huff0_image {
    std::vector<unsigned char> table;
    HUF_CElt ctable[HUF_CTABLE_SIZE_ST(255)];
    std::vector<unsigned char> blocks;  // BLOCK_CAP bytes a block
    std::vector<size_t> sizes;          // 0: stored raw
    bool usable = false;
};

bool huff0_build(const std::string& in, huff0_image& m)
{
    unsigned counts[256] = {};
    for (unsigned char c : in)
        ++counts[c];
    unsigned max_symbol = 0;
    for (unsigned v = 0; v < 256; ++v)
        if (counts[v] != 0)
            max_symbol = v;
    std::vector<uint32_t> work(HUF_CTABLE_WORKSPACE_SIZE_U32 + 64);
    const size_t bits = HUF_buildCTable_wksp(m.ctable, counts, max_symbol, HUF_TABLELOG_DEFAULT,
                                             work.data(), work.size() * 4);
    if (HUF_isError(bits))
        return false;
    std::vector<uint64_t> work2(HUF_WORKSPACE_SIZE_U64 + 64);
    m.table.resize(1024);
    const size_t tsize = HUF_writeCTable_wksp(m.table.data(), m.table.size(), m.ctable, max_symbol,
                                              static_cast<unsigned>(bits), work2.data(),
                                              work2.size() * 8);
    if (HUF_isError(tsize))
        return false; // a table huff0 cannot describe: it would store the data raw
    m.table.resize(tsize);
    const size_t nb = (in.size() + BLOCK - 1) / BLOCK;
    m.blocks.resize(nb * BLOCK_CAP);
    m.sizes.resize(nb);
    m.usable = true;
    return true;
}

void huff0_encode(const std::string& in, huff0_image& m)
{
    for (size_t b = 0; b < m.sizes.size(); ++b) {
        const size_t len = std::min(BLOCK, in.size() - b * BLOCK);
        const size_t r = HUF_compress4X_usingCTable(m.blocks.data() + b * BLOCK_CAP, BLOCK_CAP,
                                                    in.data() + b * BLOCK, len, m.ctable, HUF_FLAGS);
        m.sizes[b] = HUF_isError(r) || r >= len ? 0 : r;
    }
}

bool huff0_decode(const huff0_image& m, const HUF_DTable* dt, const std::string& in,
                  unsigned char* out)
{
    for (size_t b = 0; b < m.sizes.size(); ++b) {
        const size_t len = std::min(BLOCK, in.size() - b * BLOCK);
        unsigned char* o = out + b * BLOCK;
        const unsigned char* c = m.blocks.data() + b * BLOCK_CAP;
        if (m.sizes[b] == 0) {
            std::memcpy(o, in.data() + b * BLOCK, len);
            continue;
        }
        const size_t r = HUF_decompress4X_usingDTable(o, len, c, m.sizes[b], dt, HUF_FLAGS);
        if (HUF_isError(r) || r != len)
            return false;
    }
    return true;
}

struct row {
    const char* name;
    std::vector<double> mbs;
};

int run_file(const std::string& name, size_t limit, int rounds, bool decoders, bool encoders,
             size_t apart, size_t shift)
{
    std::string path = name.find('/') != std::string::npos ? name : kelb_bench::corpus_dir() + "/" + name;
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        bytes.resize(limit);
        bytes.resize(std::fread(bytes.data(), 1, limit, f));
        std::fclose(f);
    }
    const kelb_bench::coded_sample s = kelb_bench::code_sample(std::move(bytes));
    if (s.original.empty()) {
        std::fprintf(stderr, "kelb_vs_huff0: %s: missing or not coded\n", path.c_str());
        return 1;
    }
    const size_t n = s.original.size();
    // Every decoder writes to the same place, shift bytes past the start of
    // its allocation.
    std::vector<unsigned char> out_store(n + 64 + shift);
    struct {
        unsigned char* p;
        unsigned char* data() const { return p; }
    } out{out_store.data() + shift};

    // kelb's decoder: four lanes over quarters of the output, whose first
    // codewords are found by one run first.
    kelb::decode_tables tables;
    kelb::decode_build(s.tree.get(), tables);
    std::vector<uint8_t> in(s.section.begin(), s.section.end());
    in.resize(in.size() + kelb::DECODE_SLACK);
    const uint64_t valid = s.section.size() * 8;
    const kelb_bench::quarters q = kelb_bench::find_quarters(tables, in.data(), valid, out.data(), n);
    auto kelb_lanes = [&] { kelb_bench::decode_quarters(q, tables, in.data(), valid, out.data()); };
    auto kelb_one = [&] {
        uint64_t pos = 0;
        uint8_t* o = out.data();
        kelb::decode_run(tables, in.data(), valid, pos, UINT64_MAX, o, out.data() + n);
    };
    auto same = [&] { return std::memcmp(out.data(), s.original.data(), n) == 0; };
    // The same lanes, each quarter's output moved k * apart bytes on.
    std::vector<unsigned char> spread(apart != 0 ? n + 4 * apart + 64 : 0);
    auto kelb_apart = [&] {
        kelb::decode_lane lanes[kelb_bench::quarters::N];
        for (int k = 0; k < kelb_bench::quarters::N; ++k) {
            lanes[k].pos = q.start[k];
            lanes[k].stop = q.start[k + 1];
            lanes[k].out = spread.data() + q.first[k] + k * apart;
            lanes[k].out_end = spread.data() + q.first[k + 1] + k * apart;
        }
        kelb::decode_run_lanes(tables, in.data(), valid, lanes, kelb_bench::quarters::N);
    };
    auto same_apart = [&] {
        for (int k = 0; k < kelb_bench::quarters::N; ++k)
            if (std::memcmp(spread.data() + q.first[k] + k * apart, s.original.data() + q.first[k],
                            q.first[k + 1] - q.first[k]) != 0)
                return false;
        return true;
    };

    // kelb's encoder, one run with the pair table as the engine takes for
    // large inputs.
    kelb::code_table code;
    kelb::build_code_table(s.tree.get(), code);
    (void)kelb::build_pair_codes(code);
    std::vector<uint8_t> coded(s.section.size() + 2 * 4096 + kelb::ENCODE_SLACK);
    auto kelb_encode = [&] {
        kelb::encode_bytes_at(code, reinterpret_cast<const uint8_t*>(s.original.data()), n,
                              kelb::away_from(reinterpret_cast<const uint8_t*>(s.original.data()),
                                              coded.data()),
                              0);
    };

    huff0_image image;
    const bool huff0 = huff0_build(s.original, image);
    HUF_CREATE_STATIC_DTABLEX2(dt_x2, HUF_TABLELOG_MAX);
    HUF_CREATE_STATIC_DTABLEX2(dt_x1, HUF_TABLELOG_MAX);
    if (huff0) {
        huff0_encode(s.original, image);
        std::vector<uint32_t> work(HUF_DECOMPRESS_WORKSPACE_SIZE_U32 + 64);
        if (HUF_isError(HUF_readDTableX2_wksp(dt_x2, image.table.data(), image.table.size(),
                                              work.data(), work.size() * 4, HUF_FLAGS)) ||
            HUF_isError(HUF_readDTableX1_wksp(dt_x1, image.table.data(), image.table.size(),
                                              work.data(), work.size() * 4, HUF_FLAGS))) {
            std::fprintf(stderr, "kelb_vs_huff0: %s: huff0 could not read its table\n", path.c_str());
            return 1;
        }
    }

    std::vector<row> rows = {{"kelb decode 4 lanes", {}}, {"kelb decode 1 run", {}},
                             {"huff0 decode 4X2", {}},   {"huff0 decode 4X1", {}},
                             {"kelb encode", {}},        {"huff0 encode 4X", {}},
                             {"kelb 4 lanes apart", {}}};
    std::vector<double> dec_ratio, enc_ratio, apart_ratio;
    bool right = true;
    for (int r = 0; r < rounds; ++r) {
        if (decoders) {
            std::memset(out.data(), 0, n);
            rows[0].mbs.push_back(n / seconds(kelb_lanes) / 1e6);
            right = right && same();
            std::memset(out.data(), 0, n);
            rows[1].mbs.push_back(n / seconds(kelb_one) / 1e6);
            right = right && same();
            if (apart != 0) {
                std::memset(spread.data(), 0, spread.size());
                rows[6].mbs.push_back(n / seconds(kelb_apart) / 1e6);
                right = right && same_apart();
                apart_ratio.push_back(rows[6].mbs.back() / rows[0].mbs.back());
            }
        }
        if (encoders)
            rows[4].mbs.push_back(n / seconds(kelb_encode) / 1e6);
        if (huff0 && decoders) {
            bool ok = true;
            rows[2].mbs.push_back(n / seconds([&] { ok = huff0_decode(image, dt_x2, s.original, out.data()); }) / 1e6);
            right = right && ok && same();
            rows[3].mbs.push_back(n / seconds([&] { ok = huff0_decode(image, dt_x1, s.original, out.data()); }) / 1e6);
            right = right && ok && same();
            dec_ratio.push_back(rows[0].mbs.back() / rows[2].mbs.back());
        }
        if (huff0 && encoders) {
            rows[5].mbs.push_back(n / seconds([&] { huff0_encode(s.original, image); }) / 1e6);
            enc_ratio.push_back(rows[4].mbs.back() / rows[5].mbs.back());
        }
    }
    const std::string base = path.substr(path.find_last_of('/') + 1);
    size_t huff0_bytes = image.table.size();
    for (size_t b = 0; b < image.sizes.size(); ++b)
        huff0_bytes += image.sizes[b] != 0 ? image.sizes[b] : std::min(BLOCK, n - b * BLOCK);
    std::printf("%-10s %8.3f MiB   kelb %.4f bits/byte, huff0 %.4f%s\n", base.c_str(),
                n / 1048576.0, 8.0 * s.section.size() / n, 8.0 * huff0_bytes / n,
                huff0 ? "" : " (huff0 stores it raw: left out)");
    for (const row& w : rows)
        if (!w.mbs.empty())
            std::printf("  %-22s %8.0f MB/s\n", w.name, median(w.mbs));
    if (!dec_ratio.empty())
        std::printf("  %-22s %8.2f\n", "decode kelb/huff0 4X2", median(dec_ratio));
    if (!apart_ratio.empty())
        std::printf("  %-22s %8.3f\n", "lanes apart/together", median(apart_ratio));
    if (!enc_ratio.empty())
        std::printf("  %-22s %8.2f\n", "encode kelb/huff0 4X", median(enc_ratio));
    if (!right) {
        std::fprintf(stderr, "kelb_vs_huff0: %s: decoded bytes differ\n", path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 11;
    size_t mib = 64;
    size_t apart = 0, shift = 0;
    bool decoders = true, encoders = true;
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (std::strcmp(argv[a], "-r") == 0)
            rounds = std::max(1, std::atoi(argv[a + 1]));
        else if (std::strcmp(argv[a], "-m") == 0)
            mib = static_cast<size_t>(std::max(1, std::atoi(argv[a + 1])));
        else if (std::strcmp(argv[a], "-o") == 0)
            shift = static_cast<size_t>(std::max(0, std::atoi(argv[a + 1])));
        else if (std::strcmp(argv[a], "-a") == 0)
            apart = static_cast<size_t>(std::max(0, std::atoi(argv[a + 1])));
        else if (std::strcmp(argv[a], "-k") == 0 && std::strcmp(argv[a + 1], "decode") == 0)
            encoders = false;
        else if (std::strcmp(argv[a], "-k") == 0 && std::strcmp(argv[a + 1], "encode") == 0)
            decoders = false;
        else
            break;
    }
    if (a >= argc || argv[a][0] == '-') {
        std::fprintf(stderr, "usage: kelb_vs_huff0 [-r ROUNDS] [-m MIB] [-k decode|encode] [-a BYTES] [-o BYTES] NAME...\n");
        return 2;
    }
    int rc = 0;
    for (; a < argc; ++a)
        rc |= run_file(argv[a], mib << 20, rounds, decoders, encoders, apart, shift);
    return rc;
}
