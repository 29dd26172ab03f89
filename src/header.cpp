// The header of a compressed file: "Kel", style, name length, name, original
// size and, under SAVED_SIZE only, the tree size estimate. Numbers are
// little-endian whatever the host.
#include "header.h"

#include <cstring>

namespace kelb {

namespace {

const char MAGIC[3] = {'K', 'e', 'l'};

int write_u32(FILE* stream, uint32_t value)
{
    unsigned char bytes[4] = {
        static_cast<unsigned char>(value),
        static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 24),
    };
    return std::fwrite(bytes, 4, 1, stream) == 1 ? RC_OK : RC_IO_ERROR;
}

int read_u32(FILE* stream, uint32_t& value)
{
    unsigned char bytes[4];
    if (std::fread(bytes, 4, 1, stream) != 1)
        return RC_IO_ERROR;
    value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return RC_OK;
}

} // namespace

int write_header(FILE* stream, const file_header& header)
{
    // name holds MAX_FNAME_LEN bytes; a longer n would write past it and
    // give a header that no reader accepts.
    if (header.n > MAX_FNAME_LEN)
        return RC_IO_ERROR;
    if (std::fwrite(MAGIC, sizeof MAGIC, 1, stream) != 1)
        return RC_IO_ERROR;
    if (std::fputc(static_cast<uint8_t>(header.style), stream) == EOF)
        return RC_IO_ERROR;
    if (std::fputc(header.n, stream) == EOF)
        return RC_IO_ERROR;
    // A count of 0 for n == 0 fails too: every header names its file.
    if (std::fwrite(header.name, header.n, 1, stream) != 1)
        return RC_IO_ERROR;
    if (write_u32(stream, header.size) != RC_OK)
        return RC_IO_ERROR;
    if (header.style == SAVED_SIZE && write_u32(stream, header.tree_size) != RC_OK)
        return RC_IO_ERROR;
    return RC_OK;
}

int read_header(FILE* stream, file_header& header)
{
    char magic[sizeof MAGIC];
    if (std::fread(magic, sizeof magic, 1, stream) != 1)
        return RC_IO_ERROR;
    if (std::memcmp(magic, MAGIC, sizeof MAGIC) != 0)
        return RC_BAD_FORMAT;

    int style = std::fgetc(stream);
    if (style == EOF)
        return RC_IO_ERROR;
    int n = std::fgetc(stream);
    if (n == EOF)
        return RC_IO_ERROR;
    header.style = static_cast<int8_t>(static_cast<uint8_t>(style));
    header.n = static_cast<uint8_t>(n);

    // Refused before the name is read: name holds MAX_FNAME_LEN bytes and
    // every caller copies it into a buffer of MAX_FNAME_LEN + 1.
    if (header.n > MAX_FNAME_LEN)
        return RC_BAD_FORMAT;
    // One item of 0 bytes is never read whole, so n == 0 ends here as well.
    if (std::fread(header.name, header.n, 1, stream) != 1)
        return RC_IO_ERROR;
    if (read_u32(stream, header.size) != RC_OK)
        return RC_IO_ERROR;
    // Only the value 2 adds the field; every other style byte, valid or
    // not, has the tree right behind size.
    if (header.style == SAVED_SIZE && read_u32(stream, header.tree_size) != RC_OK)
        return RC_IO_ERROR;
    return RC_OK;
}

} // namespace kelb
