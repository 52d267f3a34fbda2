/*
 * Turns the lines of a LineLimit, which counts refusals per pid and keeps the uid and the latest
 * reason as detail, into Lines. note, due and flush pass the time through to the limit.
 */
#include "RefusalLog.h"

namespace xpc {

std::optional<RefusalLog::Line> RefusalLog::note(pid_t pid, uid_t uid, std::string_view why, Clock::time_point now) {
    auto line = limit_.note(pid, Refusal{uid, std::string(why)}, now);
    if (!line) return std::nullopt;
    return lines({*line}).front();
}

std::vector<RefusalLog::Line> RefusalLog::due(Clock::time_point now) { return lines(limit_.due(now)); }

std::vector<RefusalLog::Line> RefusalLog::flush() { return lines(limit_.flush()); }

std::vector<RefusalLog::Line> RefusalLog::lines(const std::vector<Limit::Line>& counted) {
    std::vector<Line> out;
    out.reserve(counted.size());
    for (const Limit::Line& l : counted) out.push_back({l.key, l.detail.uid, l.detail.why, l.count});
    return out;
}

}  // namespace xpc
