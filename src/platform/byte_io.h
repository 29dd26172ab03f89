// Where the engines read from and write to: a stdio stream (with its
// descriptor for positional reads and gathering writes where the host has
// them), or memory. The file commands and the memory jobs share the engines
// through these, so neither needs the other's kind of storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cause.h"
#include "platform/io.h"
#include "platform/progress.h"

namespace kelb {

class byte_source;
class byte_sink;

// A caller's reader: up to cap bytes into buf; the count given (1..cap), 0
// at the end, or -1 when the read failed (error then holds an errno, or 0
// when none is known).
using read_fn = long long (*)(void* user, void* buf, size_t cap, int& error);
// A caller's writer: all len bytes at data taken (0), or the errno of the
// failure (-1 when none is known).
using write_fn = int (*)(void* user, const void* data, size_t len);

// The errno a source gives for reads refused after its job was asked to
// stop.
int cancelled_read_error();

// The cause of a transfer between in and out that failed with code: what
// a write of out met (a failed call, or memory that is full), else what a
// read of in met. False, and nothing recorded, when neither failed: the
// cause lies with the data.
bool record_transfer_failure(cause* why, int code, const byte_source& in, const byte_sink& out);

class byte_source {
public:
    // The bytes of stream from its current position on. name is the
    // file's, as a failure names it (it must outlive the source), and the
    // bytes read count towards meter, when given.
    static byte_source of_stream(FILE* stream, const char* name = "", progress_meter* meter = nullptr);
    // The bytes of the file or block device of fd from offset start on, all
    // of them taken by positional reads (the descriptor's position plays no
    // part). Named and counted as of_stream's are.
    static byte_source of_file(int fd, uint64_t start, const char* name, progress_meter* meter = nullptr);
    // The bytes of the file of fd as of_file(fd, 0, ...) gives them, which
    // one thread may also read in place in map through read_mapped.
    static byte_source of_mapped_file(int fd, const input_mapping& map, const char* name,
                                      progress_meter* meter = nullptr);
    // The len bytes at data, which must outlive the source.
    static byte_source of_memory(const void* data, size_t len);
    // The bytes fn gives, in order, read one call at a time from whichever
    // thread reads the source; named and counted as of_stream's are.
    static byte_source of_reader(read_fn fn, void* user, const char* name, progress_meter* meter = nullptr);

    byte_source(byte_source&& other) noexcept;
    byte_source& operator=(const byte_source&) = delete;

    // Up to n bytes, in order; fewer only at the end of the data or a read
    // error, which read_failed tells apart.
    size_t read(void* buf, size_t n);
    // After a short read: true when it was an error, not the end.
    bool read_failed() const;
    // Moves the reading position back by n bytes already read (n <= what
    // read has given); false when the stream cannot move.
    bool unread(uint64_t n);
    // Puts the reading position at offset from where the source began, for
    // a positional source (whose reads at offsets leave it where it was);
    // false when it cannot move there.
    bool seek(uint64_t offset);

    // True when read_at may be used: memory, a file, or a stream on a
    // regular file whose position is known. Positional reads do not move
    // the reading position.
    bool positional() const { return positional_; }
    // Up to n bytes at offset from where the source began; fewer only at the
    // end of the data or a read error. Any thread may call it.
    size_t read_at(void* buf, size_t n, uint64_t offset);

    // The mapped bytes of the file from its start, null unless the source
    // has them. They are read only inside read_mapped.
    const uint8_t* mapping() const { return map_; }
    // Runs fn(arg), which reads the mapped bytes [offset, offset + n), under
    // the guard of run_guarded, and counts them towards the meter. False
    // when the file no longer holds them all (it was cut short meanwhile,
    // and fn may have seen zeros or been cut short): its end is then
    // recorded as a short read's is (ended_at).
    bool read_mapped(uint64_t offset, size_t n, void (*fn)(void*), void* arg);

    bool is_memory() const { return kind_ == kind::memory; }
    // The bytes from the reading position on, when the source is memory;
    // null otherwise.
    const uint8_t* memory_left(size_t& len) const;

