#pragma once
// The one thread that does all socket work of the XPC layer: it waits on every
// listener and connection socket with epoll, runs posted tasks, and is the only
// thread that registers, reads, writes or closes those sockets. Callbacks to user
// code never run here; they go to dispatch queues.
//
// An exception that leaves a task or a socket's handler (memory ran out) does not end
// the thread: it is reported as a fault, the socket's `failed` callback runs (a
// connection disconnects), and the loop goes on.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace xpc {

class IOLoop {
public:
    using Handler = std::function<void(std::uint32_t events)>;

    // Started on first use; runs until finish() (which exit() calls).
    static IOLoop& shared();

    // Stops the shared loop, if it was started, once the tasks posted so far (and those
    // they post) have run, every registered socket's atStop has run and the sockets that
    // wait to write have written (for a second at most), and joins its thread; tasks
    // posted later are dropped. Returns at once on the loop thread, and
    // gives up waiting after a few seconds, so that an exit never hangs on it. Then the
    // counts of the XPC layer's limited lines are written.
    static void finish();

    // Runs task on the loop thread (in posting order).
    void post(std::function<void()> task);

    // Loop thread only. Registration numbers are never reused, so an event that was
    // already fetched for a socket that is gone reaches nobody. atStop runs on the loop
    // thread when the loop finishes while the socket is still registered; failed runs
    // there after handler has thrown. On any failure (memory running out included) the
    // socket is closed and 0 is returned.
    template <class OnEvents, class OnStop = std::function<void()>, class OnFailure = std::function<void()>>
    std::uint64_t add(int fd, std::uint32_t events, OnEvents handler, OnStop atStop = {}, OnFailure failed = {}) noexcept {
        try {
            return add(fd, events, std::make_shared<const Registration>(
                                       Registration{std::move(handler), std::move(atStop), std::move(failed)}));
        } catch (...) {
            return refuse(fd);
        }
    }
    void modify(std::uint64_t id, std::uint32_t events);
    // Unregisters and closes the socket.
    void close(std::uint64_t id);

private:
    struct Registration {
        Handler handler;
        std::function<void()> atStop;
        std::function<void()> failed;
    };
    struct Entry {
        int fd;
        std::uint32_t events;
        std::shared_ptr<const Registration> registration;  // copied to run it: no memory needed
    };

    IOLoop();
    std::uint64_t add(int fd, std::uint32_t events, std::shared_ptr<const Registration> registration) noexcept;
    std::uint64_t refuse(int fd) noexcept;  // closes fd after a failed add and reports it
    void run();
    void runHandler(std::uint64_t id, std::uint32_t events);  // reports what it throws
    bool runTasks();  // whether there were any
    void stop();

    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::once_flag stopOnce_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<std::function<void()>> tasks_;
    bool stopping_ = false;  // under mutex_
    bool done_ = false;      // under mutex_
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    std::size_t writers_ = 0;  // entries that wait to write (EPOLLOUT)
};

}  // namespace xpc
