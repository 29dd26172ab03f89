// Expansion in pieces. Header and tree are read from the input window by
// the coding core's memory readers once all of their bytes are there: until
// then a shortfall may just mean the next piece has not come. The data
// section runs through the table decoder over the window, which is refilled
// from the input and keeps only the bytes not yet decoded.
#include "api/stream_expander.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "format.h"
#include "header.h"
#include "tree_io.h"

namespace kelb {

static_assert(stream_expander::WINDOW >= MAX_FRONT_LEN, "header and tree are decided within one window");

void stream_expander::reset() noexcept
{
    phase_ = phase::header;
    fail_code_ = RC_OK;
    finished_ = false;
    why_.clear();
    refused_now_ = false;
    win_len_ = 0;
    bit_pos_ = 0;
    header_read_ = false;
    name_len_ = 0;
    name_.fill('\0');
    size_ = 0;
    remaining_ = 0;
    tree_.reset();
    leaf_value_ = 0;
    measured_ = false;
    trailing_ = 0;
}

std::string_view stream_expander::stored_name() const noexcept
{
    if (!header_read_)
        return {};
    return std::string_view(name_.data(), name_len_);
}

int stream_expander::feed(const void* in, size_t in_len, size_t& in_used, void* out,
                          size_t out_cap, size_t& out_made) noexcept
{
    in_used = 0;
    out_made = 0;
    refused_now_ = false;
    if (in == nullptr && in_len != 0)
        return refuse("no input bytes (in is NULL) for a length above 0");
    if (out == nullptr && out_cap != 0)
        return refuse("no output buffer (out is NULL) for a capacity above 0");
    if (finished_ && in_len != 0 && phase_ != phase::done && phase_ != phase::failed)
        return refuse("input after finish: the input has ended");
    const uint8_t* src = static_cast<const uint8_t*>(in);
    size_t in_left = in_len;
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t room = out_cap;
    int rc;
    try {
        rc = pump(src, in_left, dst, room);
    } catch (const std::bad_alloc&) {
        kelb::fail(&why_, RC_NO_MEMORY, "", "not enough memory");
        rc = fail(RC_NO_MEMORY);
    }
    in_used = in_len - in_left;
    out_made = out_cap - room;
    return rc;
}

int stream_expander::finish(void* out, size_t out_cap, size_t& out_made) noexcept
{
    out_made = 0;
    refused_now_ = false;
    if (out == nullptr && out_cap != 0)
        return refuse("no output buffer (out is NULL) for a capacity above 0");
    finished_ = true;
    size_t in_used = 0;
    return feed(nullptr, 0, in_used, out, out_cap, out_made);
}

int stream_expander::fail(int code) noexcept
{
    phase_ = phase::failed;
    fail_code_ = code;
    tree_.reset();
    // A failure found where its cause was not recorded still has its code.
    kelb::fail(&why_, code, "", "");
    return code;
}

int stream_expander::refuse(const char* reason) noexcept
{
    refused_.clear();
    kelb::fail(&refused_, RC_BAD_ARGS, "", reason);
    refused_now_ = true;
    return RC_BAD_ARGS;
}

void stream_expander::take_input(const uint8_t*& in, size_t& in_left)
{
    const size_t n = std::min(WINDOW - win_len_, in_left);
    if (n == 0)
        return;
    std::memcpy(window_.data() + win_len_, in, n);
    win_len_ += n;
    in += n;
    in_left -= n;
}

int stream_expander::pump(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& room)
{
    for (;;) {
        switch (phase_) {
        case phase::header:
        case phase::tree: {
            take_input(in, in_left);
            const int rc = phase_ == phase::header ? read_header() : read_tree();
            if (rc == STREAM_MORE)
                return rc; // the window had room for all of the input
            if (rc != RC_OK)
                return fail(rc);
            break;
        }
        case phase::copies: {
            // A one-leaf tree needs no data bits: whatever follows is not read.
            in += in_left;
            in_left = 0;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(room, remaining_));
            if (n != 0)
                std::memset(out, leaf_value_, n);
            out += n;
            room -= n;
            remaining_ -= n;
            if (remaining_ != 0)
                return STREAM_MORE;
            phase_ = phase::done;
            break;
        }
        case phase::data: {
            const int rc = decode(in, in_left, out, room);
            if (rc == STREAM_MORE)
                return rc;
            if (rc != RC_OK)
                return fail(rc);
            break;
        }
        case phase::done:
            // Bytes behind the data section play no part in the result; the
            // remark counts them.
            if (measured_ && in_left != 0) {
                trailing_ += in_left;
                kelb::remark(&why_, "", bytes_after_data(trailing_));
            }
            in += in_left;
            in_left = 0;
            return RC_OK;
        case phase::failed:
            return fail_code_;
        }
    }
}