    // The errno of the first read that failed, 0 while none has (-1 for a
    // reader's failure without one); and whether a move of the reading
    // position (unread, seek) failed.
    int error() const { return error_.load(std::memory_order_relaxed); }
    bool move_failed() const { return move_failed_; }
    // Where a read without an error came back short: the end of the data,
    // from where the source began; UINT64_MAX while none has.
    uint64_t ended_at() const { return ended_at_.load(std::memory_order_relaxed); }
    const char* name() const { return name_; }
    // The meter its reads count towards, for the waits of the engines that
    // read it on several threads; null when none.
    progress_meter* meter() const { return progress_; }

private:
    enum class kind { memory, stream, file, reader };

    byte_source() = default;
    void record(int error);
    // A read after the job was asked to stop: none is made.
    bool stopped();

    void ended(uint64_t at);

    kind kind_ = kind::memory;
    const char* name_ = "";
    FILE* stream_ = nullptr;
    int fd_ = -1;
    uint64_t start_ = 0;     // offset of the first byte in the file
    uint64_t pos_ = 0;       // a file's reading position, from start_
    const uint8_t* mem_ = nullptr;
    const uint8_t* map_ = nullptr;
    size_t mem_len_ = 0;
    size_t mem_pos_ = 0;
    bool positional_ = false;
    bool last_failed_ = false; // the last sequential read of a file failed
    bool move_failed_ = false;
    std::atomic<int> error_{0};
    std::atomic<uint64_t> ended_at_{UINT64_MAX};
    uint64_t taken_ = 0; // bytes a stream or memory gave in order
    progress_meter* progress_ = nullptr;
    read_fn reader_ = nullptr;
    void* reader_user_ = nullptr;
    bool reader_ended_ = false;
};

// A sink refuses a write that would pass its limit and counts the bytes it
// took. One sink is used by one thread at a time.
class byte_sink {
public:
    // Writes go to stream; gathered pieces go past its buffer to its
    // descriptor where it has one (the stream is flushed first and placed
    // after them by finish). name is the file's, as a failure names it (it
    // must outlive the sink); a write lets meter, when given, report what
    // the job's sources read meanwhile.
    static byte_sink to_stream(FILE* stream, const char* name = "", progress_meter* meter = nullptr);
    // Writes fill the capacity bytes at buf, which must outlive the sink.
    static byte_sink to_buffer(void* buf, size_t capacity);
    // Writes append to out (emptied first), up to limit bytes in all.
    static byte_sink to_vector(std::vector<unsigned char>& out, uint64_t limit);
    // Writes go to fn, in order, one call at a time from whichever thread
    // writes the sink; named as to_stream's are, and a write lets meter,
    // when given, report.
    static byte_sink to_writer(write_fn fn, void* user, const char* name, progress_meter* meter = nullptr);
    // Writes fill a block of the heap (std::malloc), allocated by the first
    // reserve at exactly the length reserved (at least a byte), which may
    // not pass limit; take_block hands it over, and the sink frees a block
    // never taken.
    static byte_sink to_block(uint64_t limit);
    void* take_block() { return block_.release(); }

    byte_sink(byte_sink&&) = default;
    byte_sink& operator=(const byte_sink&) = delete;

    // False when the bytes could not all be taken: a write error, or the
    // limit (then over_limit is true and nothing of them was taken).
    bool write(const void* data, size_t len);
    bool write_pieces(const byte_piece* pieces, size_t count);
    // Ends a run of gathered writes; false when placing the stream fails.
    bool finish();

