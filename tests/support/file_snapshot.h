// Helpers of the command-line tests of compress and expand: the contents of
// a whole directory tree, to show that a command changed exactly the files it
// should, and small builders of compressed-file bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "test_support.h"

namespace kelb::test {

// Relative path -> contents for every regular file under dir; directories
// appear as "<dir>", and files too large to compare (the sparse giants of the
// size tests) by their length.
inline std::map<std::string, std::string> snapshot(const std::string& dir)
{
    namespace fs = std::filesystem;
    constexpr uintmax_t LARGEST_READ = uintmax_t{64} << 20;
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).generic_string();
        if (entry.is_directory())
            files[rel] = "<dir>";
        else if (!entry.is_regular_file())
            files[rel] = "<special>"; // a pipe would block a read

        else if (entry.file_size() > LARGEST_READ)
            files[rel] = "<" + std::to_string(entry.file_size()) + " bytes>";
        else
            files[rel] = read_file(entry.path().string());
    }
    return files;
}

inline std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// Packs a string of '0' and '1' (other characters are ignored) into bytes,
// most significant bit first, the last byte filled up with 0 bits.
inline std::string pack_bits(const std::string& bits)
{
    std::string bytes;
    int used = 0;
    for (char b : bits) {
        if (b != '0' && b != '1')
            continue;
        if (used % 8 == 0)
            bytes.push_back('\0');
        if (b == '1')
            bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (used % 8)));
        ++used;
    }
    return bytes;
}

// The 9 bits of one serialised node: leaf flag, then the value.
inline std::string node_bits(bool is_leaf, int value)
{
    std::string bits(1, is_leaf ? '1' : '0');
    for (int i = 7; i >= 0; --i)
        bits.push_back((value >> i) & 1 ? '1' : '0');
    return bits;
}

// A compressed file's header: style 2 carries the tree size estimate.
inline std::string header_bytes(int style, const std::string& name, uint32_t size,
                                uint32_t tree_size = 0)
{
    std::string h = "Kel";
    h.push_back(static_cast<char>(style));
    h.push_back(static_cast<char>(name.size()));
    h += name + le32(size);
    if (style == 2)
        h += le32(tree_size);
    return h;
}

} // namespace kelb::test
