// The sending queue of flow messages: bounded, and going on past a send that fails.

#include "OutgoingFlows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "OSLog.h"

namespace {

using namespace std::chrono_literals;

flowspur::NFESMessage sampleMessage(std::int64_t seq) {
    flowspur::NFESMessage m;
    m.seq_num = seq;
    return m;
}

TEST(OutgoingFlows, AFullQueueDropsTheOldestAndReportsTheCountOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool sending = false, release = false;
    std::vector<std::int64_t> sent;
    std::vector<std::uint64_t> reports;
    flowspur::OutgoingFlows outgoing(
        "test.outgoing", 3,
        [&](flowspur::NFESMessage m) {
            std::unique_lock lock(mutex);
            sending = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            sent.push_back(m.seq_num);
            changed.notify_all();
        },
        [&](std::uint64_t dropped) {
            std::lock_guard lock(mutex);
            reports.push_back(dropped);
            changed.notify_all();
        });
    outgoing.push(sampleMessage(0));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return sending; }));
    }
    // The sender is stuck on message 0: pushing never waits, and only the newest three
    // of the rest stay.
    for (int i = 1; i <= 6; ++i) outgoing.push(sampleMessage(i));
    std::unique_lock lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !reports.empty(); }));
    EXPECT_EQ(sent, (std::vector<std::int64_t>{0, 4, 5, 6}));
    EXPECT_EQ(reports, std::vector<std::uint64_t>{3});
}

// A send that throws (memory ran out) loses its message and is counted; the queue goes
// on with the next messages, and the first failure has a line of its own.
TEST(OutgoingFlows, ASendThatFailsIsCountedAndTheNextOnesGo) {
    oslog::LogCapture logs;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::int64_t> sent;
    std::vector<std::uint64_t> dropReports;
    flowspur::OutgoingFlows outgoing(
        "test.outgoing", 100,
        [&](flowspur::NFESMessage m) {
            std::unique_lock lock(mutex);
            // The first waits until all are queued, so that one report counts both failures.
            changed.wait(lock, [&] { return release; });
            if (m.seq_num == 1 || m.seq_num == 3) throw std::bad_alloc();
            sent.push_back(m.seq_num);
        },
        [&](std::uint64_t dropped) { dropReports.push_back(dropped); });
    for (int i = 0; i <= 4; ++i) outgoing.push(sampleMessage(i));
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    outgoing.flush();
    outgoing.push(sampleMessage(5));
    outgoing.flush();
    EXPECT_EQ(sent, (std::vector<std::int64_t>{0, 2, 4, 5}));
    EXPECT_TRUE(dropReports.empty()) << "none was dropped for the limit";
    auto lines = logs.messages("IPCConnection");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Failed to send a flow message, counted with those dropped: out of memory");
    EXPECT_EQ(lines[1], "Dropped 2 flow messages: sending them failed");
}

}  // namespace
