// A thin C++20 layer over the C interface of <kelb/kelb.h>: contexts that free
// themselves, std::span for bytes, std::vector for results the library sizes.
// Every function returns the C interface's result code (KELB_OK ...) and
// throws nothing; a function that fills a vector reports KELB_NO_MEMORY when
// the vector cannot grow. The state rules are the C interface's: a job's
// state lives in the object it runs on, which is used by one thread at a
// time; independent objects may work at once on different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <kelb/kelb.h>

namespace kelb {

using bytes = std::vector<unsigned char>;

// A file job's report, with texts of its own.
struct file_report {
    std::string output_name;
    std::string backup_name;
    std::string stored_name;
    unsigned long long original_size = 0;
    unsigned long long compressed_size = 0;
    float ratio = 0.0f;
    bool node_memory = false; // the KELB_NO_MEMORY came from a code tree node

    void take(const kelb_file_info& info)
    {
        output_name = info.output_name;
        backup_name = info.backup_name;
        stored_name = info.stored_name;
        original_size = info.original_size;
        compressed_size = info.compressed_size;
        ratio = info.ratio;
        node_memory = info.node_memory != 0;
    }
};

namespace detail {
// Copies len bytes the library allocated into out and releases them.
inline int adopt(void* data, std::size_t len, bytes& out) noexcept
{
    int code = KELB_OK;
    try {
        out.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + len);
    } catch (const std::bad_alloc&) {
        out.clear();
        code = KELB_NO_MEMORY;
    }
    kelb_free(data);
    return code;
}

// Runs a file job with a report of C texts and copies them into report.
template <class Job>
int file_job(file_report* report, Job&& job) noexcept
{
    kelb_file_info info{};
    int code = job(&info);
    if (report != nullptr) {
        try {
            report->take(info);
        } catch (const std::bad_alloc&) {
            return KELB_NO_MEMORY;
        }
    }
    return code;
}
} // namespace detail

inline const char* version_string() noexcept
{
    return kelb_version_string();
}

inline const char* result_message(int code) noexcept
{
    return kelb_result_message(code);
}

class compressor {
public:
    // threads: 0 for the CPUs the process may use, 1 for no thread at all.
    // Check valid() (false when memory ran out).
    explicit compressor(int threads = 0) noexcept : c_(kelb_compressor_create(threads)) {}

    bool valid() const noexcept { return c_ != nullptr; }
    kelb_compressor* get() const noexcept { return c_.get(); }

    static unsigned long long bound(unsigned long long len, std::size_t name_len) noexcept
    {
        return kelb_compress_bound(len, name_len);
    }

    // Into out's bytes; written receives the length (or, after
    // KELB_NO_MEMORY for a short span, the length needed).
    int compress_into(std::span<const unsigned char> in, const char* stored_name,
                 std::span<unsigned char> out, std::size_t& written,
                 int style = KELB_STYLE_DEFAULT) noexcept
    {
        return kelb_compress(get(), in.data(), in.size(), stored_name, style, out.data(), out.size(),
                             &written);
    }

    // Into out, replaced by the whole compressed file.
    int compress(std::span<const unsigned char> in, const char* stored_name, bytes& out,
                 int style = KELB_STYLE_DEFAULT) noexcept
    {
        out.clear();
        void* data = nullptr;
        std::size_t len = 0;
        int code = kelb_compress_alloc(get(), in.data(), in.size(), stored_name, style, &data, &len);
        return code != KELB_OK ? code : detail::adopt(data, len, out);
    }

    // Progress of the file jobs, as kelb_compressor_set_progress.
    void set_progress(kelb_progress_fn fn, void* user) noexcept
    {
        kelb_compressor_set_progress(get(), fn, user);
    }

    int compress_file(const char* file_name, const char* out_name = nullptr,
                      int style = KELB_STYLE_DEFAULT, file_report* report = nullptr) noexcept
    {
        return detail::file_job(report, [&](kelb_file_info* info) {
            return kelb_compress_file(get(), file_name, out_name, style, info);
        });
    }

