#include "XPCLog.h"

#include <atomic>
#include <cstdio>

#include "Dispatch.h"

namespace xpc {

namespace {
std::atomic<const oslog::LimitedLog*> limitedLog{nullptr};
}

const oslog::Logger& xpcLog() {
    // Never destroyed: the loop thread writes with it until it stops at exit.
    static const auto* log = new oslog::Logger("com.quillmark.xpc", "XPC");
    return *log;
}

const oslog::LimitedLog& xpcLimitedLog() {
    // Never destroyed, like xpcLog.
    static const auto* log = [] {
        auto* made = new oslog::LimitedLog(xpcLog(), dispatch::DispatchQueue::global());
        limitedLog = made;
        return made;
    }();
    return *log;
}

void flushLimitedLog() {
    if (const oslog::LimitedLog* log = limitedLog.load()) log->flush();
}

void reportCaught(const char* doing, const char* outcome) noexcept {
    try {
        xpcLimitedLog().fault("the XPC layer caught an exception while %{public}s (%{public}s); %{public}s", doing,
                              dispatch::exceptionText(), outcome);
    } catch (...) {
        // Not even the line could be made: a fixed text needs no memory.
        std::fprintf(stderr, "xpc: caught an exception while %s; %s\n", doing, outcome);
    }
}

}  // namespace xpc
