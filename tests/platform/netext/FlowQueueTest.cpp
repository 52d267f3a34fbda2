/*
 * Tests a packet queue that takes flows from an nftables table. The first test checks header
 * parsing into QueuedPacket on hand-built IPv4 and IPv6 bytes. The others run in a private network
 * namespace: each installs the flow table, starts a FlowQueue whose callback describes a packet
 * and may return a Deliver to run later, sends loopback traffic, then stops the queue and removes
 * the table. The callbacks and their Delivers share a mutex and condition variable with the test
 * thread, which waits on them with long limits that only guard against hangs.
 */
#include "FlowQueue.h"

#include <gtest/gtest.h>

#include "LoopbackNetwork.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FailingAllocation.h"
#include "OSLog.h"

#include "Nft.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

// Builds an IPv4 header of 20 + options bytes with the header length in 4-byte words in the low
// nibble, followed by four port bytes (0x3039 = 12345, 0x0050 = 80); e.g. options = 8 gives 28
// bytes and a first byte of 0x47.
Bytes ipv4(std::uint8_t protocol, std::uint16_t fragment = 0, std::size_t options = 0) {
    Bytes p(20 + options, '\0');
    p[0] = char(0x40 | ((20 + options) / 4));
    // Bytes 6-7 hold the flags and fragment offset; 0x0010 is an offset of 16, which marks a later
    // fragment.
    p[6] = char(fragment >> 8);
    p[7] = char(fragment & 0xFF);
    p[9] = char(protocol);
    const char src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
    p.replace(12, 4, src, 4);
    p.replace(16, 4, dst, 4);
    return p + Bytes("\x30\x39\x00\x50", 4);  // ports 12345 -> 80
}

// Builds a 40-byte IPv6 header with version 6 and the given next header, then any extension
// headers, then ports 0x0035 = 53 and 0x04D2 = 1234; the payload length stays zero.
Bytes ipv6(std::uint8_t next, Bytes extensions = {}) {
    Bytes p(40, '\0');
    p[0] = 0x60;
    p[6] = char(next);
    p[23] = 1;  // ::1
    p[39] = 2;  // ::2
    return p + extensions + Bytes("\x00\x35\x04\xD2", 4);  // ports 53 -> 1234
}

TEST(FlowQueue, PacketHeaders) {
    // An extension header whose next header is 0x11 (UDP) and whose length byte 0 means 8 bytes;
    // ipv6(0, ...) marks it as hop-by-hop, so the parser must skip it to reach the ports.
    Bytes hopByHop("\x11\x00\0\0\0\0\0\0", 8);  // next: UDP, 8 bytes
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<netext::QueuedPacket> expected;
    };
    // The last three cases fail for different reasons: 19 bytes is below the 20-byte minimum, a
    // first byte of 0x4F claims 15 words (60 bytes) of header where only 31 bytes exist, and 0x50
    // is version 5.
    const Case cases[] = {
        {"IPv4 TCP", ipv4(IPPROTO_TCP), netext::QueuedPacket{true, AF_INET, IPPROTO_TCP, "10.0.0.1", "10.0.0.2", 12345, 80}},
        {"IPv4 with options", ipv4(IPPROTO_UDP, 0, 8),
         netext::QueuedPacket{true, AF_INET, IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 12345, 80}},
        {"a later IPv4 fragment has no ports", ipv4(IPPROTO_UDP, 0x0010),
         netext::QueuedPacket{true, AF_INET, IPPROTO_UDP, "10.0.0.1", "10.0.0.2", 0, 0}},
        {"ICMP has no ports", ipv4(IPPROTO_ICMP), netext::QueuedPacket{true, AF_INET, IPPROTO_ICMP, "10.0.0.1", "10.0.0.2", 0, 0}},
        {"IPv6 UDP after a hop-by-hop header", ipv6(0, hopByHop),
         netext::QueuedPacket{true, AF_INET6, IPPROTO_UDP, "::1", "::2", 53, 1234}},
        {"IPv6 TCP", ipv6(IPPROTO_TCP), netext::QueuedPacket{true, AF_INET6, IPPROTO_TCP, "::1", "::2", 53, 1234}},
        {"cut short", ipv4(IPPROTO_TCP).substr(0, 19), std::nullopt},
        {"header length past the end", Bytes("\x4F") + Bytes(30, '\0'), std::nullopt},
        {"another version", Bytes("\x50") + Bytes(40, '\0'), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = netext::parsePacket(c.packet, true);
        // ASSERT ends the test on a mismatch, so the dereferences below only happen when both
        // results are present; the outbound flag is not compared.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->family, c.expected->family) << c.what;
        EXPECT_EQ(got->protocol, c.expected->protocol) << c.what;
        EXPECT_EQ(got->sourceAddress, c.expected->sourceAddress) << c.what;
        EXPECT_EQ(got->destinationAddress, c.expected->destinationAddress) << c.what;
        EXPECT_EQ(got->sourcePort, c.expected->sourcePort) << c.what;
        EXPECT_EQ(got->destinationPort, c.expected->destinationPort) << c.what;
    }
}

