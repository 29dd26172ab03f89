// Expansion of a compressed file that arrives in pieces: bytes go in as they
// come, restored bytes come out into whatever room the caller has, and the
// memory held is the same for a file of a kilobyte and one of 4 GiB (a small
// input window, the code tree's lookup tables and the header).
//
// Results are those of expanding the whole file at once: the same bytes, and
// for damaged or cut input the same result code. A failure is reported as
// soon as the bytes seen so far make it certain, whatever follows; a
// shortfall (a file that may simply not have arrived yet) only when finish()
// says the input has ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bintree.h"
#include "cause.h"
#include "result.h"
#include "engine/decode_table.h"

namespace kelb {

// Returned by feed() and finish() when the call should be made again: more
// input is needed, or the output room was used up.
inline constexpr int STREAM_MORE = -1;

class stream_expander {
public:
    stream_expander() noexcept = default;
    stream_expander(const stream_expander&) = delete;
    stream_expander& operator=(const stream_expander&) = delete;

    // Ready for a new file; the tables' memory and the limit are kept for it.
    void reset() noexcept;

    // The largest original the expander restores: a header that announces
    // more ends the file with RC_NO_MEMORY before anything is restored.
    void set_limit(uint64_t max_len) noexcept { limit_ = max_len; }
    uint64_t limit() const noexcept { return limit_; }

    // Takes up to in_len bytes (in_used says how many) and writes up to
    // out_cap restored bytes (out_made). STREAM_MORE: call again; RC_OK: the
    // whole file is restored (any bytes behind it are taken and ignored,
    // and the cause's remark counts those behind a data section read);
    // 2..5: the file's result, repeated by every later call until reset().
    // The out_made bytes count whatever the result, also those restored
    // before a failure met in the same call.
    // RC_BAD_ARGS for a null pointer with a non-zero length, or input after
    // finish(); nothing changes then.
    [[nodiscard]] int feed(const void* in, size_t in_len, size_t& in_used, void* out,
                           size_t out_cap, size_t& out_made) noexcept;

    // The input has ended: writes what is still to come (STREAM_MORE while
    // the room runs out), then RC_OK or the result of the file as it ended.
    [[nodiscard]] int finish(void* out, size_t out_cap, size_t& out_made) noexcept;

    bool done() const noexcept { return phase_ == phase::done; }
    bool header_read() const noexcept { return header_read_; }
    // The name as the header holds it (it may contain zero bytes); empty
    // until the header is read.
    std::string_view stored_name() const noexcept;
    // The original length from the header; 0 until the header is read.
    uint32_t original_size() const noexcept { return header_read_ ? size_ : 0; }
    // Why the last call ended as it did: a call refused (RC_BAD_ARGS) has
    // a cause of its own, otherwise it is the file's, which stays with a
    // failure until reset().
    const cause& why() const noexcept { return refused_now_ ? refused_ : why_; }

    // The input window: header and tree must fit in it whole, since nothing
    // of them is decided before their last bit is seen.
    static constexpr size_t WINDOW = 4096;

private:
    enum class phase { header, tree, data, copies, done, failed };

    int pump(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& room);
    void take_input(const uint8_t*& in, size_t& in_left);
    int read_header();
    int read_tree();
    int tree_complete();
    void data_done();
    int decode(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& room);
    void drop_consumed();
    int fail(int code) noexcept;
    int refuse(const char* reason) noexcept;

    phase phase_ = phase::header;
    uint64_t limit_ = UINT64_MAX;
    int fail_code_ = RC_OK;
    bool finished_ = false;
    cause why_;            // the file's failure, while fail_code_ says one
    cause refused_;        // of the last call refused
    bool refused_now_ = false;

    // The window holds the input not yet consumed, from the start of the
    // file until the tree is read and later from the current data byte; the
    // slack behind it lets the decoding kernel load whole words.
    std::array<uint8_t, WINDOW + DECODE_SLACK> window_{};
    size_t win_len_ = 0;
    uint64_t bit_pos_ = 0; // next tree node, or next codeword, in the window

    bool header_read_ = false;
    uint8_t name_len_ = 0;
    std::array<char, MAX_FNAME_LEN + 1> name_{};
    uint32_t size_ = 0;
    uint64_t remaining_ = 0; // bytes still to restore

    tree_ptr tree_;
    uint8_t leaf_value_ = 0; // the only byte of a one-leaf tree
    // Once a data section that was read has ended (a one-leaf tree's is
    // not read): the bytes seen behind it.
    bool measured_ = false;
    uint64_t trailing_ = 0;

    decode_tables tables_;
};

} // namespace kelb
