// The arena of the items under an address-space limit: it stops taking regions while
// the rest of the process keeps room, and the region it holds back serves what follows
// the failure once its owner opens it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "AddressLimit.h"
#include "EventArena.h"

using qm::EventArena;

namespace {

constexpr std::size_t block = EventArena::maxBlock;
constexpr std::size_t blocksPerRegion = EventArena::regionSize / block - 1;  // the region's header takes a line

// In a child: regions are taken under a limit with room for a few, until the arena
// fails; then the process can still allocate, and the reserve, once opened, gives a
// region's worth of blocks, after which the arena fails again.
[[noreturn]] void fillUnderAddressLimit() {
    // One arena of the C library for every thread, as the application caps them under a
    // limit: a worker's first heap, made after the limit, would take the room measured here.
    mallopt(M_ARENA_MAX, 1);
    std::size_t underLimit = 0, fromReserve = 0;
    bool roomLeft = false;
    {
        EventArena arena;
        std::vector<void*> blocks;
        blocks.reserve(64 * blocksPerRegion);
        auto fill = [&] {
            std::size_t made = 0;
            try {
                for (;; ++made) blocks.push_back(arena.allocate(block));
            } catch (const std::bad_alloc&) {
            }
            return made;
        };
        // Before the limit: the first region, the reserve and a region made ahead.
        for (std::size_t i = 0; i < 2 * blocksPerRegion; ++i) blocks.push_back(arena.allocate(block));
        if (!addresslimit::limitTo(4 * EventArena::regionSize + EventArena::spareRoom)) std::_Exit(2);
        underLimit = fill();
        void* other = std::malloc(EventArena::spareRoom / 2);
        roomLeft = other != nullptr;
        std::free(other);
        arena.openReserve();
        fromReserve = fill();
        for (void* b : blocks) EventArena::deallocate(b);
    }
    const bool ok = underLimit >= blocksPerRegion && roomLeft && fromReserve >= blocksPerRegion;
    std::fprintf(stderr, "%zu blocks under the limit, room left: %d, %zu blocks from the reserve: %s\n", underLimit,
                 int(roomLeft), fromReserve, ok ? "as expected" : "NOT as expected");
    std::exit(ok ? 0 : 1);
}

TEST(EventArena, UnderAnAddressLimitItLeavesRoomAndHoldsARegionBackForWhatFollowsAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves its memory at start, so an address limit set later is never reached";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fillUnderAddressLimit(), testing::ExitedWithCode(0), "as expected");
}

}  // namespace
