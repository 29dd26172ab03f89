// Streams for the fuzz targets. The core works on real FILE streams and the
// bit stream gives back its read-ahead with a relative seek, so every input is
// put into a memory-backed file descriptor: it seeks, reports its end and
// measures like a file on disk, which an fmemopen buffer does not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelb_fuzz {

// A broken property is a finding: say which one, then stop so that libFuzzer
// saves the input.
inline void require(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "kelb fuzz: property broken: %s\n", what);
        abort();
    }
}

inline void require(bool holds, const std::string& what) { require(holds, what.c_str()); }

// A read/write stream holding exactly these bytes, positioned at its start.
// Aborts when the kernel refuses: that is no finding of the target.
inline FILE* stream_from(const uint8_t* data, size_t size)
{
    int fd = memfd_create("kelb_fuzz", 0);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t put = write(fd, data + done, size - done);
        if (put <= 0)
            abort();
        done += static_cast<size_t>(put);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr)
        abort();
    return stream;
}

inline FILE* stream_from(const std::string& bytes)
{
    return stream_from(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline FILE* empty_stream() { return stream_from(nullptr, 0); }

// Everything the stream holds, from its start; the position is left at the end.
inline std::string contents(FILE* stream)
{
    std::string bytes;
    if (fflush(stream) != 0 || fseek(stream, 0, SEEK_SET) != 0)
        abort();
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, stream)) > 0)
        bytes.append(buf, got);
    return bytes;
}

// Closes a stream on scope exit. A pass that a failed read leaves open dies
// with the bit stream of its run.
struct stream_guard {
    FILE* stream;
    explicit stream_guard(FILE* s) : stream(s) {}
    ~stream_guard() { fclose(stream); }
    stream_guard(const stream_guard&) = delete;
    stream_guard& operator=(const stream_guard&) = delete;
};

} // namespace kelb_fuzz
