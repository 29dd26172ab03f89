// A C++20 layer over the C interface of <kelb/kelb.h>: contexts that free
// themselves, any contiguous range of bytes as input (std::string,
// std::string_view, std::vector<std::uint8_t>, std::span<const std::byte>,
// arrays), results as std::vector<std::byte> or into the caller's range,
// progress and cancel through a callable, and failures as kelb::error, an
// exception that carries the result code, the reason and the file. The state
// rules are the C interface's: a job's state lives in the object it runs on,
// which is used by one thread at a time; independent objects may work at
// once on different threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <kelb/kelb.h>

namespace kelb {

// The bytes of a range that lies in one piece: any contiguous, sized range
// of a one-byte trivially copyable type (char, unsigned char, std::byte,
// std::uint8_t ...).
template <class R>
concept byte_range = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                     sizeof(std::ranges::range_value_t<R>) == 1 &&
                     std::is_trivially_copyable_v<std::ranges::range_value_t<R>>;

// A byte range the library may write into.
template <class R>
concept writable_byte_range =
    byte_range<R> && !std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>;

using byte_vector = std::vector<std::byte>;

// A failure of the library: the result code, the reason and the file of the
// context's kelb_error, and the errno of the system call that failed (0
// when the cause was not one). what() reads "file: reason", or the reason
// alone when no file was concerned.
class error : public std::runtime_error {
public:
    error(int code, std::string reason, std::string file = {}, int system_error = 0)
        : std::runtime_error(file.empty() ? reason : file + ": " + reason), code_(code),
          reason_(std::move(reason)), file_(std::move(file)), system_error_(system_error)
    {
    }
    explicit error(const kelb_error& why)
        : error(why.code, *why.reason != '\0' ? why.reason : kelb_result_message(why.code), why.file,
                why.system_error)
    {
    }

    int code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& file() const noexcept { return file_; }
    int system_error() const noexcept { return system_error_; }

private:
    int code_;
    std::string reason_;
    std::string file_;
    int system_error_;
};

// A file job's report, with texts of its own.
struct file_report {
    std::string output_name;
    std::string backup_name;
    std::string stored_name;
    unsigned long long original_size = 0;
    unsigned long long compressed_size = 0;
    float ratio = 0.0f;
    bool node_memory = false; // a KELB_NO_MEMORY came from a code tree node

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

// What a compressed file's header says (kelb_read_header).
struct header_info {
    std::string stored_name; // as held, zero bytes included
    unsigned long long original_size = 0;
    int style = 0;
    bool has_tree_size = false;
    unsigned long long tree_size = 0;
    std::size_t header_size = 0;
};

inline const char* version_string() noexcept
{
    return kelb_version_string();
}

inline const char* result_message(int code) noexcept
{
    return kelb_result_message(code);
}

namespace detail {

template <byte_range R>
const void* data_of(const R& r) noexcept
{
    return std::ranges::data(r);
}

template <writable_byte_range R>
void* data_of_out(R& r) noexcept
{
    return std::ranges::data(r);
}

template <byte_range R>
std::size_t size_of(const R& r) noexcept
{
    return static_cast<std::size_t>(std::ranges::size(r));
}

// A stored name as the C interface takes it: no zero byte inside.
inline std::string name_of(std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
        throw error(KELB_BAD_ARGS, "the stored name holds a zero byte");
    return std::string(name);
}

// The progress callable of a context, kept where the C callback can reach
// it, with what it threw, carried past the C frames to the caller.
struct progress_hook {
    std::function<bool(unsigned long long, unsigned long long)> fn;
    std::exception_ptr thrown;

    static int call(void* self, unsigned long long done, unsigned long long total) noexcept
    {
        auto* hook = static_cast<progress_hook*>(self);
        try {
            return hook->fn(done, total) ? 0 : 1;
        } catch (...) {
            hook->thrown = std::current_exception();
            return 1;
        }
    }
};

// The callable as one that answers whether to go on: one that returns
// nothing always goes on.
template <class F>
std::function<bool(unsigned long long, unsigned long long)> going_on(F&& fn)
{
    using result = std::invoke_result_t<F&, unsigned long long, unsigned long long>;
    if constexpr (std::is_void_v<result>)
        return [f = std::forward<F>(fn)](unsigned long long done, unsigned long long total) mutable {
            f(done, total);
            return true;
        };
    else
        return [f = std::forward<F>(fn)](unsigned long long done, unsigned long long total) mutable {
            return static_cast<bool>(f(done, total));
        };
}

// Copies len bytes the library allocated into a vector and releases them.
inline byte_vector adopt(void* data, std::size_t len)
{
    struct freer {
        void operator()(void* p) const noexcept { kelb_free(p); }
    };
    std::unique_ptr<void, freer> held(data);
    const auto* p = static_cast<const std::byte*>(data);
    return byte_vector(p, p + len);
}

} // namespace detail

// What both kinds of context share: the handle, the last error and the
// progress callable.
template <class Handle, void (*Free)(Handle*), const kelb_error* (*LastError)(const Handle*),
          void (*SetProgress)(Handle*, kelb_progress_cancel_fn, void*)>
class context {
public:
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    context(context&&) noexcept = default;
    context& operator=(context&&) noexcept = default;

