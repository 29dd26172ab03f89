// Deriving the per-byte code table from a code tree.
#include "engine/code_table.h"

#include <new>

namespace kelb {

// Turns a code tree into lookup arrays indexed by byte value, expands those into a table of 65536
// byte pairs, and sums coded sizes from byte counts. build_code_table has to run first, since the
// other two work from the lengths and left-aligned codes it stores. It resets the whole table, so
// pair tables built earlier are released and must be built again.
void build_code_table(const tree_node* tree, code_table& table)
{
    table = code_table{};
    // Bytes without a leaf skip the loop below, so their mark must be set here: a 0 would read as
    // a length.
    table.pair_len.fill(PAIR_NONE);
    table.quad_len.fill(PAIR_NONE);
    leaf_table leaves{};
    // collect_leaves only reads the tree; it takes a mutable root because the
    // leaf table hands out mutable nodes.
    collect_leaves(leaves, const_cast<tree_node*>(tree));

    for (int v = 0; v < 256; ++v) {
        const tree_node* node = leaves[v];
        if (node == nullptr)
            continue;
        uint8_t path[MAX_CODE_PATH];
        int len = 0;
        // A lone root has no edges, and length 0 would mean no code.
        if (node_parent(node) == nullptr) {
            path[len++] = 0;
        } else {
            len = leaf_path(node, path);
            if (len < 0)
                continue;
            // The walk collected the leaf's edge first; codes go root first.
            for (int i = 0, j = len - 1; i < j; ++i, --j) {
                const uint8_t t = path[i];
                path[i] = path[j];
                path[j] = t;
            }
        }

        auto& w = table.words[v];
        // Bit 70 of a path lands in word 1, shifted left by 63 - 6 = 57.
        for (int i = 0; i < len; ++i)
            w[i / 64] |= static_cast<uint64_t>(path[i]) << (63 - i % 64);
        table.len[v] = static_cast<uint16_t>(len);
        table.left[v] = w[0];
        table.step_len[v] = len <= FAST_CODE_BITS ? static_cast<uint8_t>(len) : 0;
        table.pair_len[v] = len <= PAIR_CODE_BITS ? static_cast<uint8_t>(len) : PAIR_NONE;
        table.quad_len[v] = len <= QUAD_CODE_BITS ? static_cast<uint8_t>(len) : PAIR_NONE;
        if (len > table.max_len)
            table.max_len = len;
    }
}

bool build_pair_codes(code_table& table)
{
    const bool narrow = table.max_len <= NARROW_CODE_BITS;
    if (narrow)
        table.pairs_narrow.reset(new (std::nothrow) uint32_t[65536]);
    else
        table.pairs_wide.reset(new (std::nothrow) uint64_t[65536]);
    table.pair_bits.reset(new (std::nothrow) uint8_t[65536]);
    // Partial success is undone, so codes never stand without their lengths.
    if ((!table.pairs_narrow && !table.pairs_wide) || !table.pair_bits) {
        table.pairs_narrow.reset();
        table.pairs_wide.reset();
        table.pair_bits.reset();
        return false;
    }
    for (unsigned a = 0; a < 256; ++a) {
        const unsigned la = table.len[a];
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned lb = table.len[b];
            const unsigned both = la + lb;
            uint64_t e = 0;
            uint8_t bits = PAIR_NONE;
            if (la != 0 && lb != 0 && both <= PAIR_CODE_BITS) {
                // With a = 101 and b = 01, b moves right by 3 and the entry starts 10101.
                e = table.left[a] | table.left[b] >> la;
                bits = static_cast<uint8_t>(both);
            }
            table.pair_bits[a | b << 8] = bits;
            // Narrow pairs take at most 24 bits, so the dropped low half is 0.
            if (narrow)
                table.pairs_narrow[a | b << 8] = static_cast<uint32_t>(e >> 32);
            else
                table.pairs_wide[a | b << 8] = e;
        }
    }
    return true;
}

uint64_t coded_bits(const code_table& table, const byte_counts& counts)
{
    uint64_t bits = 0;
    for (int v = 0; v < 256; ++v) {
        if (counts[v] == 0)
            continue;
        if (table.len[v] == 0)
            return UINT64_MAX;
        bits += static_cast<uint64_t>(counts[v]) * table.len[v];
    }
    return bits;
}

} // namespace kelb
