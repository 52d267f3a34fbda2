#include "FlowQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "OSLog.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace netext {

struct FlowQueue::State {
    using Clock = std::chrono::steady_clock;
    enum class Stage : std::uint8_t { waiting, describing, ready, done };
    struct Item {
        std::uint32_t id;
        Clock::time_point since;
        QueuedPacket packet;
        Deliver deliver;
        Stage stage = Stage::waiting;
        bool answered = false;
    };
    // Flows that went on undescribed since the last report, by why.
    struct Undescribed {
        std::uint64_t crowded = 0, unread = 0, unreadable = 0, failed = 0, abandoned = 0;
        std::uint64_t total() const { return crowded + unread + unreadable + failed + abandoned; }
    };
    // What is due to be written, taken under the mutex and written without it.
    struct Report {
        std::uint64_t late = 0;
        Undescribed undescribed;
        std::exception_ptr failure;  // the first failure, for its own line
        bool any() const { return late != 0 || undescribed.total() != 0 || failure; }
    };

    nfq_handle* handle = nullptr;
    nfq_q_handle* queue = nullptr;
    std::uint16_t queueNumber = 0;
    Describe describe;
    Clock::duration bound{};
    oslog::Logger log{"com.quillmark.netext", "FlowQueue"};
    std::vector<char> buffer = std::vector<char>(1 << 16);  // the reader's, for one message
    // The kernel's answer to the message that closed the queue to new packets: an error
    // number (0: done), nothing while none has come. Reader thread only.
    std::optional<int> closeAnswer;

    std::mutex mutex;
    std::condition_variable work;
    // Packets by arrival number, from `front` on: [front, nextToDeliver) are done,
    // [nextToTake, end()) wait for a describing thread. A deque keeps references to its
    // items while items are added at the back and done ones leave at the front.
    std::deque<Item> items;
    std::uint64_t front = 0, nextToDeliver = 0, nextToTake = 0;
    std::uint64_t nextToCheck = 0;  // the first whose bound may not have passed
    bool delivering = false;        // a describing thread runs the Delivers
    bool stopping = false;
    std::uint32_t lastId = 0;  // the kernel's number of the latest packet read (or counted unread)
    // Since packets came (or the kernel said with ENOBUFS that it could not hand some
    // over), the kernel may have numbered packets that never came: its own count is read
    // once the socket is empty, no sooner than nextCheck, and the numbers up to it that
    // have not come by then are counted.
    bool checkKernel = false;
    Clock::time_point nextCheck{};
    // Since the last report: packets let go by the bound, and flows never described
    // because too many waited, because the kernel let them through unread, because
    // their headers could not be read, because describing them failed, or because the
    // queue stopped first.
    std::uint64_t late = 0;
    Undescribed undescribed;
    Clock::time_point lastReport{};
    std::exception_ptr failure;  // the first failure, until its line is written
    bool failureSeen = false;    // a failure has had its line (or waits for it)

    std::uint64_t end() const { return front + items.size(); }
    Item& at(std::uint64_t n) { return items[std::size_t(n - front)]; }

    // mutex held: the kernel has numbered the packets up to sequence, and those that have
    // not come by now never will (read with the socket's buffer emptied after it).
    void countUnreadUpTo(std::uint32_t sequence) {
        if (std::uint32_t gap = sequence - lastId; gap < (1u << 31)) {
            undescribed.unread += gap;
            lastId = sequence;
        }
    }

    // mutex held: gives the packet its verdict unless it has one already.
    void answer(Item& item) {
        if (std::exchange(item.answered, true)) return;
        nfq_set_verdict(queue, item.id, NF_ACCEPT, 0, nullptr);
    }

    // mutex held: the first failure on the queue's threads is kept for a line of its own.
    void noteFailure(std::exception_ptr error) noexcept {
        if (!std::exchange(failureSeen, true)) failure = std::move(error);
    }
    // mutex held: a flow went on undescribed because its description failed with error.
    void failed(std::exception_ptr error) noexcept {
        ++undescribed.failed;
        noteFailure(std::move(error));
    }