    Handle* get() const noexcept { return h_.get(); }

    // Why the last call ended as it did.
    const kelb_error& last_error() const noexcept { return *LastError(get()); }

    // Progress of the jobs that report it (files, descriptors, callbacks):
    // fn(done, total) on the thread that called the job. fn returns nothing,
    // or a bool: false stops the job, which then throws kelb::error with
    // KELB_CANCELLED. An exception fn throws stops the job too and comes out
    // of the job's call in place of that.
    template <class F>
        requires std::invocable<F&, unsigned long long, unsigned long long>
    void set_progress(F&& fn)
    {
        auto hook = std::make_unique<detail::progress_hook>();
        hook->fn = detail::going_on(std::forward<F>(fn));
        SetProgress(get(), detail::progress_hook::call, hook.get());
        hook_ = std::move(hook);
    }
    void clear_progress() noexcept
    {
        SetProgress(get(), nullptr, nullptr);
        hook_.reset();
    }

protected:
    explicit context(Handle* h)
    {
        if (h == nullptr)
            throw error(KELB_NO_MEMORY, "no context could be made (threads below 0, or no memory)");
        h_.reset(h);
    }

    // Throws the last call's failure when code is one.
    void check(int code) const
    {
        if (hook_ && hook_->thrown)
            std::rethrow_exception(std::exchange(hook_->thrown, nullptr));
        if (code != KELB_OK)
            throw error(last_error());
    }

    template <class Job>
    file_report file_job(Job&& job) const
    {
        kelb_file_info info{};
        check(job(&info));
        file_report report;
        report.take(info);
        return report;
    }

private:
    struct deleter {
        void operator()(Handle* h) const noexcept { Free(h); }
    };
    std::unique_ptr<Handle, deleter> h_;
    std::unique_ptr<detail::progress_hook> hook_;
};

class compressor : public context<kelb_compressor, kelb_compressor_free, kelb_compressor_last_error,
                                  kelb_compressor_set_progress_cancel> {
public:
    // threads: 0 for the CPUs the process may use, 1 for no thread at all.
    explicit compressor(int threads = 0) : context(kelb_compressor_create(threads)) {}

    static unsigned long long bound(unsigned long long len, std::size_t name_len) noexcept
    {
        return kelb_compress_bound(len, name_len);
    }

    // The whole compressed file of in, stored as stored_name.
    template <byte_range R>
    byte_vector compress(const R& in, std::string_view stored_name, int style = KELB_STYLE_DEFAULT) const
    {
        const std::string name = detail::name_of(stored_name);
        void* data = nullptr;
        std::size_t len = 0;
        check(kelb_compress_alloc(get(), detail::data_of(in), detail::size_of(in), name.c_str(), style, &data,
                                  &len));
        return detail::adopt(data, len);
    }

    // Into out's bytes; returns the length. Too small a range throws
    // KELB_NO_MEMORY (bound() always suffices).
    template <byte_range R, writable_byte_range W>
    std::size_t compress_into(const R& in, std::string_view stored_name, W&& out,
                              int style = KELB_STYLE_DEFAULT) const
    {
        const std::string name = detail::name_of(stored_name);
        std::size_t len = 0;
        check(kelb_compress(get(), detail::data_of(in), detail::size_of(in), name.c_str(), style,
                            detail::data_of_out(out), detail::size_of(out), &len));
        return len;
    }

    file_report compress_file(const char* file_name, const char* out_name = nullptr,
                              int style = KELB_STYLE_DEFAULT) const
    {
        return file_job([&](kelb_file_info* info) {
            return kelb_compress_file(get(), file_name, out_name, style, info);
        });
    }

    // With a folder for the output and KELB_NO_OVERWRITE
    // (kelb_compress_file_ex; start from kelb_file_options_init).
    file_report compress_file(const char* file_name, const char* out_name, int style,
                              const kelb_file_options& options) const
    {
        return file_job([&](kelb_file_info* info) {
            return kelb_compress_file_ex(get(), file_name, out_name, style, &options, info);
        });
    }

    // The bytes of in_fd from its position to its end into out_fd.
    file_report compress_fd(int in_fd, std::string_view stored_name, int out_fd,
                            int style = KELB_STYLE_DEFAULT) const
    {
        const std::string name = detail::name_of(stored_name);
        return file_job([&](kelb_file_info* info) {
            return kelb_compress_fd(get(), in_fd, name.c_str(), style, out_fd, info);
        });
    }
};

class expander : public context<kelb_expander, kelb_expander_free, kelb_expander_last_error,
                                kelb_expander_set_progress_cancel> {
public:
    explicit expander(int threads = 0) : context(kelb_expander_create(threads)) {}

    // The largest original expand() restores (1 GiB until set).
    void set_limit(unsigned long long max_len) noexcept { kelb_expander_set_limit(get(), max_len); }
    unsigned long long limit() const noexcept { return kelb_expander_limit(get()); }

    // The restored bytes of the compressed file in.
    template <byte_range R>
    byte_vector expand(const R& in) const
    {
        void* data = nullptr;
        std::size_t len = 0;
        check(kelb_expand_alloc(get(), detail::data_of(in), detail::size_of(in), &data, &len));
        return detail::adopt(data, len);
    }

    // Into out's bytes, whose size is the limit; returns the length.
    template <byte_range R, writable_byte_range W>
    std::size_t expand_into(const R& in, W&& out) const
    {
        std::size_t len = 0;
        check(kelb_expand(get(), detail::data_of(in), detail::size_of(in), detail::data_of_out(out),
                          detail::size_of(out), &len));
        return len;
    }

    // The header at the start of in.
    template <byte_range R>
    header_info read_header(const R& in) const
    {
        kelb_header h;
        h.size = sizeof h;
        check(kelb_read_header(get(), detail::data_of(in), detail::size_of(in), &h));
        header_info info;
        info.stored_name.assign(h.stored_name, h.stored_name_len);
        info.original_size = h.original_size;
        info.style = h.style;
        info.has_tree_size = h.has_tree_size != 0;
        info.tree_size = h.tree_size;
        info.header_size = h.header_size;
        return info;
    }

    // The name stored in the last buffer restored.
    const char* stored_name() const noexcept { return kelb_expander_stored_name(get()); }

    file_report expand_file(const char* file_name) const
    {
        return file_job([&](kelb_file_info* info) { return kelb_expand_file(get(), file_name, info); });
    }

    // Under a folder, with KELB_NO_OVERWRITE or KELB_NO_BACKUP
    // (kelb_expand_file_ex; start from kelb_file_options_init).
    file_report expand_file(const char* file_name, const kelb_file_options& options) const
    {
        return file_job(
            [&](kelb_file_info* info) { return kelb_expand_file_ex(get(), file_name, &options, info); });
    }

    file_report read_info(const char* file_name) const
    {
        return file_job([&](kelb_file_info* info) { return kelb_read_info(get(), file_name, info); });
    }

    // The compressed file read from in_fd, restored into out_fd.
    file_report expand_fd(int in_fd, int out_fd) const
    {
        return file_job([&](kelb_file_info* info) { return kelb_expand_fd(get(), in_fd, out_fd, info); });
    }
};

// The streaming expander: a compressed file fed in pieces.
class dstream {
public:
    dstream() : s_(kelb_dstream_create())
    {
        if (!s_)
            throw std::bad_alloc();
    }

