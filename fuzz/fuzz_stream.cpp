// Arbitrary bytes taken as a compressed file and expanded in pieces. The
// first two input bytes pick the sizes of the input and output pieces; the
// rest is the file. The streamed result must be the library's whole-buffer
// expansion (code and, on success, bytes), and the same for any cut into
// pieces, down to the bytes written before a failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/stream_expander.h"
#include "memory_util.h"
#include "result.h"
#include "stream_util.h"

using namespace kelb;
using kelb_fuzz::require;

namespace {

// A one-leaf tree needs no data bits, so a dozen bytes may claim 4 GiB; both
// paths are linear in the claim, and this cap keeps the fuzzer moving.
constexpr uint32_t COUNT_CAP = 256 * 1024;

size_t piece_size(uint8_t choice)
{
    static const size_t sizes[] = {1, 2, 3, 7, 64, 2048, 4097, SIZE_MAX};
    return choice < 8 ? sizes[choice] : choice;
}

struct outcome {
    int rc;
    std::string bytes;
    std::string name;
};

// Output room past what the header claims: enough to show that a call
// never writes beyond the claim, without a megabyte zeroed for every call
// (that had been half of this target's time).
constexpr size_t ROOM_PAST_CLAIM = 4097;

outcome stream(const uint8_t* data, size_t size, size_t in_piece, size_t out_piece, uint32_t claim)
{
    stream_expander s;
    const size_t room = size_t{claim} + ROOM_PAST_CLAIM;
    std::vector<char> buf(out_piece < room ? out_piece : room);
    const size_t cap = buf.size();
    outcome o{STREAM_MORE, {}, {}};
    size_t off = 0;
    while (off < size && o.rc == STREAM_MORE) {
        const size_t n = in_piece < size - off ? in_piece : size - off;
        size_t used = 0, made = 0;
        o.rc = s.feed(data + off, n, used, buf.data(), cap, made);
        require(used <= n && made <= cap, "a call takes and gives no more than it may");
        require(o.rc != STREAM_MORE || used == n || made == cap,
                "a call that asks for another made what progress it could");
        o.bytes.append(buf.data(), made);
        off += used;
    }
    while (o.rc == STREAM_MORE) {
        size_t made = 0;
        o.rc = s.finish(buf.data(), cap, made);
        require(o.rc != STREAM_MORE || made == cap, "finish asks again only with its room full");
        o.bytes.append(buf.data(), made);
    }
    require(o.rc >= RC_OK && o.rc <= RC_FAILED && o.rc != RC_BAD_ARGS, "a file's result code");
    require(s.done() == (o.rc == RC_OK), "done exactly on success");
    require(o.rc != RC_OK || o.bytes.size() == s.original_size(), "success gives the claimed size");
    o.name = s.stored_name();
    return o;
}

bool same_result(const outcome& a, const outcome& b)
{
    return a.rc == b.rc && (a.rc != RC_OK || a.bytes == b.bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t in_piece = piece_size(data[0]);
    const size_t out_piece = piece_size(data[1]);
    data += 2;
    size -= 2;

    uint32_t claim;
    {
        stream_expander probe;
        size_t used = 0, made = 0;
        (void)probe.feed(data, size, used, nullptr, 0, made);
        claim = probe.original_size();
        if (claim > COUNT_CAP)
            return 0;
    }

    const outcome cut = stream(data, size, in_piece, out_piece, claim);
    const outcome whole_piece = stream(data, size, SIZE_MAX, SIZE_MAX, claim);
    require(cut.rc == whole_piece.rc && cut.bytes == whole_piece.bytes,
            "the cut into pieces changes nothing, not even the bytes before a failure");

    std::vector<unsigned char> buffer;
    std::string stored;
    const int rc = kelb_fuzz::expand_memory(data, size, buffer, &stored, COUNT_CAP);
    const outcome whole{rc, std::string(buffer.begin(), buffer.end()), stored};
    require(same_result(cut, whole), "streamed and whole-buffer expansion give the same result");
    require(rc != RC_OK || cut.name == whole.name, "the stored name as the header holds it");
    return 0;
}
