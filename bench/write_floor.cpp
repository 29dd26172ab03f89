// The floor of a file job on this machine: how fast a process can put N
// bytes of already computed data into a NEW file in a given folder (timed
// from the unlink of the old file of that name, through open, to close,
// munmap included), and, when asked, how fast it can read a given file that
// is in the page cache. A job that reads its input and writes its output
// cannot take less than the sum of the two.
//
//     kelb_write_floor -d DIR -s BYTES [-r ROUNDS] [-t THREADS,...] [-i FILE] [-q]
//     kelb_write_floor --copy IN OUT
//
// Write methods, interleaved round by round in a rotated order so that all
// see the same load of a shared machine:
//   write         one write() stream of 1 MiB pieces
//   writev        one writev() stream of 128 KiB pieces, 64 a call
//   falloc-write  fallocate to the size, then one write() stream
//   map-T         ftruncate to the size, one shared mapping, T threads copying
//                 their ranges into it (one case per thread count)
// Read methods (with -i): one read() stream of 1 MiB pieces into a buffer,
// and T threads each pread()ing its range.
// --copy reads IN and puts its bytes into a new file OUT, the old one
// unlinked first: the floor of a job that one process does for one small
// file, when this program is linked statically (bench/compare.py builds it
// so).
// Each timed sample replaces a file that the same method wrote untimed just
// before, so that what is freed is alike for all. The report gives each
// case's median, min and max in ms, and ends with the floor lines that
// bench/compare.py reads:
//   write_floor_ms MEDIAN METHOD
//   read_floor_ms MEDIAN METHOD      (with -i)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t PIECE = size_t{1} << 20;
constexpr size_t VEC_PIECE = size_t{128} << 10;
constexpr int VEC_COUNT = 64;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "kelb_write_floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, std::min(n, PIECE));
        if (w <= 0)
            die("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Thread k of n: its share [from, to) of len bytes, in whole pages.
void share(size_t k, size_t n, size_t len, size_t& from, size_t& to)
{
    const size_t pages = (len + 4095) / 4096;
    from = std::min(len, pages * k / n * 4096);
    to = std::min(len, pages * (k + 1) / n * 4096);
}

void on_threads(int n, const std::function<void(size_t)>& f)
{
    std::vector<std::thread> threads;
    for (int k = 1; k < n; ++k)
        threads.emplace_back(f, static_cast<size_t>(k));
    f(0);
    for (auto& t : threads)
        t.join();
}

struct write_case {
    std::string name;
    std::function<void(int fd)> fill; // writes the data into the new, empty file
};

double timed_write(const std::string& path, const write_case& c)
{
    const double t0 = now();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        die("unlink " + path);
    // Read access too: a shared mapping needs it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("open " + path);
    c.fill(fd);
    if (::close(fd) != 0)
        die("close");
    return now() - t0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

size_t parse_size(const char* s)
{
    char* end = nullptr;
    double v = std::strtod(s, &end);
    switch (end != nullptr ? *end : 0) {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= 1048576; break;
    case 'g': case 'G': v *= 1073741824; break;
    default: break;
    }
    return static_cast<size_t>(v);
}

// Cases that each run once a round, rotated; returns the samples of each.
std::vector<std::vector<double>> interleaved(int rounds, size_t cases,
                                             const std::function<double(size_t)>& run)
{
    std::vector<std::vector<double>> samples(cases);
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < cases; ++i) {
            const size_t c = (i + static_cast<size_t>(r)) % cases;
            samples[c].push_back(run(c));
        }
    return samples;
}

// Prints each case and returns the index of the one of the least median.
size_t report(const char* what, const std::vector<std::string>& names,
              const std::vector<std::vector<double>>& samples, size_t bytes, bool quiet)
{
    size_t best = 0;
    for (size_t c = 0; c < names.size(); ++c) {
        const double m = median(samples[c]);
        if (m < median(samples[best]))
            best = c;
        if (!quiet)
            std::printf("%-5s %-14s %9.2f ms (min %8.2f, max %8.2f)  %6.2f GB/s\n", what,
                        names[c].c_str(), m * 1e3,
                        *std::min_element(samples[c].begin(), samples[c].end()) * 1e3,
                        *std::max_element(samples[c].begin(), samples[c].end()) * 1e3,
                        static_cast<double>(bytes) / m / 1e9);
    }
    return best;
}

} // namespace