    kelb_dstream* get() const noexcept { return s_.get(); }

    // The largest original the stream restores, as kelb_dstream_set_limit.
    void set_limit(unsigned long long max_len) noexcept { kelb_dstream_set_limit(get(), max_len); }
    unsigned long long limit() const noexcept { return kelb_dstream_limit(get()); }

    // What one call did: the input bytes it took, the bytes it restored,
    // and whether the file is now whole.
    struct step {
        std::size_t used = 0;
        std::size_t made = 0;
        bool done = false;
    };

    // Takes from in and restores into out (kelb_dstream_feed); a failure
    // of the file throws.
    template <byte_range R, writable_byte_range W>
    step feed(const R& in, W&& out)
    {
        step s;
        const int code = kelb_dstream_feed(get(), detail::data_of(in), detail::size_of(in), &s.used,
                                           detail::data_of_out(out), detail::size_of(out), &s.made);
        return checked(code, s);
    }

    // All that in restores, whatever its size.
    template <byte_range R>
    byte_vector feed(const R& in)
    {
        byte_vector out;
        const auto* p = static_cast<const std::byte*>(detail::data_of(in));
        std::size_t left = detail::size_of(in);
        std::byte room[65536];
        for (;;) {
            const step s = feed(std::span<const std::byte>(p, left), std::span<std::byte>(room));
            out.insert(out.end(), room, room + s.made);
            p += s.used;
            left -= s.used;
            if (s.done || (left == 0 && s.made < sizeof room))
                return out;
        }
    }

    // The input has ended (kelb_dstream_finish): what is left, into out.
    template <writable_byte_range W>
    step finish(W&& out)
    {
        step s;
        const int code = kelb_dstream_finish(get(), detail::data_of_out(out), detail::size_of(out), &s.made);
        return checked(code, s);
    }

    void reset() { kelb_dstream_reset(get()); }
    bool done() const noexcept { return kelb_dstream_done(get()) != 0; }
    const char* stored_name() const noexcept { return kelb_dstream_stored_name(get()); }
    unsigned long long original_size() const noexcept { return kelb_dstream_original_size(get()); }
    const kelb_error& last_error() const noexcept { return *kelb_dstream_last_error(get()); }

private:
    step checked(int code, step s) const
    {
        if (code != KELB_OK && code != KELB_MORE)
            throw error(last_error());
        s.done = code == KELB_OK;
        return s;
    }

    struct deleter {
        void operator()(kelb_dstream* s) const noexcept { kelb_dstream_free(s); }
    };
    std::unique_ptr<kelb_dstream, deleter> s_;
};

} // namespace kelb
