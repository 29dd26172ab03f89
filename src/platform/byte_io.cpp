// Byte sources and sinks over stdio streams and memory.
#include "platform/byte_io.h"

#include "result.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kelb {

// Moves the engines' bytes between storage kinds behind two classes: a source reads from a stream,
// a file, a caller's function or memory, and a sink writes to a stream, a caller's function or
// memory. Each keeps its first error and the counts of its own bytes, which
// record_transfer_failure turns into a cause once a job has failed. A stream sink can also send
// bytes past the stdio buffer, by gathered writes or by a mapping (map_begin, then map_next and
// map_done per stretch, then map_end). After either, finish puts the stream back in step with its
// descriptor. piece_copy spreads the copy into mapped memory over several tasks.
int cancelled_read_error()
{
    return ECANCELED;
}

bool record_transfer_failure(cause* why, int code, const byte_source& in, const byte_sink& out)
{
    // The output is asked first, so when both sides failed the output's failure is the one named.
    // A memory sink is told apart before its error is looked at, because that error stays 0 even
    // when it has failed.
    if (out.failed()) {
        if (out.is_memory())
            fail(why, code, "", "the output is full");
        else if (out.error() == -1)
            fail(why, code, out.name(), "the write callback failed");
        else
            fail_system(why, code, out.name(), out.error());
        return true;
    }
    if (in.error() == -1) {
        fail(why, code, in.name(), "the read callback failed");
        return true;
    }
    // A read refused by a cancelled job arrives here too, with ECANCELED as its error.
    if (in.error() != 0) {
        fail_system(why, code, in.name(), in.error());
        return true;
    }
    return false;
}

byte_source byte_source::of_stream(FILE* stream, const char* name, progress_meter* meter)
{
    byte_source s;
    s.kind_ = kind::stream;
    s.name_ = name;
    s.stream_ = stream;
    // Offsets given to seek and read_at count from start_, the stream's position at this moment,
    // and not from the beginning of the file.
    s.positional_ = regular_stream_at(stream, s.fd_, s.start_);
    s.progress_ = meter;
    return s;
}

byte_source byte_source::of_file(int fd, uint64_t start, const char* name, progress_meter* meter)
{
    byte_source s;
    s.kind_ = kind::file;
    s.name_ = name;
    s.fd_ = fd;
    s.start_ = start;
    s.positional_ = true;
    s.progress_ = meter;
    return s;
}

byte_source byte_source::of_mapped_file(int fd, const input_mapping& map, const char* name,
                                        progress_meter* meter)
{
    // Start is 0 so that an offset in the source is also an offset in the mapping; read_mapped
    // compares it with the file's length without adding start_. Only the pointer is kept, so the
    // mapping has to stay in place while it is read.
    byte_source s = of_file(fd, 0, name, meter);
    s.map_ = map.data();
    return s;
}

byte_source byte_source::of_reader(read_fn fn, void* user, const char* name, progress_meter* meter)
{
    byte_source s;
    s.kind_ = kind::reader;
    s.name_ = name;
    s.reader_ = fn;
    s.reader_user_ = user;
    s.progress_ = meter;
    return s;
}

byte_source byte_source::of_memory(const void* data, size_t len)
{
    byte_source s;
    s.mem_ = static_cast<const uint8_t*>(data);
    // Null data counts as empty whatever len says, so no read copies from a null pointer.
    s.mem_len_ = data != nullptr ? len : 0;
    s.positional_ = true;
    return s;
}

// Written out because atomics cannot be moved: their values are loaded and stored afresh. A field
// added to the class must be added here too, or a moved source silently gets its default. No other
// thread may be using the source during the move.
byte_source::byte_source(byte_source&& other) noexcept
    : kind_(other.kind_), name_(other.name_), stream_(other.stream_), fd_(other.fd_), start_(other.start_),
      pos_(other.pos_), mem_(other.mem_), map_(other.map_), mem_len_(other.mem_len_), mem_pos_(other.mem_pos_),
      positional_(other.positional_), last_failed_(other.last_failed_), move_failed_(other.move_failed_),
      error_(other.error()), ended_at_(other.ended_at()), taken_(other.taken_), progress_(other.progress_),
      reader_(other.reader_), reader_user_(other.reader_user_), reader_ended_(other.reader_ended_)
{
}

bool byte_source::stopped()
{
    if (progress_ == nullptr || !progress_->cancelled())
        return false;
    record(cancelled_read_error());
    return true;
}