    // Reader thread: a new packet, whose headers parse() reads; it waits for its
    // description, or goes on at once when it cannot (unreadable, the queue stopping,
    // or no memory to keep it).
    template <class Parse>
    void arrived(std::uint32_t id, Parse parse) noexcept {
        std::lock_guard lock(mutex);
        // The kernel numbers the packets it queues one by one; a number that never came
        // is a packet whose message did not fit the socket's buffer, which the kernel
        // then let through (fail-open).
        if (std::uint32_t gap = id - lastId - 1; gap < (1u << 31)) {
            undescribed.unread += gap;
            lastId = id;
        } else if (undescribed.unread != 0) {
            --undescribed.unread;  // counted unread by the kernel's count, and came after all
        }
        // Later packets may not come through: the kernel's count tells, once this
        // packet's successors have been read.
        checkKernel = true;
        auto pass = [&](std::uint64_t& why) {
            nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
            ++why;
        };
        if (stopping) return pass(undescribed.abandoned);
        try {
            std::optional<QueuedPacket> packet = parse();
            if (!packet) return pass(undescribed.unreadable);
            if (end() - nextToTake >= kMaxWaiting) {
                Item& oldest = at(nextToTake++);
                oldest.stage = Stage::done;
                answer(oldest);
                ++undescribed.crowded;
            }
            items.push_back(Item{id, Clock::now(), std::move(*packet), {}});
        } catch (...) {
            nfq_set_verdict(queue, id, NF_ACCEPT, 0, nullptr);
            failed(std::current_exception());
            return;
        }
        work.notify_one();
    }

    // mutex held (lock): runs the Delivers that are next in arrival order, unless another
    // thread does; accepts each packet as its Deliver returns (or fails).
    void deliverReady(std::unique_lock<std::mutex>& lock) {
        if (delivering) return;
        delivering = true;
        while (!stopping && nextToDeliver < end()) {
            Item& item = at(nextToDeliver);
            if (item.stage == Stage::waiting || item.stage == Stage::describing) break;
            if (item.stage == Stage::ready) {
                Deliver deliver = std::move(item.deliver);
                item.stage = Stage::done;
                lock.unlock();
                std::exception_ptr error;
                try {
                    if (deliver) deliver();
                } catch (...) {
                    error = std::current_exception();
                }
                lock.lock();
                if (error) failed(std::move(error));
                if (stopping) break;  // every packet was let go
                answer(item);
            }
            ++nextToDeliver;
        }
        while (front < nextToDeliver) {
            items.pop_front();
            ++front;
        }
        delivering = false;
    }

    static constexpr auto kReportInterval = std::chrono::seconds(10);
    // The line on flows that went on undescribed, for the log and printf alike.
    static constexpr const char* kUndescribedLine =
        "%ld flows went on undescribed: %ld while more than %ld waited, %ld let through by the kernel unread (the "
        "queue's socket buffer was full), %ld unreadable, %ld whose description failed, %ld as the queue stopped";
    bool unreported() const { return late != 0 || undescribed.total() != 0 || failure; }

    // mutex held: takes what is to be reported now (the counts, when any, and the
    // first failure); a report at most every kReportInterval, or at once when final.
    Report takeReport(Clock::time_point now, bool final) {
        Report r;
        r.failure = std::exchange(failure, nullptr);
        if (!final && now - lastReport < kReportInterval) return r;
        r.late = std::exchange(late, 0);
        r.undescribed = std::exchange(undescribed, {});
        if (r.late != 0 || r.undescribed.total() != 0) lastReport = now;
        return r;
    }

