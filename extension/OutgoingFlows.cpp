#include "OutgoingFlows.h"

#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace flowspur {

struct OutgoingFlows::State {
    State(std::size_t limit, Send send, ReportDropped reportDropped, std::chrono::steady_clock::duration reportInterval)
        : limit(limit), send(std::move(send)), reportDropped(std::move(reportDropped)), reportInterval(reportInterval) {}

    const std::size_t limit;
    const Send send;
    const ReportDropped reportDropped;
    const std::chrono::steady_clock::duration reportInterval;
    const oslog::Logger log{std::string(kExtensionBundleIdentifier), "IPCConnection"};

    std::mutex mutex;
    std::deque<NFESMessage> waiting;
    // Unreported: messages dropped for the limit, and messages whose sending failed.
    std::uint64_t dropped = 0, failed = 0;
    std::chrono::steady_clock::time_point firstUnreported{};  // of the messages counted
    bool failureLogged = false;  // the first failure has its own line
    bool draining = false;       // a drain is queued or running
    bool closed = false;

    // mutex held: one more message to report.
    void count(std::uint64_t& counter) {
        if (dropped + failed == 0) firstUnreported = std::chrono::steady_clock::now();
        ++counter;
    }

    // Sends what waits, until nothing does. A send that fails (memory ran out) loses its
    // message, which is counted; the first failure is logged with its reason.
    void drain() noexcept {
        for (;;) {
            std::optional<NFESMessage> next;
            std::uint64_t reportDrops = 0, reportFailures = 0;
            {
                std::lock_guard lock(mutex);
                if (closed) return;
                if (!waiting.empty()) {
                    next = std::move(waiting.front());
                    waiting.pop_front();
                }
                if (dropped + failed != 0 &&
                    (!next || std::chrono::steady_clock::now() - firstUnreported >= reportInterval)) {
                    reportDrops = std::exchange(dropped, 0);
                    reportFailures = std::exchange(failed, 0);
                }
                if (!next) draining = false;
            }
            try {
                if (reportDrops != 0) reportDropped(reportDrops);
                if (reportFailures != 0) {
                    log.error("Dropped %ld flow messages: sending them failed", std::int64_t(reportFailures));
                }
            } catch (...) {
                dispatch::logException(log, "Reporting dropped flow messages failed");
            }
            if (!next) return;
            try {
                send(std::move(*next));
            } catch (...) {
                bool first = false;
                {
                    std::lock_guard lock(mutex);
                    count(failed);
                    first = !std::exchange(failureLogged, true);
                }
                if (first) dispatch::logException(log, "Failed to send a flow message, counted with those dropped");
            }
        }
    }
};

OutgoingFlows::OutgoingFlows(std::string label, std::size_t limit, Send send, ReportDropped reportDropped,
                             std::chrono::steady_clock::duration reportInterval)
    : state_(std::make_shared<State>(limit, std::move(send), std::move(reportDropped), reportInterval)),
      queue_(std::move(label)) {}

OutgoingFlows::~OutgoingFlows() {
    std::deque<NFESMessage> left;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        left.swap(state_->waiting);
    }
    // The queue's release then waits for a send under way (unless this runs inside it).
}

void OutgoingFlows::push(NFESMessage message) {
    std::optional<NFESMessage> dropped;
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        if (state_->waiting.size() >= state_->limit) {
            dropped = std::move(state_->waiting.front());
            state_->waiting.pop_front();
            state_->count(state_->dropped);
        }
        state_->waiting.push_back(std::move(message));
        start = !std::exchange(state_->draining, true);
    }
    if (!start) return;
    try {
        queue_.async([state = state_] { state->drain(); });
    } catch (...) {
        // No drain could be queued (memory ran out): what waits goes with the next one,
        // or at flush.
        bool first = false;
        {
            std::lock_guard lock(state_->mutex);
            state_->draining = false;
            first = !std::exchange(state_->failureLogged, true);
        }
        if (first) {
            dispatch::logException(state_->log, "Queueing flow messages for sending failed, they wait for the next");
        }
    }
}

void OutgoingFlows::flush() {
    // Runs after a drain under way or queued, and sends what still waits.
    queue_.sync([state = state_] { state->drain(); });
}

}  // namespace flowspur
