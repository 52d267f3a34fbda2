#pragma once
// Memory for event items. Items are made one after the other, live long and go
// together (when the store is cleared), so they are cut in order from large mapped
// regions: making one costs a few instructions under a lock instead of a trip
// through the heap (whose growth in a worker thread's heap is one system call per
// step), and items that arrived together lie together for the filter passes. A
// region goes back to the system once the arena has moved on from it and the last
// block cut from it is freed. The regions are not advised for huge pages: where
// the kernel compacts memory for them on demand, a first touch can stall for
// seconds when memory is fragmented.
//
// Once half of a region is cut, the next one is mapped and its pages made present on
// a global queue, so that the thread making items (the one that delivers the events)
// does not take a page fault every few items; a small capture has none made ahead.
//
// Memory running out (under an address-space limit). The items of a large capture are
// most of what a process holds and would take the address space to its last page: the
// window could then not draw, the file source would fail beside the store, and the
// next file would find no room for a region. So no region is mapped that would leave
// less than spareRoom of the limit to the rest of the process; and one region more is
// held in reserve (mapped with the first, its pages untouched), made again before any
// other whenever it is missing. Once the owner has opened it (openReserve), the reserve
// serves the first region asked for that cannot be mapped.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "Dispatch.h"

namespace qm {

class EventArena {
public:
    static constexpr std::size_t regionSize = std::size_t(32) << 20;
    // Blocks are aligned to (and sized in) cache lines; larger ones are refused.
    static constexpr std::size_t blockAlignment = 64;
    static constexpr std::size_t maxBlock = regionSize / 64;
    // Of an address-space limit, what a new region must leave to the rest of the process:
    // the window, what the file source reads ahead, the start of the next file, and one
    // more heap of the C library's arenas (each reserves 64 MiB at once).
    static constexpr std::size_t spareRoom = std::size_t(64) << 20;

    EventArena();
    // Releases the arena's hold on its current region (blocks still in use keep it)
    // and the region made ready ahead.
    ~EventArena();
    EventArena(const EventArena&) = delete;
    EventArena& operator=(const EventArena&) = delete;

    // A block of at least bytes. Any thread. Throws std::bad_alloc when bytes is
    // above maxBlock or no region can be mapped (nor the reserve taken).
    void* allocate(std::size_t bytes);
    // Memory has run out, and what follows the failure begins (the next source, or
    // Delete Events): the next region that cannot be mapped is the reserve. Any thread;
    // undone by the next region that can be had otherwise.
    void openReserve() noexcept { reserveOpen_ = true; }
    // Frees a block of any arena, from any thread, also after its arena is gone.
    static void deallocate(void* block) noexcept;

private:
    struct Ahead;
    // Has the next region made ready on a global queue unless one is, or is on its way.
    void prepareNext() noexcept;
    // Under mutex_: the region to cut from next (see allocate).
    std::byte* nextRegion();

    std::mutex mutex_;
    std::byte* region_ = nullptr;  // where blocks are cut from now
    std::size_t used_ = 0;         // bytes of region_ handed out, its header included
    bool nextAsked_ = false;       // the region after region_ is made ready ahead
    std::byte* reserve_ = nullptr;  // held back for what follows a failure
    std::atomic<bool> reserveOpen_{false};
    std::shared_ptr<Ahead> ahead_;  // shared with the work that makes it ready
};

// A standard allocator over an arena, for std::allocate_shared.
template <class T>
struct ArenaAllocator {
    static_assert(alignof(T) <= EventArena::blockAlignment);
    using value_type = T;

    EventArena* arena;

    explicit ArenaAllocator(EventArena& a) noexcept : arena(&a) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { EventArena::deallocate(p); }

    template <class U>
    friend bool operator==(const ArenaAllocator& a, const ArenaAllocator<U>& b) noexcept {
        return a.arena == b.arena;
    }
};

// The work of releaseLater, of every caller: what the end of the process waits for.
const dispatch::DispatchGroup& releaseWork();

// Lets go of value (items, or lists and maps of them) on a global queue: freeing the
// items of a large capture takes the better part of a second. Where no work can be
// queued (memory has run out), it goes here.
template <class T>
void releaseLater(T value) noexcept {
    try {
        releaseWork().async(dispatch::DispatchQueue::global(dispatch::QoS::utility),
                            [held = std::move(value)]() mutable { T gone = std::move(held); });
    } catch (...) {
    }
}

// Blocks until every value handed to releaseLater so far has gone. For the end of the
// process, after the windows and their sources: freeing runs on no longer while the
// statics' destructors run.
void waitForReleases();

}  // namespace qm
