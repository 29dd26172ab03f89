// Builds the code tree of a minimum-redundancy prefix code from the 256 byte
// counts of a whole input, by repeatedly merging the two lightest subtrees
// taken from the weight heap. Leaves enter the heap in ascending byte order
// and the heap decides between equal weights, so the same counts always give
// the same tree, and the same compressed bytes.
#include "code_tree.h"

#include "result.h"
#include "weight_heap.h"

namespace kelb {

namespace {

// Releases every subtree still held by the heap, then the heap itself.
void drop_heap(weight_heap* heap)
{
    int status = 1;
    while (!heap_is_empty(heap))
        tree_free(heap_extract_min(heap, status).subtree);
    heap_free(heap);
}

} // namespace

tree_node* build_code_tree(const byte_counts& counts, int style, int& rc, int& leaf_count)
{
    rc = RC_OK;
    leaf_count = 0;

    heap_item leaves[256];
    for (int v = 0; v < 256; ++v) {
        if (counts[v] == 0 && style != MAX_SIZE)
            continue;
        tree_node* leaf = node_new(v);
        if (leaf == nullptr) {
            for (int k = 0; k < leaf_count; ++k)
                tree_free(leaves[k].subtree);
            rc = RC_NO_NODE_MEMORY;
            return node_null();
        }
        leaves[leaf_count].weight = counts[v];
        leaves[leaf_count].subtree = leaf;
        ++leaf_count;
    }

    int status = 1;
    weight_heap* heap = heap_build(leaves, leaf_count, status);
    if (status != 1) {
        for (int k = 0; k < leaf_count; ++k)
            tree_free(leaves[k].subtree);
        heap_free(heap);
        rc = RC_FAILED;
        return node_null();
    }

    // At most 255 merges, so every ordinal fits the node's 8-bit value.
    // Each merge takes two items from a heap holding at least two and puts
    // one back into the room just made, so the heap refuses nothing here;
    // the checks only keep a broken heap from corrupting the tree.
    for (int i = 1; i <= leaf_count - 1; ++i) {
        const heap_item first = heap_extract_min(heap, status);
        if (status != 1) {
            drop_heap(heap);
            rc = RC_FAILED;
            return node_null();
        }
        const heap_item second = heap_extract_min(heap, status);
        if (status != 1) {
            tree_free(first.subtree);
            drop_heap(heap);
            rc = RC_FAILED;
            return node_null();
        }
        tree_node* joint = node_new(i);
        if (joint == nullptr) {
            tree_free(first.subtree);
            tree_free(second.subtree);
            drop_heap(heap);
            rc = RC_NO_NODE_MEMORY;
            return node_null();
        }
        tree_node* inner = node_set_right(node_set_left(joint, first.subtree), second.subtree);
        // Weights count bytes of one input, so the sum cannot wrap.
        heap = heap_insert(heap_item{first.weight + second.weight, inner}, heap, status);
        if (status != 1) {
            tree_free(inner);
            drop_heap(heap);
            rc = RC_FAILED;
            return node_null();
        }
    }

    if (heap_is_empty(heap)) {
        heap_free(heap);
        return node_null();
    }
    const heap_item root = heap_extract_min(heap, status);
    if (status != 1) {
        drop_heap(heap);
        rc = RC_FAILED;
        return node_null();
    }
    heap_free(heap);
    return root.subtree;
}

void collect_leaves(leaf_table& table, tree_node* tree)
{
    tree_node* node = tree;
    if (node_is_null(node))
        return;
    // The right spine is walked by the loop.
    while (!node_is_leaf(node)) {
        collect_leaves(table, node_left(node));
        node = node_right(node);
        if (node_is_null(node))
            return;
    }
    table[node_value(node)] = node;
}

int leaf_path(const tree_node* leaf, uint8_t (&path)[MAX_CODE_PATH])
{
    int len = 0;
    const tree_node* node = leaf;
    for (const tree_node* parent = node_parent(node); parent != nullptr;
         parent = node_parent(node)) {
        if (len == MAX_CODE_PATH)
            return -1;
        path[len++] = node_left(parent) == node ? 0 : 1;
        node = parent;
    }
    return len;
}

} // namespace kelb