// Lowers ended_at_ to at, and never raises it, since several threads may come up short at
// different offsets. After short reads at 900, 700 and 800 it holds 700. A failed exchange reloads
// seen, so the loop ends as soon as another thread has stored a value as low.
void byte_source::ended(uint64_t at)
{
    uint64_t seen = ended_at_.load(std::memory_order_relaxed);
    while (at < seen && !ended_at_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
}

void byte_source::record(int error)
{
    int none = 0;
    // The exchange succeeds only while error_ is 0, so the first error stays. An error of 0
    // becomes EIO, as storing 0 would make the failure look like none.
    error_.compare_exchange_strong(none, error != 0 ? error : EIO, std::memory_order_relaxed);
}

size_t byte_source::read(void* buf, size_t n)
{
    if (kind_ != kind::memory && stopped())
        return 0;
    switch (kind_) {
    case kind::reader: {
        // A reader may give less than asked; only 0 is its end.
        auto* at = static_cast<uint8_t*>(buf);
        size_t got = 0;
        // With n = 10 and a reader that gives 4, 4 and 0, got ends at 8 and the end is recorded.
        // reader_ended_ outlives the call, so the reader is not asked again after its end.
        while (got < n && !reader_ended_ && error() == 0) {
            int e = 0;
            const long long r = reader_(reader_user_, at + got, n - got, e);
            // The sign is tested first, so the cast sees no negative count. A count above what was
            // asked for is a failure as well, recorded as -1 because no errno belongs to it.
            if (r < 0 || static_cast<unsigned long long>(r) > n - got)
                record(r < 0 && e != 0 ? e : -1);
            else if (r == 0)
                reader_ended_ = true;
            else
                got += static_cast<size_t>(r);
        }
        taken_ += got;
        if (got < n && error() == 0)
            ended(taken_);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    case kind::stream: {
        const size_t got = std::fread(buf, 1, n, stream_);
        taken_ += got;
        if (got < n && std::ferror(stream_))
            record(errno);
        else if (got < n)
            ended(taken_);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    case kind::file: {
        int e = 0;
        const size_t got = read_at_all(fd_, buf, n, start_ + pos_, e);
        // The position moves by what was read even when an error cut the read short, so those
        // bytes are not given twice.
        pos_ += got;
        last_failed_ = e != 0;
        if (e != 0)
            record(e);
        else if (got < n)
            ended(pos_);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    case kind::memory:
        break;
    }
    const size_t got = std::min(n, mem_len_ - mem_pos_);
    if (got > 0)
        std::memcpy(buf, mem_ + mem_pos_, got);
    mem_pos_ += got;
    if (got < n)
        ended(mem_pos_);
    return got;
}

bool byte_source::read_failed() const
{
    switch (kind_) {
    case kind::reader:
        return error() != 0;
    case kind::stream:
        // A read that stopped() refused sets no end-of-file mark on the stream, so testing for
        // that mark, rather than for ferror, makes a cancelled read count as failed.
        return !std::feof(stream_);
    case kind::file:
        return last_failed_;
    case kind::memory:
        break;
    }
    return false;
}

bool byte_source::unread(uint64_t n)
{
    bool ok = true;
    switch (kind_) {
    case kind::reader:
        // A reader's bytes cannot be asked for again, so only a move by nothing succeeds.
        ok = n == 0;
        break;
    case kind::stream:
        // The range is checked before the cast, so the negated distance fits a signed 64-bit
        // offset.
        ok = n == 0 || (n <= static_cast<uint64_t>(INT64_MAX) &&
                        stream_seek(stream_, -static_cast<int64_t>(n), SEEK_CUR) == 0);
        break;
    case kind::file:
        ok = n <= pos_;
        if (ok)
            pos_ -= n;
        break;
    case kind::memory:
        ok = n <= mem_pos_;
        if (ok)
            mem_pos_ -= static_cast<size_t>(n);
        break;
    }
    // Stays set once a move has failed, even if a later one succeeds, so move_failed() can be
    // asked at the end of a job.
    if (!ok)
        move_failed_ = true;
    return ok;
}

bool byte_source::seek(uint64_t offset)
{
    bool ok = true;
    switch (kind_) {
    case kind::reader:
        ok = false;
        break;
    case kind::stream:
        // Comparing offset with INT64_MAX - start_ keeps start_ + offset from passing the largest
        // signed offset.
        ok = positional_ && offset <= static_cast<uint64_t>(INT64_MAX) - start_ &&
             stream_seek(stream_, static_cast<int64_t>(start_ + offset), SEEK_SET) == 0;
        break;
    case kind::file:
        // Not checked against the file's length: a position past the end shows up as a short next
        // read.
        pos_ = offset;
        break;
    case kind::memory:
        ok = offset <= mem_len_;
        if (ok)
            mem_pos_ = static_cast<size_t>(offset);
        break;
    }
    if (!ok)
        move_failed_ = true;
    return ok;
}

// Requires positional(), as the descriptor is used directly. Leaves pos_ and mem_pos_ alone and
// records errors and ends through atomics, which lets threads read at the same time.
size_t byte_source::read_at(void* buf, size_t n, uint64_t offset)
{
    if (kind_ != kind::memory && stopped())
        return 0;
    if (kind_ != kind::memory) {
        int e = 0;
        const size_t got = read_at_all(fd_, buf, n, start_ + offset, e);
        if (e != 0)
            record(e);
        else if (got < n)
            ended(offset + got);
        if (progress_ != nullptr)
            progress_->add(got);
        return got;
    }
    // Testing offset first keeps the unsigned difference from wrapping. With 100 bytes, n = 20 at
    // offset 90 gives 10 bytes and an end at 100.
    const size_t got = offset < mem_len_ ? static_cast<size_t>(std::min<uint64_t>(n, mem_len_ - offset)) : 0;
    if (got > 0)
        std::memcpy(buf, mem_ + offset, got);
    if (got < n)
        ended(offset + got);
    return got;
}

bool byte_source::read_mapped(uint64_t offset, size_t n, void (*fn)(void*), void* arg)
{
    if (stopped())
        return false;
    const bool ran = run_guarded(fn, arg);
    // A file cut short inside the range faults past the page of its new
    // end, and reads as zeros up to that page's end: its length tells.
    const int64_t len = descriptor_length(fd_);
    // Measured after fn has run, so a cut made during the run is noticed, and a cut is reported as
    // an end even if it also caused a fault. For offset 8192 and n 4096, a length of 10000 is
    // below 12288 and the end is 10000; a length of 5000 gives 8192, as read_at records when it
    // gets nothing there.
    if (len >= 0 && static_cast<uint64_t>(len) < offset + n) {
        ended(std::max<uint64_t>(static_cast<uint64_t>(len), offset));
        return false;
    }
    if (!ran) {
        // A page the device could not read.
        record(EIO);
        return false;
    }
    if (progress_ != nullptr)
        progress_->add(n);
    return true;
}

const uint8_t* byte_source::memory_left(size_t& len) const
{
    if (kind_ != kind::memory) {
        len = 0;
        return nullptr;
    }
    len = mem_len_ - mem_pos_;
    return mem_ + mem_pos_;
}

byte_sink byte_sink::to_stream(FILE* stream, const char* name, progress_meter* meter)
{
    byte_sink s;
    s.stream_ = stream;
    s.name_ = name;
    s.progress_ = meter;
    return s;
}

byte_sink byte_sink::to_writer(write_fn fn, void* user, const char* name, progress_meter* meter)
{
    byte_sink s;
    s.writer_ = fn;
    s.writer_user_ = user;
    s.name_ = name;
    s.progress_ = meter;
    return s;
}

byte_sink byte_sink::to_buffer(void* buf, size_t capacity)
{
    byte_sink s;
    s.buf_ = static_cast<uint8_t*>(buf);
    // A null buffer takes nothing: a write of a byte or more then fails at the limit before any
    // copy.
    s.limit_ = buf != nullptr ? capacity : 0;
    return s;
}

byte_sink byte_sink::to_block(uint64_t limit)
{
    byte_sink s;
    s.is_block_ = true;
    // Only a ceiling until the block exists; reserve then lowers it to the block's own length.
    s.limit_ = limit;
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
    // written_ does not pass limit_ in a memory sink, so the difference cannot wrap, while
    // written_ + len could. With limit 100 and 80 written, 30 more is refused because only 20 are
    // left.
    if (len > limit_ - written_) {
        over_limit_ = true;
        return false;
    }
    return true;
}

bool byte_sink::reserve(uint64_t len)
{
    if (!is_memory())
        return true;
    if (!fits(len))
        return false;
    if (is_block_) {
        // One block, of the length asked for: what it may take from now on.
        if (block_ || len > SIZE_MAX)
            return block_ && len == 0;
        // malloc(0) may return null, which would read as memory running out, so an empty block
        // still gets one byte.
        block_.reset(static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1)));
        if (!block_)
            return false;
        buf_ = block_.get();
        // From here on the limit guards the block itself: after a reserve of 300 under a limit of
        // 1000, byte 301 is refused.
        limit_ = len;
        return true;
    }
    if (len == 0)
        return true;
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

bool byte_sink::fail(int error)
{
    // Keeps the first error only. The result is false in every case, so that callers can return
    // the call directly.
    if (!failed_)
        error_ = !is_memory() ? (error != 0 ? error : EIO) : 0;
    failed_ = true;
    return false;
}

int byte_sink::failure() const
{
    return !is_memory() ? RC_IO_ERROR : RC_NO_MEMORY;
}

bool byte_sink::write(const void* data, size_t len)
{
    if (len == 0)
        return true;
    if (writer_ != nullptr) {
        if (failed_)
            return false;
        if (const int e = writer_(writer_user_, data, len); e != 0)
            return fail(e);
        // Counted only once the writer took everything; a failed call adds nothing to written_.
        written_ += len;
        if (progress_ != nullptr)
            progress_->poll();
        return true;
    }
    if (stream_ != nullptr) {
        if (std::fwrite(data, 1, len, stream_) != len)
            return fail(errno);
        written_ += len;
        if (progress_ != nullptr)
            progress_->poll();
        return true;
    }
    // Without an earlier reserve the first write fixes the block at its own length, leaving no
    // room for a second. A caller with several writes must reserve their sum first.
    if (is_block_ && !block_ && !reserve(len))
        return fail(0);
    if (!fits(len))
        return fail(0);
    const auto* p = static_cast<const uint8_t*>(data);
    if (vec_ != nullptr) {
        try {
            vec_->insert(vec_->end(), p, p + len);
        } catch (const std::exception&) {
            return fail(0);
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
        // The descriptor is looked up once. If the stream already has an error or cannot be
        // flushed, fd_ becomes -1 and this and later pieces go through write instead.
        if (fd_ == -2) {
            fd_ = stream_descriptor(stream_);
            if (fd_ >= 0 && (std::ferror(stream_) || std::fflush(stream_) != 0))
                fd_ = -1;
        }
        if (fd_ >= 0) {
            // Bytes written through the stream come first.
            if (std::fflush(stream_) != 0)
                return fail(errno);
            // Set before the write, so finish also places the stream after a write that failed
            // partway.
            bypassed_ = true;
            // Qualified because the member of the same name would hide the free function.
            if (!kelb::write_pieces(fd_, pieces, count))
                return fail(errno);
            for (size_t i = 0; i < count; ++i)
                written_ += pieces[i].len;
            if (progress_ != nullptr)
                progress_->poll();
            return true;
        }
    }
    // A failure here leaves the earlier pieces written and counted.
    for (size_t i = 0; i < count; ++i)
        if (!write(pieces[i].data, pieces[i].len))
            return false;
    return true;
}

#ifdef KELB_TEST_HOOKS
sink_test_hooks sink_hooks;
#endif

// A mapped output is written by page faults: one the file system has no
// room for is a SIGBUS, not a failed write. The room is checked first, so
// that a disk full from the start fails as a write does; one filled by
// someone else meanwhile is caught by the copies' guard.
bool byte_sink::map_begin(uint64_t len)
{
    if (map_room_ == 0 || map_room_ == UINT64_MAX || mapped_ || stream_ == nullptr || len == 0 ||
        len > map_room_ || failed_)
        return false;
    const int fd = stream_descriptor(stream_);
    // The flush comes before the position is read: bytes still buffered would not be in it, and
    // the mapping would start too early.
    if (!output_mapping::suits(fd) || std::ferror(stream_) || std::fflush(stream_) != 0)
        return false;
    const int64_t at = descriptor_position(fd);
    // The file is lengthened before anything is mapped, since touching a mapped page wholly past
    // the end of a file faults. At position 100 with len 5000 it becomes 5100 bytes long. A
    // descriptor without a position, or a sum that would wrap, falls back to writes.
    if (at < 0 || len > UINT64_MAX - static_cast<uint64_t>(at) ||
        !descriptor_set_length(fd, static_cast<uint64_t>(at) + len))
        return false;
#ifdef KELB_TEST_HOOKS
    if (sink_hooks.mapped != nullptr)
        sink_hooks.mapped(fd, static_cast<uint64_t>(at) + len);
#endif
    fd_ = fd;
    bypassed_ = true;
    mapped_ = true;
    map_base_ = static_cast<uint64_t>(at);
    map_len_ = len;
    map_at_ = 0;
    return true;
}

std::unique_ptr<output_mapping> byte_sink::map_next(size_t n)
{
    // With 3000 of 5000 bytes done, asking for 2500 fails the sink, as only 2000 are left. map_at_
    // does not move here, so map_done must follow before the next stretch is mapped.
    if (!mapped_ || failed_ || n > map_len_ - map_at_)
        return fail(EINVAL), nullptr;
    // A stretch that cannot be mapped (an address-space limit, memory
    // short) is no failure: the caller writes it instead.
    std::unique_ptr<output_mapping> m(new (std::nothrow) output_mapping);
    // Null with failed() still false is the caller's sign to write the stretch instead.
    if (m == nullptr || !m->map(fd_, map_base_ + map_at_, n))
        return nullptr;
    return m;
}

bool byte_sink::map_done(size_t n, bool copied)
{
    if (!copied)
        return fail(ENOSPC);
    // Both counts move by the same n, which must be the one given to map_next; it is not checked
    // again here.
    map_at_ += n;
    written_ += n;
    if (progress_ != nullptr)
        progress_->poll();
    return true;
}

bool byte_sink::map_end()
{
    if (!mapped_)
        return true;
    mapped_ = false;
    // The serial writes that follow, through the stream or past it, go on
    // behind the mapped bytes.
    if (!descriptor_seek(fd_, map_base_ + map_at_))
        return fail(errno);
    return true;
}

namespace {

// One share's copy, as run_guarded calls it.
struct copy_call {
    const byte_piece* pieces;
    size_t count;
    const size_t* starts;
    uint8_t* dst;
    // Offsets in dst; from belongs to the share and to does not.
    size_t from, to;
};

void copy_share(void* arg)
{
    const auto& c = *static_cast<const copy_call*>(arg);
    // Finds the last piece that starts at or before from. For lengths 100, 0 and 50 the starts are
    // 0, 100 and 100, so from = 100 picks the third piece and passes over the empty one.
    size_t i = static_cast<size_t>(std::upper_bound(c.starts, c.starts + c.count, c.from) - c.starts) - 1;
    for (size_t at = c.from; at < c.to; ++i) {
        // Only the first piece can have a skip. With those lengths and the range 40 to 120, the
        // copies are 60, 0 and 20 bytes; an empty piece leaves at unchanged and the loop goes on.
        const size_t skip = at - c.starts[i];
        const size_t n = std::min(c.pieces[i].len - skip, c.to - at);
        std::memcpy(c.dst + at, c.pieces[i].data + skip, n);
        at += n;
    }
}

// A share smaller than this costs more in hand-overs than its copy.
constexpr size_t MIN_SHARE_BYTES = size_t{256} << 10;

} // namespace

piece_copy::piece_copy(const byte_piece* pieces, size_t count, uint8_t* dst, size_t tasks)
    : pieces_(pieces), count_(count), dst_(dst)
{
    starts_.reserve(count + 1);
    for (size_t i = 0; i < count; ++i) {
        starts_.push_back(total_);
        total_ += pieces[i].len;
    }
    starts_.push_back(total_);
    // 1 MiB with 8 tasks allowed makes 4 shares, and 100 KiB makes 1. The upper bound is raised to
    // at least 1 because clamp needs its bounds in order, even for tasks = 0.
    tasks_ = std::clamp<size_t>(total_ / MIN_SHARE_BYTES, 1, std::max<size_t>(tasks, 1));
}

void piece_copy::run(size_t task)
{
    // The last share takes the remainder: 1,000,001 bytes in 3 shares are 333,333, 333,333 and
    // 333,335. Shares do not overlap, so the tasks need no lock.
    copy_call c{pieces_, count_, starts_.data(), dst_, total_ / tasks_ * task,
                task + 1 == tasks_ ? total_ : total_ / tasks_ * (task + 1)};
    // An empty share is skipped, as copy_share needs a piece to start from. The flag is relaxed
    // and orders nothing, so the caller must wait for the tasks before trusting faulted().
    if (c.from < c.to && !run_guarded(copy_share, &c))
        faulted_.store(true, std::memory_order_relaxed);
}

bool byte_sink::finish()
{
    if (!bypassed_)
        return true;
    bypassed_ = false;
    // Bytes written through the stream after the gathered ones may still be buffered; they must
    // reach the descriptor before its position is read. After a mapping, map_end has to come
    // first, as it is what moves that position.
    if (std::fflush(stream_) != 0)
        return fail(errno);
    // The stream is put where the descriptor is, after the bytes that went
    // past it; where the descriptor has no position, neither has the stream.
    const int64_t at = descriptor_position(fd_);
    if (at >= 0 && stream_seek(stream_, at, SEEK_SET) != 0)
        return fail(errno);
    return true;
}

} // namespace kelb
