// A program outside the kelb tree, built against an installed kelb: it
// round-trips a buffer and a file through the library and exits 0 when both
// come back unchanged. Run it in an empty directory.
#include <kelb/kelb.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

    std::vector<unsigned char> packed;
    int code = kelb::compress_buffer(text.data(), text.size(), "text.txt", packed);
    if (code != kelb::rc::OK)
        return fail("compress_buffer", code);
    std::vector<unsigned char> plain;
    std::string stored;
    code = kelb::expand_buffer(packed.data(), packed.size(), plain, &stored);
    if (code != kelb::rc::OK)
        return fail("expand_buffer", code);
    if (std::string(plain.begin(), plain.end()) != text || stored != "text.txt") {
        std::fprintf(stderr, "consumer: buffer changed on the way\n");
        return 1;
    }

    {
        std::ofstream out("text.txt", std::ios::binary);
        out << text;
    }
    kelb::job_result job = kelb::compress_to_file("text.txt", "", kelb::tree_style::AUTO_SIZE);
    if (!job.ok())
        return fail("compress_to_file", job.code);
    if (std::remove("text.txt") != 0) {
        std::perror("consumer: remove");
        return 1;
    }
    kelb::job_result info = kelb::read_info(job.output_name);
    if (!info.ok())
        return fail("read_info", info.code);
    job = kelb::expand_to_file(job.output_name);
    if (!job.ok())
        return fail("expand_to_file", job.code);
    if (slurp("text.txt") != text || info.original_size != text.size()) {
        std::fprintf(stderr, "consumer: file changed on the way\n");
        return 1;
    }
    std::printf("%s: %zu bytes in %lld, %.1f%%\n", info.stored_name.c_str(), text.size(),
                static_cast<long long>(info.compressed_size), static_cast<double>(info.ratio));
    return 0;
}