// In a private network namespace: the table holds new connections for the queue, and
// lets them pass when nobody listens on it.
TEST(FlowQueue, TableQueuesNewConnectionsAndBypassesWithoutAListener) {
    // Each test unshares into a fresh network namespace so its table and traffic never reach the
    // host's; without the privilege to do so it is skipped.
    if (::unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "this machine allows no private network namespace (unshare: " << std::strerror(errno) << ")";
    }
    ASSERT_TRUE(looptest::loopbackUp());
    // These calls return false on success, so the first shows that removing a missing table
    // succeeds.
    ASSERT_FALSE(netext::removeFlowTable()) << "removing an absent table is no error";
    ASSERT_FALSE(netext::installFlowTable());
    ASSERT_FALSE(netext::installFlowTable()) << "installing replaces";
    // A listing that succeeds proves the table exists; after removal the same listing must fail.
    EXPECT_FALSE(netext::runNft("list table " + std::string(netext::kNftTable) + "\n"));

    // Binding to port 0 lets the kernel choose a port, read back with localPort.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = looptest::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    sockaddr_in to = looptest::loopback(looptest::localPort(listener));
    // Returns the client's local port, or 0 when connect fails, closing the socket either way.
    auto connectOnce = [&] {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        std::uint16_t port = looptest::localPort(c);
        ::close(c);
        return ok ? port : 0;
    };
    // With no queue started, the connection must still succeed, so the table lets packets through.
    EXPECT_NE(connectOnce(), 0) << "no listener on the queue: bypassed";

    std::atomic<int> seen{0};
    std::atomic<std::uint16_t> lastPort{0};
    netext::FlowQueue queue;
    // The callback runs on the queue's threads, hence the atomics; an empty Deliver means nothing
    // is run after the description.
    ASSERT_FALSE(queue.start([&](const netext::QueuedPacket& p) -> netext::FlowQueue::Deliver {
        if (p.outbound && p.protocol == IPPROTO_TCP) lastPort = p.sourcePort;
        ++seen;
        return {};
    }));
    netext::FlowQueue second;
    // A second start on the same queue must fail, returning true.
    EXPECT_TRUE(second.start([](const netext::QueuedPacket&) { return netext::FlowQueue::Deliver{}; }))
        << "one listener per queue";
    std::uint16_t port = connectOnce();
    EXPECT_NE(port, 0);
    // Exactly one call for the connection; lastPort then ties that call to the client's own port.
    EXPECT_EQ(seen.load(), 1) << "one packet per loopback connection: the inbound copy is not queued";
    EXPECT_EQ(lastPort.load(), port);
    // After stop the connection still succeeds and the callback is not called again.
    queue.stop();
    EXPECT_NE(connectOnce(), 0);
    EXPECT_EQ(seen.load(), 1);
    EXPECT_FALSE(netext::removeFlowTable());
    EXPECT_TRUE(netext::runNft("list table " + std::string(netext::kNftTable) + "\n"));
    ::close(listener);
}

