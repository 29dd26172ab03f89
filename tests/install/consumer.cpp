// A program outside the kelb tree, built against an installed kelb through
// the C++ wrapper: it round-trips a buffer and a file through the library
// and exits 0 when both come back unchanged. Run it in an empty directory.
#include <kelb/kelb.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string slurp(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run()
{
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i * i % 97) + " of a small test text\n";

    kelb::compressor compressor;
    kelb::expander expander;
    // A std::string in, std::vector<std::byte> out.
    const kelb::byte_vector packed = compressor.compress(text, "text.txt");
    const kelb::byte_vector plain = expander.expand(packed);
    if (std::string(reinterpret_cast<const char*>(plain.data()), plain.size()) != text ||
        std::string(expander.stored_name()) != "text.txt") {
        std::fprintf(stderr, "consumer: buffer changed on the way\n");
        return 1;
    }

    {
        std::ofstream out("text.txt", std::ios::binary);
        out << text;
    }
    unsigned long long reports = 0;
    compressor.set_progress([&](unsigned long long, unsigned long long) { ++reports; });
    const kelb::file_report job = compressor.compress_file("text.txt", nullptr, KELB_STYLE_AUTO_SIZE);
    if (std::remove("text.txt") != 0) {
        std::perror("consumer: remove");
        return 1;
    }
    const kelb::file_report info = expander.read_info(job.output_name.c_str());
    expander.expand_file(job.output_name.c_str());
    if (slurp("text.txt") != text || info.original_size != text.size() || reports != 1) {
        std::fprintf(stderr, "consumer: file changed on the way\n");
        return 1;
    }
    std::printf("kelb %s, %s: %zu bytes in %llu, %.1f%%\n", kelb::version_string(),
                info.stored_name.c_str(), text.size(), info.compressed_size,
                static_cast<double>(info.ratio));
    return 0;
}

} // namespace

int main()
{
    try {
        return run();
    } catch (const kelb::error& e) {
        std::fprintf(stderr, "consumer: %s (%s)\n", e.what(), kelb::result_message(e.code()));
        return 1;
    }
}
