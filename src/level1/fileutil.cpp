// File helpers of the program layer.
#include "fileutil.h"

#include <sys/types.h>

namespace kelb {

int64_t file_size(FILE* stream)
{
    // ftello/fseeko: lengths are 64-bit inside the program, whatever the
    // format later allows.
    off_t here = ftello(stream);
    if (here < 0)
        return -1;
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(stream);
    if (end < 0)
        return -1;
    if (fseeko(stream, here, SEEK_SET) != 0)
        return -1;
    return static_cast<int64_t>(end);
}

} // namespace kelb
