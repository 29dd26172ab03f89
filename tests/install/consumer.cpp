// A program outside the kelb tree, built against an installed kelb through
// the C++ wrapper: it round-trips a buffer and a file through the library
// and exits 0 when both come back unchanged. Run it in an empty directory.
#include <kelb/kelb.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

namespace {

int fail(const char* what, int code)
{
    std::fprintf(stderr, "consumer: %s: %s\n", what, kelb::result_message(code));
    return 1;
}

std::string slurp(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main()
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i * i % 97) + " of a small test text\n";
    auto text_bytes = std::as_bytes(std::span(text));
    std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(text_bytes.data()),
                                         text_bytes.size());

    kelb::compressor compressor;
    kelb::expander expander;
    if (!compressor.valid() || !expander.valid())
        return fail("contexts", KELB_NO_MEMORY);
    kelb::bytes packed;
    int code = compressor.compress(input, "text.txt", packed);
    if (code != KELB_OK)
        return fail("compress", code);
    kelb::bytes plain;
    code = expander.expand(packed, plain);
    if (code != KELB_OK)
        return fail("expand", code);
    if (std::string(plain.begin(), plain.end()) != text ||
        std::string(expander.stored_name()) != "text.txt") {
        std::fprintf(stderr, "consumer: buffer changed on the way\n");
        return 1;
    }

    {
        std::ofstream out("text.txt", std::ios::binary);
        out << text;
    }
    kelb::file_report job;
    code = compressor.compress_file("text.txt", nullptr, KELB_STYLE_AUTO_SIZE, &job);
    if (code != KELB_OK)
        return fail("compress_file", code);
    if (std::remove("text.txt") != 0) {
        std::perror("consumer: remove");
        return 1;
    }
    kelb::file_report info;
    code = expander.read_info(job.output_name.c_str(), &info);
    if (code != KELB_OK)
        return fail("read_info", code);
    code = expander.expand_file(job.output_name.c_str());
    if (code != KELB_OK)
        return fail("expand_file", code);
    if (slurp("text.txt") != text || info.original_size != text.size()) {
        std::fprintf(stderr, "consumer: file changed on the way\n");
        return 1;
    }
    std::printf("kelb %s, %s: %zu bytes in %llu, %.1f%%\n", kelb::version_string(),
                info.stored_name.c_str(), text.size(), info.compressed_size,
                static_cast<double>(info.ratio));
    return 0;
}
