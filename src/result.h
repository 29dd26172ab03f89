// Result codes, tree styles and name limits shared by every layer of kelb.
// The numeric values are the program's exit statuses and bytes of the file
// format, so they never change.
#pragma once

namespace kelb {

enum : int {
    RC_OK = 0,
    RC_BAD_ARGS = 1,
    RC_BAD_FORMAT = 2,
    RC_NO_MEMORY = 3,
    RC_IO_ERROR = 4,
    RC_FAILED = 5,
};

// Results of the library alone, which the program never meets: a job asked
// not to replace an existing output found one, and a job stopped by its
// progress callback.
inline constexpr int RC_EXISTS = 6;
inline constexpr int RC_CANCELLED = 7;

// No memory for a tree node. Internal to the library and never a file
// status: the core hands it up to the public layer, which reports it as
// RC_NO_MEMORY, and the program ends with its insufficient-memory message.
// Far from the public codes, so that none can ever be taken for it.
inline constexpr int RC_NO_NODE_MEMORY = 64;

// Tree styles, stored in the header's style byte.
enum : int {
    MAX_SIZE = 1,   // every byte value gets a leaf
    SAVED_SIZE = 2, // leaves for the byte values that occur; header has tree_size
    AUTO_SIZE = 3,  // same tree as SAVED_SIZE, no tree_size field
};

// A style a caller may ask for: one of the three, or 0 for SAVED_SIZE.
constexpr bool valid_style(int style)
{
    return style >= 0 && style <= AUTO_SIZE;
}

// The longest name accepted as an argument, stored in a header or derived.
// Name buffers hold MAX_FNAME_LEN + 1 bytes.
inline constexpr int MAX_FNAME_LEN = 66;

} // namespace kelb
