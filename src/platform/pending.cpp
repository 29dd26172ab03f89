// The registry of unfinished outputs and the undoing of what one changed.
#if defined(_WIN32)
#define _CRT_RAND_S // rand_s, from the system's random source
#endif
#include "platform/pending.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <stdlib.h>
#define KELB_ARC4RANDOM 1
#endif

namespace kelb {

namespace {

enum : int { RECORD_FREE = 0, RECORD_CLAIMED = 1, RECORD_ACTIVE = 2 };

std::atomic<pending_output*> first_record{nullptr};

// A record free for use: a released one, or a new one put at the head of
// the list. Records are never taken out of the list, so a reader never
// meets a record that goes away.
pending_output* claim_record() noexcept
{
    for (pending_output* p = first_record.load(std::memory_order_acquire); p != nullptr; p = p->next) {
        int expected = RECORD_FREE;
        if (p->state.compare_exchange_strong(expected, RECORD_CLAIMED, std::memory_order_acq_rel))
            return p;
    }
    auto* p = new (std::nothrow) pending_output;
    if (p == nullptr)
        return nullptr;
    p->state.store(RECORD_CLAIMED, std::memory_order_relaxed);
    pending_output* head = first_record.load(std::memory_order_relaxed);
    do
        p->next = head;
    while (!first_record.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
    return p;
}

bool is(int folder, const char* name, const entry_id& id) noexcept
{
    entry_id now;
    return name != nullptr && entry_identity(folder, name, now) && same_entry(now, id);
}

} // namespace

bool pending_name::publish(const std::string& name) noexcept
{
    withdraw();
    if (name.size() >= PENDING_NAME)
        return false;
    std::memcpy(text, name.c_str(), name.size() + 1);
    set.store(true, std::memory_order_release);
    return true;
}

pending_output* register_output(int folder, const entry_id& fresh, const std::string& leaf) noexcept
{
    pending_output* p = claim_record();
    if (p == nullptr)
        return nullptr;
    p->folder = folder;
    p->fresh = fresh;
    p->old = entry_id{};
    p->old_state.store(OLD_UNKNOWN, std::memory_order_relaxed);
    p->temp.withdraw();
    p->hold.withdraw();
    if (!p->leaf.publish(leaf)) {
        p->state.store(RECORD_FREE, std::memory_order_release);
        return nullptr;
    }
    p->state.store(RECORD_ACTIVE, std::memory_order_release);
    return p;
}

void release_output(pending_output* record) noexcept
{
    if (record != nullptr)
        record->state.store(RECORD_FREE, std::memory_order_release);
}

void undo_output(const pending_output& p) noexcept
{
    const int old_state = p.old_state.load(std::memory_order_acquire);
    const char* leaf = p.leaf.get();
    const char* temp = p.temp.get();
    const char* hold = old_state == OLD_HELD || old_state == OLD_MOVED ? p.hold.get() : nullptr;
    if (leaf == nullptr)
        return;
    const bool known_old = hold != nullptr;
    const bool placed = is(p.folder, leaf, p.fresh);
    const bool held = known_old && is(p.folder, hold, p.old);
    if (placed) {
        // The output took the name: the old entry takes it back, or, where
        // there was none, the name goes again. An old entry no longer held
        // has reached its backup name: the job is done, and stays done.
        if (held)
            (void)move_entry(p.folder, hold, leaf, move_how::replace);
        else if (old_state == OLD_NONE)
            (void)remove_entry(p.folder, leaf);
    } else if (held) {
        if (old_state == OLD_MOVED)
            (void)move_entry(p.folder, hold, leaf, move_how::no_replace);
        else
            (void)remove_entry(p.folder, hold);
    }
    // The temporary name, once it has one, holds the output or, after the
    // two traded names, a second name of the old entry.
    if (temp != nullptr && (is(p.folder, temp, p.fresh) || (known_old && is(p.folder, temp, p.old))))
        (void)remove_entry(p.folder, temp);
}

void undo_every_output() noexcept
{
    for (pending_output* p = first_record.load(std::memory_order_acquire); p != nullptr; p = p->next)
        if (p->state.load(std::memory_order_acquire) == RECORD_ACTIVE)
            undo_output(*p);
}

std::string random_temp_name()
{
    uint64_t bits = 0;
    bool random = false;
#if defined(__linux__)
    random = getrandom(&bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits);
#elif defined(_WIN32)
    unsigned int a = 0;
    unsigned int b = 0;
    random = rand_s(&a) == 0 && rand_s(&b) == 0;
    bits = (uint64_t{a} << 32) | b;
#elif defined(KELB_ARC4RANDOM)
    arc4random_buf(&bits, sizeof bits);
    random = true;
#endif
    if (!random) {
        // Without the system's random source the name is only unique: the
        // exclusive creation still refuses a name planted beforehand.
        static std::atomic<uint64_t> counter{0};
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(&bits);
        bits ^= bits >> 31;
        bits *= 0xBF58476D1CE4E5B9ull;
        bits ^= bits >> 29;
    }
    char text[32];
    std::snprintf(text, sizeof text, ".kelb-%016llx.tmp", static_cast<unsigned long long>(bits));
    return text;
}

} // namespace kelb
