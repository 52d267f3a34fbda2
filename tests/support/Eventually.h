#pragma once
// A bounded wait on a condition: the bound only ends a test that would otherwise hang.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls cond until it holds or limit has passed; returns cond().
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
