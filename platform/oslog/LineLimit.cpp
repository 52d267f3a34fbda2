/*
 * Limits one Logger's repeated lines: each log() renders its message, asks the limit under the
 * shared state's mutex whether it goes now, and writes outside the lock. Counted occurrences are
 * written later, either by work the queue runs at nextDue() (re-armed after each firing) or by
 * flush(). That work holds a shared_ptr to the state, so the state outlives the LimitedLog until
 * it has run.
 */
#include "LineLimit.h"

namespace oslog {

namespace {
// occurrencesIn recognises counted lines by this exact ending, so countedText and occurrencesIn
// must keep using the same text.
constexpr std::string_view kCountedEnd = " times since the last line about it)";
}

std::string LimitedLog::countedText(std::string_view message, std::uint64_t count) {
    std::string text(message);
    text += " (";
    text += std::to_string(count);
    text += kCountedEnd;
    return text;
}

// rfind takes the last " (" before the ending, so parentheses inside the message are skipped. For
// example, "full (x) (12 times since the last line about it)" gives 12. A missing ending, a
// missing " (", empty digits or a non-digit all give 1.
std::uint64_t LimitedLog::occurrencesIn(std::string_view line) {
    if (!line.ends_with(kCountedEnd)) return 1;
    line.remove_suffix(kCountedEnd.size());
    std::size_t open = line.rfind(" (");
    if (open == std::string_view::npos) return 1;
    std::string_view digits = line.substr(open + 2);
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 1;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return digits.empty() ? 1 : n;
}

void LimitedLog::log(Level level, std::string_view format, std::initializer_list<Arg> args) const {
    Occurrence occurrence{level, render(format, args)};
    std::optional<Limit::Line> line;
    {
        std::lock_guard lock(state_->mutex);
        // The key is the format's string_view, so the format text must outlive the limit's entry.
        line = state_->limit.note(format, std::move(occurrence), Clock::now());
        // A timer is needed only when the line was counted, because only then does an occurrence
        // wait.
        if (!line) state_->armLocked(state_);
    }
    if (line) state_->write({*line});
}

void LimitedLog::flush() const {
    std::vector<Limit::Line> lines;
    {
        std::lock_guard lock(state_->mutex);
        lines = state_->limit.flush();
    }
    state_->write(lines);
}

void LimitedLog::State::write(const std::vector<Limit::Line>& lines) const {
    for (const Limit::Line& l : lines) {
        const std::string& message = l.detail.message;
        log.log(l.detail.level, "%{public}s", {l.count == 1 ? message : countedText(message, l.count)});
    }
}

// The armed flag keeps at most one pending timer, and the captured self keeps the state alive
// until the timer fires.
void LimitedLog::State::armLocked(const std::shared_ptr<State>& self) {
    if (armed) return;
    auto next = limit.nextDue();
    if (!next) return;
    try {
        // The delay is negative when the due time has already passed.
        later(std::chrono::duration_cast<std::chrono::nanoseconds>(*next - Clock::now()),
              [self] { self->timerFired(self); });
        armed = true;
    } catch (...) {
        // Nothing is lost: the count waits for the next line of its kind or for flush().
    }
}

void LimitedLog::State::timerFired(const std::shared_ptr<State>& self) {
    std::vector<Limit::Line> lines;
    {
        std::lock_guard lock(mutex);
        // Cleared before due() and re-armed after it, so the next earliest interval gets its own
        // timer.
        armed = false;
        lines = limit.due(Clock::now());
        armLocked(self);
    }
    write(lines);
}

}  // namespace oslog
