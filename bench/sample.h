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

} // namespace kelb_bench