    // Without the mutex: writes the lines of a report; returns what could not be written
    // (memory ran out), to be given back. Nothing leaves it.
    Report write(Report r) noexcept {
        if (r.failure) {
            try {
                std::string what;
                try {
                    std::rethrow_exception(r.failure);
                } catch (...) {
                    what = dispatch::exceptionText();
                }
                log.fault("the flow queue's work failed: %{public}s; the flows it hits go on undescribed and are "
                          "counted",
                          what);
                r.failure = nullptr;
            } catch (...) {
            }
        }
        if (r.late != 0) {
            try {
                log.error("%ld packets went on after waiting %ld ms for their flow to be described",
                          std::int64_t(r.late),
                          std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()));
                r.late = 0;
            } catch (...) {
            }
        }
        if (const Undescribed& u = r.undescribed; u.total() != 0) {
            try {
                log.error(kUndescribedLine, std::int64_t(u.total()), std::int64_t(u.crowded),
                          std::int64_t(kMaxWaiting), std::int64_t(u.unread), std::int64_t(u.unreadable),
                          std::int64_t(u.failed), std::int64_t(u.abandoned));
                r.undescribed = {};
            } catch (...) {
            }
        }
        return r;
    }

    // mutex held: takes back what a report could not write, for the next one, at the
    // next interval.
    void giveBack(const Report& r, Clock::time_point now) {
        lastReport = now;
        late += r.late;
        undescribed.crowded += r.undescribed.crowded;
        undescribed.unread += r.undescribed.unread;
        undescribed.unreadable += r.undescribed.unreadable;
        undescribed.failed += r.undescribed.failed;
        undescribed.abandoned += r.undescribed.abandoned;
        if (r.failure && !failure) failure = r.failure;
    }

    // The last report, when even that could not be written to the log: its counts go to
    // standard error as they stand, so that none is lost.
    static void writeWithoutLog(const Report& r) noexcept {
        const Undescribed& u = r.undescribed;
        if (u.total() != 0) {
            std::fprintf(stderr, "flowspur: ");
            std::fprintf(stderr, kUndescribedLine, std::int64_t(u.total()), std::int64_t(u.crowded),
                         std::int64_t(kMaxWaiting), std::int64_t(u.unread), std::int64_t(u.unreadable),
                         std::int64_t(u.failed), std::int64_t(u.abandoned));
            std::fputc('\n', stderr);
        }
    }

    // Reader thread: lets overdue packets go and takes what is to be reported; sets how
    // long it may sleep (milliseconds, -1 for as long as it likes).
    Report keepTime(int& timeout) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        // Arrival order is age order; everything before nextToDeliver has its verdict.
        nextToCheck = std::max(nextToCheck, nextToDeliver);
        for (; nextToCheck < end() && now - at(nextToCheck).since >= bound; ++nextToCheck) {
            Item& item = at(nextToCheck);
            if (!item.answered) {
                answer(item);
                ++late;
            }
        }
        Report report = takeReport(now, false);
        auto next = Clock::time_point::max();
        if (nextToCheck < end()) next = at(nextToCheck).since + bound;
        if (checkKernel) next = std::min(next, nextCheck);
        if (unreported()) next = std::min(next, lastReport + kReportInterval);
        if (next == Clock::time_point::max()) {
            timeout = -1;
        } else {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            timeout = int(std::clamp<std::int64_t>(ms, 0, 60'000));
        }
        return report;
    }
};

