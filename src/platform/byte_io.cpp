// Byte sources and sinks over stdio streams and memory.
#include "platform/byte_io.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace kelb {

byte_source byte_source::of_stream(FILE* stream)
{
    byte_source s;
    s.stream_ = stream;
    s.positional_ = regular_stream_at(stream, s.fd_, s.start_);
    s.progress_ = current_progress();
    return s;
}

byte_source byte_source::of_memory(const void* data, size_t len)
{
    byte_source s;
    s.mem_ = static_cast<const uint8_t*>(data);
    s.mem_len_ = data != nullptr ? len : 0;
    s.positional_ = true;
    return s;
}

byte_source byte_source::of_mapping(const void* data, size_t len)
{
    byte_source s = of_memory(data, len);
    s.mapped_ = data != nullptr;
    s.progress_ = current_progress();
    return s;
}

void byte_source::took_in_place(size_t n)
{
    n = std::min(n, mem_len_ - mem_pos_);
    mem_pos_ += n;
    if (progress_ != nullptr)
        progress_->add(n);
}

size_t byte_source::read(void* buf, size_t n)
{
    if (stream_ != nullptr) {
        const size_t got = std::fread(buf, 1, n, stream_);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    const size_t got = std::min(n, mem_len_ - mem_pos_);
    if (got > 0)
        std::memcpy(buf, mem_ + mem_pos_, got);
    mem_pos_ += got;
    return got;
}

bool byte_source::read_failed() const
{
    return stream_ != nullptr && !std::feof(stream_);
}

bool byte_source::unread(uint64_t n)
{
    if (n == 0)
        return true;
    if (stream_ != nullptr)
        return n <= static_cast<uint64_t>(INT64_MAX) &&
               stream_seek(stream_, -static_cast<int64_t>(n), SEEK_CUR) == 0;
    if (n > mem_pos_)
        return false;
    mem_pos_ -= static_cast<size_t>(n);
    return true;
}

bool byte_source::seek(uint64_t offset)
{
    if (stream_ != nullptr)
        return positional_ && offset <= static_cast<uint64_t>(INT64_MAX) - start_ &&
               stream_seek(stream_, static_cast<int64_t>(start_ + offset), SEEK_SET) == 0;
    if (offset > mem_len_)
        return false;
    mem_pos_ = static_cast<size_t>(offset);
    return true;
}

size_t byte_source::read_at(void* buf, size_t n, uint64_t offset)
{
    if (stream_ != nullptr) {
        const size_t got = read_at_all(fd_, buf, n, start_ + offset);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    if (offset >= mem_len_)
        return 0;
    const size_t got = std::min<uint64_t>(n, mem_len_ - offset);
    std::memcpy(buf, mem_ + offset, got);
    return got;
}

const uint8_t* byte_source::memory_left(size_t& len) const
{
    if (stream_ != nullptr) {
        len = 0;
        return nullptr;
    }
    len = mem_len_ - mem_pos_;
    return mem_ + mem_pos_;
}

byte_sink byte_sink::to_stream(FILE* stream)
{
    byte_sink s;
    s.stream_ = stream;
    s.progress_ = current_progress();
    return s;
}

byte_sink byte_sink::to_buffer(void* buf, size_t capacity)
{
    byte_sink s;
    s.buf_ = static_cast<uint8_t*>(buf);
    s.limit_ = buf != nullptr ? capacity : 0;
    return s;
}

byte_sink byte_sink::to_vector(std::vector<unsigned char>& out, uint64_t limit)
{
    byte_sink s;
    out.clear();
    s.vec_ = &out;
    s.limit_ = limit;
    return s;
}

bool byte_sink::fits(uint64_t len)
{
    if (len > limit_ - written_) {
        over_limit_ = true;
        return false;
    }
    return true;
}

bool byte_sink::reserve(uint64_t len)
{
    if (stream_ != nullptr || len == 0)
        return true;
    if (!fits(len))
        return false;
    if (vec_ == nullptr)
        return true;
    // Compared before the cast: a size_t of 32 bits would cut a larger
    // length down to a small one.
    if (written_ + len > vec_->max_size())
        return false;
    try {
        vec_->reserve(static_cast<size_t>(written_ + len));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool byte_sink::write(const void* data, size_t len)
{
    if (len == 0)
        return true;
    if (stream_ != nullptr) {
        if (std::fwrite(data, 1, len, stream_) != len)
            return false;
        written_ += len;
        if (progress_ != nullptr)
            progress_->poll();
        return true;
    }
    if (!fits(len))
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    if (vec_ != nullptr) {
        try {
            vec_->insert(vec_->end(), p, p + len);
        } catch (const std::exception&) {
            return false;
        }
    } else {
        std::memcpy(buf_ + written_, p, len);
    }
    written_ += len;
    return true;
}

bool byte_sink::write_pieces(const byte_piece* pieces, size_t count)
{
    if (stream_ != nullptr) {
        if (fd_ == -2) {
            fd_ = stream_descriptor(stream_);
            if (fd_ >= 0 && (std::ferror(stream_) || std::fflush(stream_) != 0))
                fd_ = -1;
        }
        if (fd_ >= 0) {
            // Bytes written through the stream come first.
            if (std::fflush(stream_) != 0)
                return false;
            bypassed_ = true;
            if (!kelb::write_pieces(fd_, pieces, count))
                return false;
            for (size_t i = 0; i < count; ++i)
                written_ += pieces[i].len;
            if (progress_ != nullptr)
                progress_->poll();
            return true;
        }
    }
    for (size_t i = 0; i < count; ++i)
        if (!write(pieces[i].data, pieces[i].len))
            return false;
    return true;
}

bool byte_sink::positional_out(int& fd, uint64_t& at)
{
    if (stream_ == nullptr || std::ferror(stream_) || std::fflush(stream_) != 0)
        return false;
    return regular_stream_at(stream_, fd, at);
}

bool byte_sink::place_after(uint64_t at, uint64_t n)
{
    written_ += n;
    return at + n <= static_cast<uint64_t>(INT64_MAX) &&
           stream_seek(stream_, static_cast<int64_t>(at + n), SEEK_SET) == 0;
}

bool byte_sink::finish()
{
    if (!bypassed_)
        return true;
    bypassed_ = false;
    if (std::fflush(stream_) != 0)
        return false;
    // The stream is put where the descriptor is, after the bytes that went
    // past it; where the descriptor has no position, neither has the stream.
    const int64_t at = descriptor_position(fd_);
    return at < 0 || stream_seek(stream_, at, SEEK_SET) == 0;
}

} // namespace kelb

namespace kelb {

#if defined(_WIN32)

namespace {

// The Microsoft C library has no streams over memory: a temporary file
// stands in. A stream for writing remembers its buffer, which receives the
// bytes when their length is asked for.
struct memory_target {
    FILE* stream;
    void* buf;
    size_t capacity;
};
std::mutex targets_lock;
std::vector<memory_target> targets;

void forget_target(FILE* stream)
{
    std::erase_if(targets, [stream](const memory_target& t) { return t.stream == stream; });
}

} // namespace

FILE* memory_stream(const void* data, size_t len)
{
    if (len == 0)
        return nullptr;
    FILE* stream = anonymous_memory_file();
    if (stream == nullptr)
        return nullptr;
    if (std::fwrite(data, 1, len, stream) != len || stream_seek(stream, 0, SEEK_SET) != 0) {
        std::fclose(stream);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(targets_lock);
    forget_target(stream);
    return stream;
}

FILE* memory_stream_for_writing(void* buf, size_t capacity)
{
    FILE* stream = anonymous_memory_file();
    if (stream == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(targets_lock);
    forget_target(stream);
    try {
        targets.push_back({stream, buf, capacity});
    } catch (const std::exception&) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

int64_t memory_stream_length(FILE* stream)
{
    if (std::fflush(stream) != 0)
        return -1;
    const int64_t at = stream_tell(stream);
    if (at < 0)
        return -1;
    std::lock_guard<std::mutex> hold(targets_lock);
    for (const memory_target& t : targets) {
        if (t.stream != stream)
            continue;
        // As a stream over the buffer would, the bytes must fit.
        const size_t len = static_cast<size_t>(at);
        if (static_cast<uint64_t>(at) > t.capacity || stream_seek(stream, 0, SEEK_SET) != 0 ||
            std::fread(t.buf, 1, len, stream) != len || stream_seek(stream, at, SEEK_SET) != 0)
            return -1;
        break;
    }
    return at;
}

#else

FILE* memory_stream(const void* data, size_t len)
{
    // A read-only stream never writes to its buffer.
    return len > 0 ? fmemopen(const_cast<void*>(data), len, "rb") : nullptr;
}

FILE* memory_stream_for_writing(void* buf, size_t capacity)
{
    return fmemopen(buf, capacity, "wb");
}

int64_t memory_stream_length(FILE* stream)
{
    if (std::fflush(stream) != 0)
        return -1;
    return stream_tell(stream);
}

#endif

} // namespace kelb
