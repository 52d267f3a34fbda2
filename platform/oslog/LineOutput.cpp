#include "LineOutput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace oslog {

namespace {

using Clock = std::chrono::steady_clock;

// Writes all of bytes, waiting for the output as long as it takes; what cannot be
// written (the reader has gone, the descriptor is closed) is dropped.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(std::size_t(n));
    }
}

// A thread's buffer keeps at most this much room between two bursts.
constexpr std::size_t keptCapacity = std::size_t(1) << 16;

}  // namespace

struct LineOutput::State : std::enable_shared_from_this<State> {
    State(int f, std::string n, std::size_t l) : fd(f), name(std::move(n)), limit(l) {}

    const int fd;
    const std::string name;
    const std::size_t limit;

    std::mutex mutex;              // guards the fields below
    std::condition_variable wake;  // for the thread: lines wait, or the owner goes
    std::condition_variable idle;  // for drain and the owner: nothing waits, or the thread ended
    std::string waiting;           // lines handed over and not yet taken by the thread
    std::size_t leftOut = 0;       // lines left out since the last count written
    enum class Thread { none, running, ended } thread = Thread::none;
    bool writing = false;  // the thread writes what it took from waiting
    bool closing = false;
    // Once the process ends (the exit's drain has begun): when the lines written from
    // then on must be written by. Zero until then.
    Clock::time_point endBy{};

    bool isIdle() const { return waiting.empty() && leftOut == 0 && !writing; }

    // Appends the count of the lines left out, and counts afresh.
    void appendLeftOut() {
        waiting += '(' + std::to_string(leftOut) + (leftOut == 1 ? " line" : " lines") + " left out: " + name +
                   " was not read in time)\n";
        leftOut = 0;
    }

    // Holding the lock. Once started, the thread runs as long as the process or its owner.
    void startThread() {
        if (thread != Thread::none) return;
        try {
            std::thread([self = shared_from_this()] { self->run(); }).detach();
            thread = Thread::running;
        } catch (...) {  // no thread now: a later line or drain tries again
        }
    }

    void run() noexcept {
        // A write to a pipe whose reader has gone fails here instead of raising SIGPIPE
        // (sent to the writing thread), which ends a process that does not ignore it.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        std::string batch;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !waiting.empty() || leftOut > 0 || closing; });
            if (waiting.empty() && leftOut > 0) {
                // All that fitted is written: the output has drained, and the count follows.
                try {
                    appendLeftOut();
                } catch (...) {  // no memory for the count: it is not written
                    leftOut = 0;
                }
            }
            if (waiting.empty()) {
                if (closing) break;
                continue;
            }
            batch.swap(waiting);
            writing = true;
            lock.unlock();
            writeAll(fd, batch);
            batch.clear();
            if (batch.capacity() > keptCapacity) batch = std::string();
            lock.lock();
            writing = false;
            if (isIdle()) idle.notify_all();
        }
        thread = Thread::ended;
        idle.notify_all();
    }

    // Holding the lock, while no thread runs: writes what waits from the calling thread,
    // a pipe's atomic size at a time, as long as the output takes it before deadline.
    void writeWhatFits(Clock::time_point deadline) {
        std::size_t done = 0;
        for (;;) {
            if (done == waiting.size() && leftOut > 0) {
                try {
                    waiting.erase(0, std::exchange(done, 0));
                    appendLeftOut();
                } catch (...) {
                    leftOut = 0;
                }
            }
            if (done == waiting.size()) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd output{fd, POLLOUT, 0};
            const int ready = ::poll(&output, 1, int(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;  // the output takes nothing in time
            if (output.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                done = waiting.size();  // it cannot be written
                continue;
            }
            const ssize_t n = ::write(fd, waiting.data() + done, std::min<std::size_t>(waiting.size() - done, PIPE_BUF));
            if (n < 0 && errno == EINTR) continue;
            done = n > 0 ? done + std::size_t(n) : waiting.size();
        }
        waiting.erase(0, done);
    }
};

LineOutput::LineOutput(int fd, std::string name, std::size_t limit)
    : state_(std::make_shared<State>(fd, std::move(name), limit)) {}

LineOutput::~LineOutput() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.wake.notify_one();
    s.idle.wait(lock, [&] { return s.thread != State::Thread::running; });
}

void LineOutput::write(std::string_view line) noexcept {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.waiting.size() + line.size() > s.limit) {
        ++s.leftOut;
        return;
    }
    try {
        if (s.leftOut > 0) s.appendLeftOut();
        s.waiting.append(line);
    } catch (...) {  // no memory for it
        ++s.leftOut;
        return;
    }
    s.startThread();
    const bool ending = s.endBy != Clock::time_point{};
    if (s.thread != State::Thread::running) return s.writeWhatFits(ending ? s.endBy : Clock::now());
    s.wake.notify_one();
    // A line written while the process ends (by what runs after the exit's drain) is
    // written before the writer goes on, within what is left of the exit's bound:
    // nothing would drain it afterwards.
    if (ending) s.idle.wait_until(lock, s.endBy, [&] { return s.isIdle() || s.thread != State::Thread::running; });
}

bool LineOutput::drain(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.isIdle()) return true;
    s.startThread();
    if (s.thread != State::Thread::running) {
        s.writeWhatFits(deadline);
        return s.isIdle();
    }
    s.wake.notify_one();
    return s.idle.wait_until(lock, deadline, [&] { return s.isIdle() || s.thread != State::Thread::running; }) &&
           s.isIdle();
}

// The process's two outputs: made once, never destroyed (threads write through them
// while the process exits). Exit gives what waits its bound; a forked child starts
// afresh.
struct LineOutput::Standard {
    LineOutput out{STDOUT_FILENO, "standard output"};
    LineOutput err{STDERR_FILENO, "standard error"};

    Standard() {
        std::atexit([] { drainStandardOutputs(); });
        pthread_atfork([] { forEach([](State& s) { s.mutex.lock(); }); },
                       [] { forEach([](State& s) { s.mutex.unlock(); }); },
                       [] {
                           // The thread did not come along; the parent writes what waits.
                           forEach([](State& s) {
                               s.waiting.clear();
                               s.leftOut = 0;
                               s.writing = false;
                               s.thread = State::Thread::none;
                               s.mutex.unlock();
                           });
                       });
    }

    static Standard& get() {
        static Standard* standard = new Standard;
        return *standard;
    }
    template <class F>
    static void forEach(F f) {
        f(*get().out.state_);
        f(*get().err.state_);
    }
};

LineOutput& LineOutput::standardOutput() { return Standard::get().out; }

LineOutput& LineOutput::standardError() { return Standard::get().err; }

void LineOutput::drainStandardOutputs(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    Standard::forEach([&](State& s) {
        std::lock_guard lock(s.mutex);
        s.endBy = deadline;
    });
    for (LineOutput* output : {&standardOutput(), &standardError()})
        output->drain(std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(0)));
}

}  // namespace oslog