    // Why the last call ended as it did, as kelb_compressor_last_error.
    const kelb_error& last_error() const noexcept { return *kelb_compressor_last_error(get()); }

private:
    struct deleter {
        void operator()(kelb_compressor* c) const noexcept { kelb_compressor_free(c); }
    };
    std::unique_ptr<kelb_compressor, deleter> c_;
};

class expander {
public:
    explicit expander(int threads = 0) noexcept : e_(kelb_expander_create(threads)) {}

    bool valid() const noexcept { return e_ != nullptr; }
    kelb_expander* get() const noexcept { return e_.get(); }

    // The largest original the vector form restores (1 GiB until set).
    void set_limit(unsigned long long max_len) noexcept { kelb_expander_set_limit(get(), max_len); }
    unsigned long long limit() const noexcept { return kelb_expander_limit(get()); }

    // Into out's bytes: the capacity is the limit; written receives the
    // length (or, after KELB_NO_MEMORY, the length the file announces).
    int expand_into(std::span<const unsigned char> in, std::span<unsigned char> out,
               std::size_t& written) noexcept
    {
        return kelb_expand(get(), in.data(), in.size(), out.data(), out.size(), &written);
    }

    // Into out, replaced by the restored bytes.
    int expand(std::span<const unsigned char> in, bytes& out) noexcept
    {
        out.clear();
        void* data = nullptr;
        std::size_t len = 0;
        int code = kelb_expand_alloc(get(), in.data(), in.size(), &data, &len);
        return code != KELB_OK ? code : detail::adopt(data, len, out);
    }

    // The name stored in the last buffer restored.
    const char* stored_name() const noexcept { return kelb_expander_stored_name(get()); }

    // Progress of the file jobs, as kelb_expander_set_progress.
    void set_progress(kelb_progress_fn fn, void* user) noexcept
    {
        kelb_expander_set_progress(get(), fn, user);
    }

    int expand_file(const char* file_name, file_report* report = nullptr) noexcept
    {
        return detail::file_job(report, [&](kelb_file_info* info) {
            return kelb_expand_file(get(), file_name, info);
        });
    }

    int read_info(const char* file_name, file_report* report = nullptr) noexcept
    {
        return detail::file_job(report, [&](kelb_file_info* info) {
            return kelb_read_info(get(), file_name, info);
        });
    }

    // Why the last call ended as it did, as kelb_expander_last_error.
    const kelb_error& last_error() const noexcept { return *kelb_expander_last_error(get()); }

private:
    struct deleter {
        void operator()(kelb_expander* e) const noexcept { kelb_expander_free(e); }
    };
    std::unique_ptr<kelb_expander, deleter> e_;
};

// The streaming expander: feed() and finish() as kelb_dstream_feed and
// kelb_dstream_finish, with spans; the counts are what was used and made.
class dstream {
public:
    dstream() noexcept : s_(kelb_dstream_create()) {}

    bool valid() const noexcept { return s_ != nullptr; }
    kelb_dstream* get() const noexcept { return s_.get(); }

    int reset() noexcept { return kelb_dstream_reset(get()); }
    void set_limit(unsigned long long max_len) noexcept { kelb_dstream_set_limit(get(), max_len); }
    unsigned long long limit() const noexcept { return kelb_dstream_limit(get()); }
    int feed(std::span<const unsigned char> in, std::size_t& used, std::span<unsigned char> out,
             std::size_t& made) noexcept
    {
        return kelb_dstream_feed(get(), in.data(), in.size(), &used, out.data(), out.size(), &made);
    }
    int finish(std::span<unsigned char> out, std::size_t& made) noexcept
    {
        return kelb_dstream_finish(get(), out.data(), out.size(), &made);
    }
    bool done() const noexcept { return kelb_dstream_done(get()) != 0; }
    const char* stored_name() const noexcept { return kelb_dstream_stored_name(get()); }
    unsigned long long original_size() const noexcept { return kelb_dstream_original_size(get()); }
    // Why the last call ended as it did, as kelb_dstream_last_error.
    const kelb_error& last_error() const noexcept { return *kelb_dstream_last_error(get()); }

private:
    struct deleter {
        void operator()(kelb_dstream* s) const noexcept { kelb_dstream_free(s); }
    };
    std::unique_ptr<kelb_dstream, deleter> s_;
};

} // namespace kelb