    bool is_memory() const { return stream_ == nullptr && writer_ == nullptr; }
    uint64_t written() const { return written_; }
    // Whether a write failed, the errno of the first that did (0 for a
    // memory sink, -1 for a writer's failure without one), and the result
    // code it means: RC_NO_MEMORY for memory that is full or cannot be
    // had, RC_IO_ERROR for a file or a writer.
    bool failed() const { return failed_; }
    int error() const { return error_; }
    int failure() const;
    const char* name() const { return name_; }
    // Bytes the sink may still take (UINT64_MAX for a stream or a writer).
    uint64_t room() const { return limit_ - written_; }
    bool over_limit() const { return over_limit_; }
    // Prepares a memory sink for len more bytes, so that writing them
    // allocates nothing; false when they would pass the limit (over_limit)
    // or the memory cannot be had.
    bool reserve(uint64_t len);

    // A new regular file whose file system has room bytes free may take a
    // large output through a shared mapping (see map_begin); other sinks
    // never do.
    void allow_mapping(uint64_t room) { map_room_ = room; }
    // Whether the next len bytes go through a mapping, by map_next and
    // map_done only, until map_end: where the file system makes that
    // cheaper than writes (tmpfs) and its free room, as allow_mapping gave
    // it, holds them all. The file is then set to its length with them.
    // False, and nothing changed, when writes serve.
    bool map_begin(uint64_t len);
    // Maps the next n of those bytes; null when they cannot be mapped
    // (then map_end, and the bytes written as without a mapping), or, with
    // the sink failed, when n passes what map_begin announced. The caller
    // unmaps it (any thread may, when it likes:
    // an unmap costs about as much as the copy's page faults, and the
    // workers can take it off the thread that waits for them).
    std::unique_ptr<output_mapping> map_next(size_t n);
    // Counts the n bytes mapped last as written. copied false: a copy into
    // them faulted (the file system had no room for a page), recorded as a
    // write that found the disk full.
    bool map_done(size_t n, bool copied);
    // Writes go on after the mapped bytes; false when the file cannot be
    // placed there.
    bool map_end();

private:
    struct free_deleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    byte_sink() = default;
    bool fits(uint64_t len);
    bool fail(int error);

    FILE* stream_ = nullptr;
    const char* name_ = "";
    int fd_ = -2;           // -2 not yet looked at, -1 the stream only
    bool bypassed_ = false; // bytes went past the stream since it was placed
    uint8_t* buf_ = nullptr;
    std::unique_ptr<uint8_t, free_deleter> block_;
    bool is_block_ = false;
    std::vector<unsigned char>* vec_ = nullptr;
    uint64_t limit_ = UINT64_MAX;
    uint64_t written_ = 0;
    bool over_limit_ = false;
    bool failed_ = false;
    int error_ = 0;
    progress_meter* progress_ = nullptr;
    write_fn writer_ = nullptr;
    void* writer_user_ = nullptr;
    uint64_t map_room_ = 0;
    bool mapped_ = false;
    uint64_t map_base_ = 0; // file offset of the first mapped byte
    uint64_t map_len_ = 0;
    uint64_t map_at_ = 0;   // bytes of map_len_ in place
};

#ifdef KELB_TEST_HOOKS
// In the tests' build only: called once a sink has set its file's length
// for a mapped output (fd, the file's new length), so that a test can fill
// the file system before the pages are written.
struct sink_test_hooks {
    void (*mapped)(int fd, uint64_t length) = nullptr;
};
extern sink_test_hooks sink_hooks;
#endif

// The pieces' bytes copied in order to dst by several tasks at once, a
// share each, every copy guarded (run_guarded), as a mapped output needs.
class piece_copy {
public:
    // At most tasks shares, none much below a few hundred KiB.
    piece_copy(const byte_piece* pieces, size_t count, uint8_t* dst, size_t tasks);
    size_t tasks() const { return tasks_; }
    size_t total() const { return total_; }
    // Copies share task; any thread may run any share once.
    void run(size_t task);
    // Whether a copy was cut short by a fault.
    bool faulted() const { return faulted_.load(std::memory_order_relaxed); }

private:
    const byte_piece* pieces_;
    size_t count_;
    uint8_t* dst_;
    std::vector<size_t> starts_; // offset in dst of every piece, and the total
    size_t total_ = 0;
    size_t tasks_ = 1;
    std::atomic<bool> faulted_{false};
};

} // namespace kelb
