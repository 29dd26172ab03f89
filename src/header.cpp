// The header of a compressed file, on a stream and in memory. Numbers are
// little-endian whatever the host.
#include "header.h"

#include <cstring>

#include "format.h"
#include "platform/endian.h"

namespace kelb {

namespace {

int write_u32(FILE* stream, uint32_t value)
{
    uint8_t bytes[SIZE_LEN];
    store_le32(bytes, value);
    return std::fwrite(bytes, sizeof bytes, 1, stream) == 1 ? RC_OK : RC_IO_ERROR;
}

int read_u32(FILE* stream, uint32_t& value)
{
    uint8_t bytes[SIZE_LEN];
    if (std::fread(bytes, sizeof bytes, 1, stream) != 1)
        return RC_IO_ERROR;
    value = load_le32(bytes);
    return RC_OK;
}

// name holds MAX_FNAME_LEN bytes; a longer n would write past it and give
// a header that no reader accepts, and every header names its file.
bool writable(const file_header& header)
{
    return header.n >= 1 && header.n <= MAX_FNAME_LEN;
}

} // namespace

int write_header(FILE* stream, const file_header& header)
{
    if (header.n > MAX_FNAME_LEN)
        return RC_IO_ERROR;
    if (std::fwrite(MAGIC, MAGIC_LEN, 1, stream) != 1)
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
    if (has_tree_size(header.style) && write_u32(stream, header.tree_size) != RC_OK)
        return RC_IO_ERROR;
    return RC_OK;
}

int read_header(FILE* stream, file_header& header)
{
    char magic[MAGIC_LEN];
    if (std::fread(magic, sizeof magic, 1, stream) != 1)
        return RC_IO_ERROR;
    if (std::memcmp(magic, MAGIC, MAGIC_LEN) != 0)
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
    if (has_tree_size(header.style) && read_u32(stream, header.tree_size) != RC_OK)
        return RC_IO_ERROR;
    return RC_OK;
}

int write_header_to(const file_header& header, uint8_t* buf, size_t cap, size_t& len)
{
    len = 0;
    const size_t need = header_length(header.style, header.n);
    if (!writable(header) || cap < need)
        return RC_IO_ERROR;
    std::memcpy(buf, MAGIC, MAGIC_LEN);
    buf[STYLE_AT] = static_cast<uint8_t>(header.style);
    buf[NAME_LEN_AT] = header.n;
    std::memcpy(buf + NAME_AT, header.name, header.n);
    store_le32(buf + size_at(header.n), header.size);
    if (has_tree_size(header.style))
        store_le32(buf + size_at(header.n) + SIZE_LEN, header.tree_size);
    len = need;
    return RC_OK;
}

int read_header_from(const uint8_t* data, size_t len, file_header& header, size_t& header_len, bool* cut,
                     cause* why)
{
    header_len = 0;
    bool ended = false;
    // The steps of read_header, each failing as its stream call would when
    // the bytes end before the field does; header_len follows the fields.
    auto short_of = [&](size_t end) {
        ended = len < end;
        if (!ended)
            header_len = end;
        return ended;
    };
    const char* reason = nullptr;
    const int rc = [&] {
        if (short_of(MAGIC_LEN))
            return RC_IO_ERROR;
        if (std::memcmp(data, MAGIC, MAGIC_LEN) != 0) {
            reason = "damaged: not a compressed file of this kind (its first bytes are not the magic)";
            return RC_BAD_FORMAT;
        }
        if (short_of(NAME_LEN_AT + 1))
            return RC_IO_ERROR;
        header.style = static_cast<int8_t>(data[STYLE_AT]);
        header.n = data[NAME_LEN_AT];
        if (header.n > MAX_FNAME_LEN) {
            reason = "damaged: the stored name is longer than 66 bytes";
            return RC_BAD_FORMAT;
        }
        if (header.n == 0) {
            reason = "damaged: the stored name is empty";
            return RC_IO_ERROR;
        }
        if (short_of(size_at(header.n)))
            return RC_IO_ERROR;
        std::memcpy(header.name, data + NAME_AT, header.n);
        if (short_of(size_at(header.n) + SIZE_LEN))
            return RC_IO_ERROR;
        header.size = load_le32(data + size_at(header.n));
        if (has_tree_size(header.style)) {
            if (short_of(size_at(header.n) + 2 * SIZE_LEN))
                return RC_IO_ERROR;
            header.tree_size = load_le32(data + size_at(header.n) + SIZE_LEN);
        }
        return RC_OK;
    }();
    if (cut != nullptr)
        *cut = ended;
    if (ended)
        fail(why, rc, "",
             len == 0 ? std::string("damaged: the file is empty")
                      : "damaged: the file ends inside its header, after " + with_commas(len) + " bytes");
    else if (reason != nullptr)
        fail(why, rc, "", reason);
    return rc;
}

bool header_holds_size(const file_header& header, size_t header_len)
{
    return header.n >= 1 && header.n <= MAX_FNAME_LEN && header_len >= size_at(header.n) + SIZE_LEN;
}

} // namespace kelb
