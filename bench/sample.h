// The benchmark corpus (bench/make_corpus.sh; folder $KELB_CORPUS, else
// kelb-corpus in the temp folder) and a file's sample coded with its own
// tree, for the kernel benchmarks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "code_tree.h"
#include "encode.h"
#include "engine/decode_table.h"
#include "result.h"

namespace kelb_bench {

inline std::string corpus_dir()
{
    if (const char* c = std::getenv("KELB_CORPUS"))
        return c;
    return (std::filesystem::temp_directory_path() / "kelb-corpus").string();
}

// The first limit bytes of the corpus file name; empty when it is missing.
inline std::string read_corpus(const std::string& name, size_t limit)
{
    std::string bytes;
    if (FILE* f = std::fopen((corpus_dir() + "/" + name).c_str(), "rb")) {
        bytes.resize(limit);
        bytes.resize(std::fread(bytes.data(), 1, limit, f));
        std::fclose(f);
    }
    return bytes;
}

struct coded_sample {
    std::string original;
    std::string section; // the data section, as the encoder writes it
    kelb::tree_ptr tree;
};

// original coded with the tree of its own counts; original is left empty
// when that fails.
inline coded_sample code_sample(std::string original)
{
    coded_sample s;
    s.original = std::move(original);
    if (s.original.empty())
        return s;
    kelb::byte_counts counts{};
    for (unsigned char c : s.original)
        ++counts[c];
    int rc = 0, leaves = 0;
    s.tree.reset(kelb::build_code_tree(counts, kelb::SAVED_SIZE, rc, leaves));
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    if (in == nullptr || out == nullptr || s.tree == nullptr) {
        s.original.clear();
    } else {
        std::fwrite(s.original.data(), 1, s.original.size(), in);
        std::rewind(in);
        kelb::bit_stream bits;
        if (kelb::encode_data(bits, in, out, s.tree.get(),
                              static_cast<uint32_t>(s.original.size())) != kelb::RC_OK)
            s.original.clear();
        s.section.resize(static_cast<size_t>(std::ftell(out)));
        std::rewind(out);
        s.section.resize(std::fread(s.section.data(), 1, s.section.size(), out));
    }
    if (in != nullptr)
        std::fclose(in);
    if (out != nullptr)
        std::fclose(out);
    return s;
}

// A data section cut into four runs at the codeword starts before each
// quarter of its n output bytes, as the chunked decoder's worker gets its
// chunks once their seams are found.
struct quarters {
    static constexpr int N = 4;
    uint64_t start[N + 1];
    size_t first[N + 1];
};

// Finds the quarters by one run over the section (valid bits at in), whose
// output (n bytes at out) it leaves behind.
inline quarters find_quarters(const kelb::decode_tables& t, const uint8_t* in, uint64_t valid,
                              uint8_t* out, size_t n)
{
    quarters q;
    uint64_t pos = 0;
    uint8_t* o = out;
    for (int k = 0; k < quarters::N; ++k) {
        q.start[k] = pos;
        q.first[k] = static_cast<size_t>(o - out);
        kelb::decode_run(t, in, valid, pos, UINT64_MAX, o, out + n * (k + 1) / quarters::N);
    }
    q.start[quarters::N] = pos;
    q.first[quarters::N] = n;
    return q;
}

// The four quarters decoded as interleaved lanes into out.
inline void decode_quarters(const quarters& q, const kelb::decode_tables& t, const uint8_t* in,
                            uint64_t valid, uint8_t* out)
{
    kelb::decode_lane lanes[quarters::N];
    for (int k = 0; k < quarters::N; ++k) {
        lanes[k].pos = q.start[k];
        lanes[k].stop = q.start[k + 1];
        lanes[k].out = out + q.first[k];
        lanes[k].out_end = out + q.first[k + 1];
    }
    kelb::decode_run_lanes(t, in, valid, lanes, quarters::N);
}

} // namespace kelb_bench