// Packets are described on several threads at once, and their Delivers still run in the
// order the packets came: whichever description begins first waits until the other has
// begun, and a Deliver waits for those of the packets before it.
TEST(FlowQueue, DescriptionsRunAtOnceAndDeliversInArrivalOrder) {
    if (::unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "this machine allows no private network namespace (unshare: " << std::strerror(errno) << ")";
    }
    ASSERT_TRUE(looptest::loopbackUp());
    ASSERT_FALSE(netext::installFlowTable());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint16_t> begun, delivered;
    bool overlapped = false;
    netext::FlowQueue queue;
    // The first UDP description blocks until a second has begun, so overlapped becomes true only
    // if two descriptions run at the same time.
    ASSERT_FALSE(queue.start([&](const netext::QueuedPacket& p) -> netext::FlowQueue::Deliver {
        if (p.protocol != IPPROTO_UDP) return {};
        std::unique_lock lock(mutex);
        begun.push_back(p.sourcePort);
        changed.notify_all();
        // The limit only keeps a broken build from hanging.
        if (begun.size() == 1) overlapped = changed.wait_for(lock, 60s, [&] { return begun.size() == 2; });
        // The Deliver captures the port by value and the shared state by reference; it records
        // arrival at delivery.
        return [&, port = p.sourcePort] {
            std::lock_guard deliverLock(mutex);
            delivered.push_back(port);
            changed.notify_all();
        };
    }));
    std::vector<std::uint16_t> sent;
    // Two datagrams from separate sockets carry distinct source ports; nothing needs to listen on
    // port 9 for sendto to succeed.
    for (int i = 0; i < 2; ++i) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = looptest::loopback(9);
        ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        sent.push_back(looptest::localPort(s));
        ::close(s);
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return delivered.size() == 2; });
        EXPECT_TRUE(overlapped) << "the second description began while the first was under way";
        // The describing threads may begin in either order; the Delivers keep the packets'.
        EXPECT_TRUE(std::is_permutation(begun.begin(), begun.end(), sent.begin(), sent.end()));
        // Whatever order the descriptions began in, the Delivers must match the order the packets
        // were sent.
        EXPECT_EQ(delivered, sent);
    }
    queue.stop();
    EXPECT_FALSE(netext::removeFlowTable());
}

// A callback that never returns holds no connection longer than the bound, neither its
// own packet's nor those queued behind it.
TEST(FlowQueue, PacketsGoOnAfterTheBoundWhenTheirDescriptionStalls) {
    if (::unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "this machine allows no private network namespace (unshare: " << std::strerror(errno) << ")";
    }
    ASSERT_TRUE(looptest::loopbackUp());
    ASSERT_FALSE(netext::installFlowTable());
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = looptest::loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    sockaddr_in to = looptest::loopback(looptest::localPort(listener));

    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool release = false;
    oslog::LogCapture logs;
    netext::FlowQueue queue;
    // The callback blocks every description until release; the last argument bounds how long a
    // packet waits for its description, here 200 ms.
    ASSERT_FALSE(queue.start(
        [&](const netext::QueuedPacket&) {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            return netext::FlowQueue::Deliver{};
        },
        netext::kFlowQueueNumber, 200ms));
    // Without the bound these would wait for TCP to give up (minutes); the socket's own
    // limit only keeps a broken build from hanging.
    for (int i = 0; i < 3; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_SNDTIMEO also limits a blocking connect, so a stuck handshake fails after 60 s
        // instead of hanging.
        timeval limit{60, 0};
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i << ": " << std::strerror(errno);
        ::close(c);
    }
    {
        std::unique_lock lock(mutex);
        // The first description must still be blocked here, since release is only set below.
        EXPECT_GE(entered, 1) << "the first description is still under way";
        release = true;
        changed.notify_all();
    }
    queue.stop();
    // Counted in a line at the first, the rest when the queue stops (beside the count of
    // descriptions that the stop cut short, if any).
    auto lines = logs.messages("FlowQueue");
    // Lines about descriptions cut short by stop depend on timing, so they are dropped before
    // counting.
    std::erase_if(lines, [](const std::string& l) { return l.find("as the queue stopped") != std::string::npos; });
    ASSERT_EQ(lines.size(), 2u);
    // The first packet that waited past the bound gets its own line with the exact count of 1; the
    // rest are summed into a line at stop.
    EXPECT_EQ(lines[0], "1 packets went on after waiting 200 ms for their flow to be described");
    EXPECT_NE(lines[1].find(" packets went on after waiting 200 ms"), std::string::npos) << lines[1];
    EXPECT_FALSE(netext::removeFlowTable());
    ::close(listener);
}