// The whole of in into a new file out.
int copy_file(const char* in_name, const char* out_name)
{
    const int in = ::open(in_name, O_RDONLY);
    if (in < 0)
        die(std::string("open ") + in_name);
    struct stat st;
    if (::fstat(in, &st) != 0)
        die(std::string("fstat ") + in_name);
    std::vector<uint8_t> buf(static_cast<size_t>(st.st_size));
    for (size_t at = 0; at < buf.size();) {
        const ssize_t r = ::read(in, buf.data() + at, buf.size() - at);
        if (r <= 0)
            die(std::string("read ") + in_name);
        at += static_cast<size_t>(r);
    }
    ::close(in);
    if (::unlink(out_name) != 0 && errno != ENOENT)
        die(std::string("unlink ") + out_name);
    const int out = ::open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        die(std::string("open ") + out_name);
    write_all(out, buf.data(), buf.size());
    if (::close(out) != 0)
        die("close");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--copy") == 0)
        return copy_file(argv[2], argv[3]);
    std::string dir, input;
    size_t size = 0;
    int rounds = 7;
    bool quiet = false;
    std::vector<int> thread_counts;
    for (int a = 1; a < argc; ++a) {
        const std::string o = argv[a];
        auto arg = [&]() -> const char* {
            if (a + 1 >= argc) {
                std::fprintf(stderr, "kelb_write_floor: %s needs a value\n", o.c_str());
                std::exit(2);
            }
            return argv[++a];
        };
        if (o == "-d")
            dir = arg();
        else if (o == "-s")
            size = parse_size(arg());
        else if (o == "-r")
            rounds = std::max(1, std::atoi(arg()));
        else if (o == "-i")
            input = arg();
        else if (o == "-q")
            quiet = true;
        else if (o == "-t") {
            std::string list = arg();
            for (size_t at = 0; at < list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                thread_counts.push_back(std::max(1, std::atoi(list.substr(at, comma - at).c_str())));
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "usage: kelb_write_floor -d DIR -s BYTES [-r ROUNDS] "
                                 "[-t THREADS,...] [-i FILE] [-q]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "kelb_write_floor: -d DIR is needed\n");
        return 2;
    }
    if (thread_counts.empty()) {
        const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        for (int t : {1, 4, 8, cpus})
            if (t <= cpus && std::find(thread_counts.begin(), thread_counts.end(), t) == thread_counts.end())
                thread_counts.push_back(t);
    }

    // The data: computed before the clock starts, touched so that it is
    // resident, and not all one byte.
    std::vector<uint8_t> data(std::max<size_t>(size, 1));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const uint8_t* src = data.data();

    std::vector<write_case> cases;
    cases.push_back({"write", [&](int fd) { write_all(fd, src, size); }});
    cases.push_back({"writev", [&](int fd) {
                         std::vector<iovec> v;
                         for (size_t at = 0; at < size;) {
                             v.clear();
                             while (at < size && v.size() < VEC_COUNT) {
                                 const size_t n = std::min(VEC_PIECE, size - at);
                                 v.push_back({const_cast<uint8_t*>(src + at), n});
                                 at += n;
                             }
                             size_t left = 0;
                             for (const auto& e : v)
                                 left += e.iov_len;
                             // A short writev leaves the rest to plain writes.
                             const ssize_t w = ::writev(fd, v.data(), static_cast<int>(v.size()));
                             if (w < 0)
                                 die("writev");
                             if (static_cast<size_t>(w) < left)
                                 write_all(fd, src + (at - left) + w, left - static_cast<size_t>(w));
                         }
                     }});
    cases.push_back({"falloc-write", [&](int fd) {
                         if (size > 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0)
                             die("fallocate");
                         write_all(fd, src, size);
                     }});
    for (int t : thread_counts)
        cases.push_back({"map-" + std::to_string(t), [&, t](int fd) {
                             if (size == 0)
                                 return;
                             if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
                                 die("ftruncate");
                             void* m = ::mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
                             if (m == MAP_FAILED)
                                 die("mmap");
                             auto* dst = static_cast<uint8_t*>(m);
                             on_threads(t, [&](size_t k) {
                                 size_t from, to;
                                 share(k, static_cast<size_t>(t), size, from, to);
                                 std::memcpy(dst + from, src + from, to - from);
                             });
                             ::munmap(m, size);
                         }});

    const std::string path = dir + "/kelb-floor.tmp";
    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.name);
    const auto samples = interleaved(rounds, cases.size(), [&](size_t c) {
        timed_write(path, cases[c]); // the old file the sample replaces is this method's
        return timed_write(path, cases[c]);
    });
    ::unlink(path.c_str());
    const size_t best = report("write", names, samples, size, quiet);

    std::printf("write_floor_ms %.3f %s\n", median(samples[best]) * 1e3, names[best].c_str());
    if (input.empty())
        return 0;

    const int in = ::open(input.c_str(), O_RDONLY);
    if (in < 0)
        die("open " + input);
    struct stat st;
    if (::fstat(in, &st) != 0)
        die("fstat " + input);
    const size_t len = static_cast<size_t>(st.st_size);
    std::vector<uint8_t> buf(std::max<size_t>(len, 1));
    // Into the page cache and the buffer's pages mapped, before any sample.
    for (size_t at = 0; at < len;) {
        const ssize_t r = ::pread(in, buf.data() + at, std::min(PIECE, len - at), static_cast<off_t>(at));
        if (r <= 0)
            die("read " + input);
        at += static_cast<size_t>(r);
    }
    std::vector<std::string> read_names = {"read"};
    for (int t : thread_counts)
        read_names.push_back("pread-" + std::to_string(t));
    const auto read_samples = interleaved(rounds, read_names.size(), [&](size_t c) {
        const double t0 = now();
        if (c == 0) {
            if (::lseek(in, 0, SEEK_SET) != 0)
                die("lseek");
            for (size_t at = 0; at < len;) {
                const ssize_t r = ::read(in, buf.data() + at, std::min(PIECE, len - at));
                if (r <= 0)
                    die("read " + input);
                at += static_cast<size_t>(r);
            }
        } else {
            const int t = thread_counts[c - 1];
            on_threads(t, [&](size_t k) {
                size_t from, to;
                share(k, static_cast<size_t>(t), len, from, to);
                for (size_t at = from; at < to;) {
                    const ssize_t r = ::pread(in, buf.data() + at, std::min(PIECE, to - at),
                                              static_cast<off_t>(at));
                    if (r <= 0)
                        die("pread " + input);
                    at += static_cast<size_t>(r);
                }
            });
        }
        return now() - t0;
    });
    ::close(in);
    const size_t best_read = report("read", read_names, read_samples, len, quiet);
    std::printf("read_floor_ms %.3f %s\n", median(read_samples[best_read]) * 1e3,
                read_names[best_read].c_str());
    return 0;
}