std::optional<std::uint32_t> kernelQueueSequence(std::uint16_t queue) {
    // Read into a buffer of its own: the reader needs it also when memory runs out.
    int fd = ::open("/proc/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[8192];
    std::size_t size = 0;
    for (ssize_t n; size < sizeof text - 1 && (n = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        size += std::size_t(n);
    }
    ::close(fd);
    text[size] = '\0';
    // One line per bound queue: number, port id, packets waiting, copy mode, copy range,
    // dropped, dropped by user space, the id sequence, ...
    for (const char* line = text; *line;) {
        unsigned number = 0, portId = 0, total = 0, copyMode = 0, copyRange = 0, dropped = 0, userDropped = 0,
                 sequence = 0;
        if (std::sscanf(line, "%u %u %u %u %u %u %u %u", &number, &portId, &total, &copyMode, &copyRange, &dropped,
                        &userDropped, &sequence) == 8 &&
            number == queue) {
            return sequence;
        }
        const char* next = std::strchr(line, '\n');
        if (!next) break;
        line = next + 1;
    }
    return std::nullopt;
}

namespace {

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
    auto* state = static_cast<FlowQueue::State*>(context);
    nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    // Runs inside the C library: arrived lets nothing leave.
    state->arrived(ntohl(header->packet_id), [&]() -> std::optional<QueuedPacket> {
        unsigned char* payload = nullptr;
        int length = nfq_get_payload(data, &payload);
        if (length <= 0) return std::nullopt;
        return parsePacket(std::string_view(reinterpret_cast<char*>(payload), std::size_t(length)),
                           header->hook == NF_INET_LOCAL_OUT);
    });
    return 0;
}

// What the kernel may hold for the queue. The packets there are bounded by ours
// (kMaxWaiting and those being described) and by what the socket's buffer holds, both
// far below this, so the kernel never lets a packet through for a full queue: it only
// does when a message does not fit the buffer, and such a packet's number is missed.
constexpr std::uint32_t kKernelQueueLength = 1u << 20;
// The socket's buffer: room for tens of thousands of packet messages while the reader
// catches up with a burst.
constexpr int kReceiveBuffer = 32 << 20;
// The number of our message that closes the queue, to tell the kernel's answer to it.
constexpr std::uint32_t kCloseSequence = 0x464C4F57;

// Closes the queue to new packets: at a length of 0 the kernel lets each new packet go
// by itself (the queue fails open) without numbering it. The kernel handles the message
// before send returns; its answer comes through the socket. An error number, 0 when sent.
int closeQueue(int fd, std::uint16_t queue) {
    struct {
        nlmsghdr header;
        nfgenmsg generic;
        nlattr attribute;
        std::uint32_t length;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = std::uint16_t((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG);
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.header.nlmsg_seq = kCloseSequence;
    message.generic.nfgen_family = AF_UNSPEC;
    message.generic.version = NFNETLINK_V0;
    message.generic.res_id = htons(queue);
    message.attribute.nla_len = NLA_HDRLEN + sizeof message.length;
    message.attribute.nla_type = NFQA_CFG_QUEUE_MAXLEN;
    message.length = htonl(0);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
            ssize_t(sizeof message)) {
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

// The kernel's answer to closeQueue, when message is it: its error number (0: done).
std::optional<int> closeAnswer(const char* message, std::size_t size) {
    if (size < NLMSG_HDRLEN + sizeof(nlmsgerr)) return std::nullopt;
    nlmsghdr h;
    std::memcpy(&h, message, sizeof h);
    if (h.nlmsg_type != NLMSG_ERROR || h.nlmsg_seq != kCloseSequence) return std::nullopt;
    nlmsgerr e;
    std::memcpy(&e, message + NLMSG_HDRLEN, sizeof e);
    return -e.error;
}

}  // namespace

FlowQueue::FlowQueue() = default;
FlowQueue::~FlowQueue() { stop(); }

std::optional<std::string> FlowQueue::start(Describe describe, std::uint16_t queue,
                                            std::chrono::milliseconds verdictBound) {
    if (running()) return std::nullopt;
    auto fail = [&](std::string what) {
        std::string text = what + ": " + std::strerror(errno);
        stop();
        return std::optional<std::string>(text);
    };
    state_ = std::make_unique<State>();
    state_->describe = std::move(describe);
    state_->bound = verdictBound;
    state_->handle = nfq_open();
    if (!state_->handle) return fail("cannot open the packet queue");
    state_->queueNumber = queue;
    state_->queue = nfq_create_queue(state_->handle, queue, onPacket, state_.get());
    if (!state_->queue) return fail("cannot bind packet queue " + std::to_string(queue));
    // Headers are enough to tell the flow.
    if (nfq_set_mode(state_->queue, NFQNL_COPY_PACKET, 128) < 0) return fail("cannot set the queue's copy mode");
    if (nfq_set_queue_maxlen(state_->queue, kKernelQueueLength) < 0) return fail("cannot set the queue's length");
    // Without it the kernel would drop, not pass, what it cannot queue.
    if (nfq_set_queue_flags(state_->queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
        return fail("cannot make the queue fail open");
    }
    int fd = nfq_fd(state_->handle);
    int size = kReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    socklen_t length = sizeof size;
    // The kernel doubles what it is given (for its bookkeeping).
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < kReceiveBuffer) {
        state_->log.error("the packet queue's socket buffer is %ld bytes, not %ld: more flows of a burst may pass "
                          "undescribed (they are counted)",
                          std::int64_t(size), std::int64_t(kReceiveBuffer));
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return fail("eventfd");
    try {
        reader_ = std::thread([this] { read(); });
        for (int i = 0; i < kDescribingThreads; ++i) describers_.emplace_back([this] { describeFlows(); });
    } catch (const std::exception& e) {
        std::string text = std::string("cannot start the packet queue's threads: ") + e.what();
        stop();
        return text;
    }
    return std::nullopt;
}

// Reads at most limit messages (0: no limit) from the queue's socket; whether it found
// the socket empty.
bool FlowQueue::receive(std::size_t limit) {
    State& s = *state_;
    int fd = nfq_fd(s.handle);
    std::vector<char>& buf = s.buffer;
    for (std::size_t i = 0; limit == 0 || i < limit; ++i) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Each message comes on its own; the answer to closing the queue is ours.
            if (auto answer = closeAnswer(buf.data(), std::size_t(n))) s.closeAnswer = answer;
            else nfq_handle_packet(s.handle, buf.data(), int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS means the kernel could not hand over news of packets that it then let
        // through (fail-open): there is nothing to answer for them; its own count tells
        // how many.
        if (n < 0 && errno == ENOBUFS) {
            std::lock_guard lock(s.mutex);
            s.checkKernel = true;
            continue;
        }
        return true;
    }
    return false;
}

// With the socket found empty: reads the kernel's count, empties the socket once more
// (up to limit messages; 0: no limit), and counts what the kernel numbered that never
// came. Gives up, to try later, when the socket does not empty within limit.
void FlowQueue::settleWithKernel(std::size_t limit) {
    State& s = *state_;
    auto sequence = kernelQueueSequence(s.queueNumber);
    bool emptied = receive(limit);
    std::lock_guard lock(s.mutex);
    if (!emptied) return;
    if (sequence) s.countUnreadUpTo(*sequence);
    s.checkKernel = false;
    s.nextCheck = State::Clock::now() + kKernelCheckInterval;
}

void FlowQueue::read() {
    State& s = *state_;
    int fd = nfq_fd(s.handle);
    for (;;) {
        // What fails here (memory running out) is reported once, with the flows it hit;
        // the loop goes on.
        try {
            int timeout = -1;
            if (State::Report left = s.write(s.keepTime(timeout)); left.any()) {
                std::lock_guard lock(s.mutex);
                s.giveBack(left, State::Clock::now());
            }
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            int ready = ::poll(fds, 2, timeout);
            if (ready > 0 && fds[1].revents) break;
            bool empty = ready == 0 || !(fds[0].revents) || receive(64);
            bool check = false;
            {
                std::lock_guard lock(s.mutex);
                check = empty && s.checkKernel && State::Clock::now() >= s.nextCheck;
            }
            if (check) settleWithKernel(1024);
        } catch (...) {
            std::lock_guard lock(s.mutex);
            s.noteFailure(std::current_exception());
        }
    }
    letGo();
}

// As the queue stops: no packet is queued from now on, and every packet held goes on.
void FlowQueue::letGo() {
    State& s = *state_;
    const int closeError = closeQueue(nfq_fd(s.handle), s.queueNumber);
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        for (std::uint64_t n = s.nextToDeliver; n < s.end(); ++n) {
            State::Item& item = s.at(n);
            s.undescribed.abandoned += item.stage != State::Stage::done;
            s.answer(item);
        }
        s.work.notify_all();
    }
    // What the kernel queued before it closed is in the socket's buffer, or was let
    // through unread: every packet it numbered has come, or never will. (Were it still
    // open, the socket might never empty.)
    settleWithKernel(closeError == 0 ? 0 : kMaxWaiting);
    State::Report report;
    {
        std::lock_guard lock(s.mutex);
        report = s.takeReport(State::Clock::now(), true);
    }
    State::writeWithoutLog(s.write(std::move(report)));
    const int error = closeError != 0 ? closeError : s.closeAnswer.value_or(0);
    if (error != 0) {
        try {
            s.log.error("the packet queue could not be closed to new packets (%{public}s): packets it queued while it "
                        "was released were dropped by the kernel",
                        std::strerror(error));
        } catch (...) {
            std::fputs("flowspur: the packet queue could not be closed to new packets\n", stderr);
        }
    }
}

void FlowQueue::describeFlows() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&] { return s.stopping || s.nextToTake < s.end(); });
        if (s.stopping) return;
        State::Item& item = s.at(s.nextToTake++);
        item.stage = State::Stage::describing;
        QueuedPacket packet = std::move(item.packet);
        lock.unlock();
        // A description that fails lets its packet go undescribed, in its turn.
        Deliver deliver;
        std::exception_ptr error;
        try {
            if (s.describe) deliver = s.describe(packet);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) s.failed(std::move(error));
        if (s.stopping) return;
        // Still there: only done items leave.
        item.deliver = std::move(deliver);
        item.stage = State::Stage::ready;
        s.deliverReady(lock);
    }
}

void FlowQueue::stop() noexcept {
    if (reader_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        reader_.join();
    }
    for (std::thread& t : describers_) t.join();
    describers_.clear();
    if (state_) {
        if (state_->queue) nfq_destroy_queue(state_->queue);
        if (state_->handle) nfq_close(state_->handle);
        state_.reset();
    }
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
}

}  // namespace netext