// The number in the queue's line on flows that went on undescribed, before text.
std::uint64_t undescribedCount(const std::vector<std::string>& lines, const std::string& text) {
    // Sums, over every line about undescribed flows that contains text, the number just before
    // text; e.g. in "... flows went on undescribed: 2 whose A, 8 whose description failed" the
    // number between the last ", " and the text is 8.
    std::uint64_t n = 0;
    for (const std::string& line : lines) {
        auto at = line.find(text);
        if (line.find(" flows went on undescribed: ") == std::string::npos || at == std::string::npos) continue;
        auto start = line.rfind(", ", at);
        n += std::stoull(line.substr(start + 2, at - start - 2));
    }
    return n;
}

// What fails on the queue's threads (a description or a Deliver that throws, memory that
// runs out while the reader keeps a packet) lets the flows it hits go on undescribed,
// counted; the threads go on and the process lives.
TEST(FlowQueue, FailuresOnItsThreadsLetThePacketGoAndTheQueueGoesOn) {
    if (::unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "this machine allows no private network namespace (unshare: " << std::strerror(errno) << ")";
    }
    ASSERT_TRUE(looptest::loopbackUp());
    ASSERT_FALSE(netext::installFlowTable());
    enum class Fails { describe, deliver, keeping };
    struct Case {
        const char* what;
        Fails fails;
    };
    const Case cases[] = {
        {"a description throws", Fails::describe},
        {"a Deliver throws", Fails::deliver},
        {"memory runs out on every thread while packets come", Fails::keeping},
    };
    // Flows to port 9 fail; one to port 10 after them must be handed on.
    constexpr std::uint16_t kFailing = 9, kAfter = 10;
    // Returns the sender's local port, or 0 if the datagram was not sent.
    auto send = [](std::uint16_t port) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = looptest::loopback(port);
        bool ok = ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
        std::uint16_t local = looptest::localPort(s);
        ::close(s);
        return ok ? local : std::uint16_t(0);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::uint16_t> delivered;
        oslog::LogCapture logs;
        netext::FlowQueue queue;
        ASSERT_FALSE(queue.start([&](const netext::QueuedPacket& p) -> netext::FlowQueue::Deliver {
            if (p.protocol != IPPROTO_UDP) return {};
            // Only flows to kFailing fail; the describe case throws from the description itself,
            // while the deliver case returns a Deliver that throws later.
            const bool fail = p.destinationPort == kFailing;
            if (fail && c.fails == Fails::describe) throw std::bad_alloc();
            return [&, fail, port = p.sourcePort] {
                if (fail && c.fails == Fails::deliver) throw std::runtime_error("no room");
                std::lock_guard lock(mutex);
                delivered.push_back(port);
                changed.notify_all();
            };
        }));
        {
            // Meanwhile every allocation of the threads' items and descriptions fails.
            std::optional<failalloc::FromSize> noRoom;
            // Only the keeping case emplaces the guard, and it ends with this block, so
            // allocations fail only during these eight sends and the wait below.
            if (c.fails == Fails::keeping) noRoom.emplace(64);
            for (int i = 0; i < 8; ++i) EXPECT_NE(send(kFailing), 0);
            // Until the reader has taken them (the limit is a hang guard).
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!netext::allAnswered(8) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        }
        // Sent after allocation works again; its Deliver running proves the threads survived the
        // failures.
        std::uint16_t after = send(kAfter);
        ASSERT_NE(after, 0);
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 60s, [&] {
                return std::find(delivered.begin(), delivered.end(), after) != delivered.end();
            })) << "the flow after the failures was not handed on: the threads did not go on";
        }
        queue.stop();
        auto lines = logs.messages("FlowQueue");
        const std::uint64_t failed = undescribedCount(lines, " whose description failed");
        // When allocation fails, not every one of the eight is sure to be hit, so only a positive
        // count is required; thrown failures must count all eight.
        if (c.fails == Fails::keeping) {
            EXPECT_GT(failed, 0u) << ::testing::PrintToString(lines);
        } else {
            EXPECT_EQ(failed, 8u) << ::testing::PrintToString(lines);
            // rfind at position 0 is a prefix test: exactly one line starts with this text.
            auto own = [](const std::string& l) { return l.rfind("the flow queue's work failed: ", 0) == 0; };
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(), own), 1)
                << "the first failure has a line of its own, the others are counted";
        }
    }
    // The table is removed once, after every case has shared it.
    EXPECT_FALSE(netext::removeFlowTable());
}

}  // namespace
