// The registry of unfinished outputs.
#include "platform/pending.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#define KELB_PROCESS_ID() static_cast<long>(_getpid())
#else
#include <unistd.h>
#define KELB_PROCESS_ID() static_cast<long>(getpid())
#endif

namespace kelb {

pending_output pending[SLOT_COUNT];

namespace {

bool copy_name(char (&dst)[SLOT_NAME], const std::string& src)
{
    if (src.size() >= SLOT_NAME)
        return false;
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

} // namespace

int register_output(int folder, const std::string& temp, const std::string& leaf)
{
    for (int i = 0; i < SLOT_COUNT; ++i) {
        int expected = SLOT_FREE;
        if (!pending[i].state.compare_exchange_strong(expected, SLOT_FILLING))
            continue;
        pending[i].folder = folder;
        pending[i].backup[0] = '\0';
        if (!copy_name(pending[i].temp, temp) || !copy_name(pending[i].leaf, leaf)) {
            pending[i].state.store(SLOT_FREE);
            return -1;
        }
        pending[i].state.store(SLOT_WRITING);
        return i;
    }
    return -1;
}

void release_output(int slot)
{
    if (slot >= 0)
        pending[slot].state.store(SLOT_FREE);
}

bool mark_placing(int slot, const std::string& backup)
{
    if (slot < 0)
        return true;
    if (!copy_name(pending[slot].backup, backup))
        return false;
    pending[slot].state.store(SLOT_PLACING);
    return true;
}

void mark_writing(int slot)
{
    if (slot >= 0)
        pending[slot].state.store(SLOT_WRITING);
}

std::string temp_name_for(unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    const unsigned n = counter.fetch_add(1);
    char text[64];
    std::snprintf(text, sizeof text, ".kelb-%ld-%u-%u.tmp", KELB_PROCESS_ID(), n, attempt);
    return text;
}

} // namespace kelb
