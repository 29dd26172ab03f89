// Expansion in pieces. Header and tree are read from the input window once
// all of their bytes are there, each field and node only when all of its bits
// are: until then a shortfall may just mean the next piece has not come. The
// data section runs through the table decoder over the window, which is
// refilled from the input and keeps only the bytes not yet decoded.
#include "api/stream_expander.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelb {

namespace {

// The bounds of a tree of at most 256 leaves with two children at every inner
// node: a damaged file can describe anything, and the reader stops there.
constexpr int MAX_TREE_NODES = 511;
constexpr int MAX_TREE_DEPTH = 255;
constexpr int NODE_BITS = 9; // leaf flag, then the 8-bit value

// Magic, style, name length, the longest name, size and tree_size.
constexpr size_t MAX_HEADER_LEN = 3 + 1 + 1 + MAX_FNAME_LEN + 4 + 4;
constexpr size_t MAX_TREE_LEN = (MAX_TREE_NODES * NODE_BITS + 7) / 8;
static_assert(stream_expander::WINDOW >= MAX_HEADER_LEN + MAX_TREE_LEN,
              "header and tree are decided within one window");

uint32_t load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The bit at pos, the first of a byte being its most significant.
unsigned bit_at(const uint8_t* buf, uint64_t pos)
{
    return (buf[pos >> 3] >> (7 - (pos & 7))) & 1u;
}

// The 8 bits from pos on, which may straddle two bytes.
unsigned byte_at(const uint8_t* buf, uint64_t pos)
{
    const size_t i = pos >> 3;
    const unsigned pair = static_cast<unsigned>(buf[i]) << 8 | buf[i + 1];
    return (pair >> (8 - (pos & 7))) & 0xFFu;
}

} // namespace

void stream_expander::reset() noexcept
{
    phase_ = phase::header;
    fail_code_ = RC_OK;
    finished_ = false;
    win_len_ = 0;
    bit_pos_ = 0;
    header_read_ = false;
    name_len_ = 0;
    name_.fill('\0');
    size_ = 0;
    remaining_ = 0;
    tree_.reset();
    pending_count_ = 0;
    nodes_read_ = 0;
    leaf_value_ = 0;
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
    if ((in == nullptr && in_len != 0) || (out == nullptr && out_cap != 0))
        return RC_BAD_ARGS;
    if (finished_ && in_len != 0 && phase_ != phase::done && phase_ != phase::failed)
        return RC_BAD_ARGS;
    const uint8_t* src = static_cast<const uint8_t*>(in);
    size_t in_left = in_len;
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t room = out_cap;
    int rc;
    try {
        rc = pump(src, in_left, dst, room);
    } catch (const std::bad_alloc&) {
        rc = fail(RC_NO_MEMORY);
    }
    in_used = in_len - in_left;
    out_made = out_cap - room;
    return rc;
}

int stream_expander::finish(void* out, size_t out_cap, size_t& out_made) noexcept
{
    out_made = 0;
    if (out == nullptr && out_cap != 0)
        return RC_BAD_ARGS;
    finished_ = true;
    size_t in_used = 0;
    return feed(nullptr, 0, in_used, out, out_cap, out_made);
}

int stream_expander::fail(int code) noexcept
{
    phase_ = phase::failed;
    fail_code_ = code;
    tree_.reset();
    return code;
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
            // Bytes behind the data section play no part in the result.
            in += in_left;
            in_left = 0;
            return RC_OK;
        case phase::failed:
            return fail_code_;
        }
    }
}

