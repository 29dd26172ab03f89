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

// Memory-backed files kept from one input to the next: making and dropping a
// memfd for every stream (several an input) cost the targets a sixth of their
// time in the kernel. A stream is a stdio stream over a duplicate of a kept
// descriptor, which stream_guard closes and gives back.
struct kept_files {
    static constexpr int MAX = 32;
    int fd[MAX];
    FILE* user[MAX]; // null while free
    int count = 0;
};

inline kept_files& kept()
{
    static kept_files files;
    return files;
}

// A read/write stream holding exactly these bytes, positioned at its start.
// Aborts when the kernel refuses: that is no finding of the target.
inline FILE* stream_from(const uint8_t* data, size_t size)
{
    kept_files& k = kept();
    int slot = 0;
    while (slot < k.count && k.user[slot] != nullptr)
        ++slot;
    if (slot == k.count) {
        if (k.count == kept_files::MAX)
            abort();
        k.fd[slot] = memfd_create("kelb_fuzz", 0);
        if (k.fd[slot] < 0)
            abort();
        k.user[slot] = nullptr;
        ++k.count;
    }
    const int fd = k.fd[slot];
    // Cutting to the new size keeps the pages an earlier input left below it.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0)
            abort();
        done += static_cast<size_t>(put);
    }
    // The duplicate shares the kept descriptor's offset, which starts here.
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    const int own = dup(fd);
    FILE* stream = own < 0 ? nullptr : fdopen(own, "w+b");
    if (stream == nullptr)
        abort();
    k.user[slot] = stream;
    return stream;
}

// Closes a stream that stream_from made and frees its kept file.
inline void release_stream(FILE* stream)
{
    kept_files& k = kept();
    for (int i = 0; i < k.count; ++i)
        if (k.user[i] == stream)
            k.user[i] = nullptr;
    fclose(stream);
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
    ~stream_guard() { release_stream(stream); }
    stream_guard(const stream_guard&) = delete;
    stream_guard& operator=(const stream_guard&) = delete;
};

} // namespace kelb_fuzz
