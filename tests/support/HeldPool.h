/*
 * Queues 64 tasks on the global queue that each count themselves in held_ and then block on one
 * condition variable until released_ is set, and the constructor returns only once all 64 are
 * running. release and the destructor share that state.
 */
#pragma once
// Keeps every thread of the global queues' pool (at most 64) busy until released, so
// that work queued meanwhile waits.

#include <condition_variable>
#include <mutex>

#include "Dispatch.h"

namespace testsupport {

class HeldPool {
public:
    HeldPool() {
        for (int i = 0; i < threads; ++i)
            dispatch::DispatchQueue::global().async([this] {
                std::unique_lock lock(mutex_);
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                --held_;
                changed_.notify_all();
            });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ == threads; });
    }
    ~HeldPool() { release(); }
    HeldPool(const HeldPool&) = delete;
    HeldPool& operator=(const HeldPool&) = delete;

    void release() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        // The tasks capture this, so waiting for every one to leave keeps the object alive until
        // none touches it. A second call returns at once.
        changed_.wait(lock, [&] { return held_ == 0; });
    }

private:
    static constexpr int threads = 64;
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

}  // namespace testsupport