// Header and tree are taken only once their bytes are all in the window:
// a file that ends inside one has failed, but only the end of the input can
// tell. The readers check everything the bytes at hand decide first, so a
// damaged header or tree fails as soon as it shows, whatever follows.
int stream_expander::read_header()
{
    file_header header{};
    size_t len = 0;
    bool cut = false;
    cause found;
    const int rc = read_header_from(window_.data(), win_len_, header, len, &cut, &found);
    if (rc != RC_OK && cut && !finished_)
        return STREAM_MORE;
    if (rc != RC_OK) {
        why_ = std::move(found);
        return rc;
    }
    name_len_ = header.n;
    std::memcpy(name_.data(), header.name, header.n);
    size_ = header.size;
    remaining_ = size_;
    header_read_ = true;
    if (size_ > limit_)
        return kelb::fail(&why_, RC_NO_MEMORY, "",
                          "the original takes " + with_commas(size_) + " bytes, more than the stream's limit of " +
                              with_commas(limit_));
    bit_pos_ = uint64_t{len} * 8;
    phase_ = phase::tree;
    return RC_OK;
}

int stream_expander::read_tree()
{
    const size_t at = static_cast<size_t>(bit_pos_ >> 3);
    tree_node* tree = node_null();
    size_t len = 0;
    bool cut = false;
    cause found;
    const int rc = read_tree_from(window_.data() + at, win_len_ - at, tree, len, &cut, &found);
    if (rc != RC_OK && cut && !finished_)
        return STREAM_MORE;
    if (rc != RC_OK) {
        why_ = std::move(found);
        why_.code = rc == RC_NO_NODE_MEMORY ? RC_NO_MEMORY : rc;
        return why_.code;
    }
    tree_.reset(tree);
    // The data section starts on the byte after the last one the tree took
    // a bit from.
    bit_pos_ = uint64_t{at + len} * 8;
    return tree_complete();
}

int stream_expander::tree_complete()
{
    const tree_node* root = tree_.get();
    if (node_is_leaf(root)) {
        leaf_value_ = node_value(root);
        phase_ = remaining_ != 0 ? phase::copies : phase::done;
    } else if (remaining_ == 0) {
        data_done();
    } else {
        decode_build(root, tables_);
        phase_ = phase::data;
    }
    tree_.reset();
    return RC_OK;
}

void stream_expander::data_done()
{
    phase_ = phase::done;
    measured_ = true;
    trailing_ = win_len_ - static_cast<size_t>((bit_pos_ + 7) >> 3);
    if (trailing_ != 0)
        kelb::remark(&why_, "", bytes_after_data(trailing_));
}

void stream_expander::drop_consumed()
{
    const size_t drop = static_cast<size_t>(bit_pos_ >> 3);
    if (drop == 0)
        return;
    std::memmove(window_.data(), window_.data() + drop, win_len_ - drop);
    win_len_ -= drop;
    bit_pos_ &= 7;
}

int stream_expander::decode(const uint8_t*& in, size_t& in_left, uint8_t*& out, size_t& room)
{
    // While more input waits, the kernel stops this far before the end of a
    // full window, so that it decodes through its tables only and leaves the
    // exact end-of-data steps for the true end.
    const uint64_t refill_margin = round_margin(tables_);
    for (;;) {
        take_input(in, in_left);
        if (room == 0)
            return STREAM_MORE;
        const bool more_input = in_left != 0; // then the window is full
        const uint64_t valid_bits = uint64_t{win_len_} * 8;
        const uint64_t stop = more_input ? valid_bits - refill_margin : UINT64_MAX;
        uint8_t* o = out;
        uint8_t* const o_end = out + static_cast<size_t>(std::min<uint64_t>(room, remaining_));
        uint64_t pos = bit_pos_;
        const int status = decode_run(tables_, window_.data(), valid_bits, pos, stop, o, o_end);
        const size_t made = static_cast<size_t>(o - out);
        out = o;
        room -= made;
        remaining_ -= made;
        bit_pos_ = pos;
        if (remaining_ == 0) {
            // The rest of the last code's byte must be the 0 bits a writer
            // fills it up with; that byte is in the window still.
            const unsigned used = static_cast<unsigned>(bit_pos_ & 7);
            if (used != 0 && !fill_bits_clear(window_[static_cast<size_t>(bit_pos_ >> 3)], used))
                return kelb::fail(&why_, RC_BAD_FORMAT, "", DAMAGED_FILL_REASON);
            data_done();
            return RC_OK;
        }
        if (status == DECODE_NO_PATH)
            return kelb::fail(&why_, RC_BAD_FORMAT, "", "damaged: a code leads to no byte");
        if (status == DECODE_OUT_FULL)
            return STREAM_MORE;
        drop_consumed();
        if (in_left != 0)
            continue;
        // A codeword wants bits beyond the window: fatal only at the end.
        if (finished_)
            return kelb::fail(&why_, RC_IO_ERROR, "",
                              "damaged: the data ends after " + with_commas(size_ - remaining_) + " of " +
                                  with_commas(size_) + " bytes");
        return STREAM_MORE;
    }
}

} // namespace kelb
