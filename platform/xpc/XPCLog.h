#pragma once
// The XPC layer's log, for its sources alone.

#include "LineLimit.h"
#include "OSLog.h"

namespace xpc {

const oslog::Logger& xpcLog();

// For the lines that peers may bring about as often as they like (one per connection
// that breaks the protocol or goes past its budget, one per failure of the socket
// thread): limited per kind.
const oslog::LimitedLog& xpcLimitedLog();
// Writes the counts of the limited lines not yet written (when the XPC layer finishes).
void flushLimitedLog();

// Reports the exception being handled (call it in a catch block) as a fault: what the
// XPC layer was doing and what it does about it. Never throws.
void reportCaught(const char* doing, const char* outcome) noexcept;

}  // namespace xpc