// Each field is taken only once its bytes are all in the window: a file that
// ends inside one is an I/O error, but only the end of the input can tell.
int stream_expander::read_header()
{
    const uint8_t* w = window_.data();
    const int short_rc = finished_ ? RC_IO_ERROR : STREAM_MORE;
    if (win_len_ < 3)
        return short_rc;
    if (std::memcmp(w, "Kel", 3) != 0)
        return RC_BAD_FORMAT;
    if (win_len_ < 5)
        return short_rc;
    const uint8_t n = w[4];
    if (n > MAX_FNAME_LEN)
        return RC_BAD_FORMAT;
    // Every header names its file; an empty name reads as a name cut short.
    if (n == 0)
        return RC_IO_ERROR;
    // Only the style value 2 adds the tree_size field, whatever the others.
    const bool has_tree_size = static_cast<int8_t>(w[3]) == SAVED_SIZE;
    const size_t len = 5 + size_t{n} + 4 + (has_tree_size ? 4 : 0);
    if (win_len_ < len)
        return short_rc;

    name_len_ = n;
    std::memcpy(name_.data(), w + 5, n);
    size_ = load_le32(w + 5 + n);
    remaining_ = size_;
    header_read_ = true;

    bit_pos_ = uint64_t{len} * 8;
    pending_[0] = {nullptr, 0, 0};
    pending_count_ = 1;
    nodes_read_ = 0;
    phase_ = phase::tree;
    return RC_OK;
}

// Pre-order, one node of 9 bits at a time, with the pending nodes on a stack
// of their own, so that the reading can stop wherever the input does and go
// on with the next piece.
int stream_expander::read_tree()
{
    const uint8_t* w = window_.data();
    while (pending_count_ > 0) {
        const pending_node next = pending_[pending_count_ - 1];
        if (next.depth > MAX_TREE_DEPTH || nodes_read_ >= MAX_TREE_NODES)
            return RC_BAD_FORMAT;
        const uint64_t avail = uint64_t{win_len_} * 8 - bit_pos_;
        // A node cut short by the end of the file cannot be read, its leaf
        // value included: a one-leaf tree needs no data bits, so nothing
        // later would notice a value that is not all there.
        if (avail < NODE_BITS)
            return finished_ ? RC_BAD_FORMAT : STREAM_MORE;
        const unsigned flag = bit_at(w, bit_pos_);
        const unsigned value = byte_at(w, bit_pos_ + 1);
        bit_pos_ += NODE_BITS;
        --pending_count_;
        ++nodes_read_;

        tree_node* node = node_new(static_cast<int>(value));
        if (node == nullptr)
            return RC_NO_MEMORY;
        if (next.parent == nullptr)
            tree_.reset(node);
        else if (next.side == 0)
            node_set_left(next.parent, node);
        else
            node_set_right(next.parent, node);
        if (flag == 0) {
            const uint16_t depth = static_cast<uint16_t>(next.depth + 1);
            pending_[pending_count_++] = {node, depth, 1};
            pending_[pending_count_++] = {node, depth, 0};
        }
    }
    return tree_complete();
}

int stream_expander::tree_complete()
{
    const tree_node* root = tree_.get();
    if (node_is_leaf(root)) {
        leaf_value_ = node_value(root);
        phase_ = remaining_ != 0 ? phase::copies : phase::done;
    } else if (remaining_ == 0) {
        phase_ = phase::done;
    } else {
        decode_build(root, tables_);
        // The data section starts on the byte after the last one the tree
        // took a bit from.
        bit_pos_ = (bit_pos_ + 7) & ~uint64_t{7};
        phase_ = phase::data;
    }
    tree_.reset();
    return RC_OK;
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
    const uint64_t refill_margin = 4 * (static_cast<uint64_t>(tables_.max_depth) + 8) + 128;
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
            phase_ = phase::done;
            return RC_OK;
        }
        if (status == DECODE_NO_PATH)
            return RC_BAD_FORMAT;
        if (status == DECODE_OUT_FULL)
            return STREAM_MORE;
        drop_consumed();
        if (in_left != 0)
            continue;
        // A codeword wants bits beyond the window: fatal only at the end.
        if (finished_)
            return RC_IO_ERROR;
        return STREAM_MORE;
    }
}

} // namespace kelb
