#pragma once
// Lines of repeated kinds kept within bounds. Of each key, the first `atOnce` lines of an
// interval are written as they come and the others are counted; their count is due as one
// line when the interval ends, also when no further line of the key comes, and the next
// interval then counts from its start. A key quiet for a whole interval starts afresh.
//
// LineLimit is the rule alone, with time passed in, so that its owner decides when to
// look (a timer at nextDue()). LimitedLog applies it to the lines of one Logger, keyed by
// their format text, and writes the counts itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "OSLog.h"

namespace oslog {

template <class Key, class Detail>
class LineLimit {
public:
    using Clock = std::chrono::steady_clock;

    // A line to write: its key, the detail of the latest occurrence, and how many
    // occurrences it stands for (those counted since the last line about the key and,
    // for a line written as it comes, itself).
    struct Line {
        Key key;
        Detail detail;
        std::uint64_t count = 0;
        friend bool operator==(const Line&, const Line&) = default;
    };

    struct Limits {
        Clock::duration interval;
        std::size_t atOnce = 1;
        // Keys past this many in one interval are counted together under overflowKey.
        std::size_t maxKeys = std::numeric_limits<std::size_t>::max();
        Key overflowKey{};
    };

    explicit LineLimit(Limits limits) : limits_(std::move(limits)) {}

    const Limits& limits() const { return limits_; }

    // Counts one occurrence; the line to write now, if any.
    std::optional<Line> note(Key key, Detail detail, Clock::time_point now) {
        if (entries_.size() >= limits_.maxKeys && !entries_.count(key)) {
            std::erase_if(entries_, [&](const auto& entry) { return quiet(entry.second, now); });
            if (entries_.size() >= limits_.maxKeys) key = limits_.overflowKey;
        }
        auto [it, fresh] = entries_.try_emplace(key);
        Entry& e = it->second;
        e.detail = std::move(detail);
        if (fresh || now - e.start >= limits_.interval) {
            // A new interval: this line goes at once, with what waited since the last one.
            std::uint64_t count = e.waiting + 1;
            e.start = now;
            e.written = 1;
            e.waiting = 0;
            return Line{it->first, e.detail, count};
        }
        if (e.written < limits_.atOnce) {
            ++e.written;
            return Line{it->first, e.detail, 1};
        }
        ++e.waiting;
        return std::nullopt;
    }

    // The counts of the intervals that have ended by now.
    std::vector<Line> due(Clock::time_point now) {
        std::vector<Line> lines;
        for (auto it = entries_.begin(); it != entries_.end();) {
            Entry& e = it->second;
            if (now - e.start < limits_.interval) {
                ++it;
            } else if (e.waiting > 0) {
                // The interval that starts with the count has had its lines.
                lines.push_back(Line{it->first, e.detail, e.waiting});
                e.start = now;
                e.written = limits_.atOnce;
                e.waiting = 0;
                ++it;
            } else {
                it = entries_.erase(it);
            }
        }
        return lines;
    }

    // Every count not yet written (for an owner that stops); starts afresh.
    std::vector<Line> flush() {
        std::vector<Line> lines;
        for (auto& [key, e] : entries_) {
            if (e.waiting > 0) lines.push_back(Line{key, e.detail, e.waiting});
        }
        entries_.clear();
        return lines;
    }

    // When due() has a line to give next; nothing while no occurrence waits.
    std::optional<Clock::time_point> nextDue() const {
        std::optional<Clock::time_point> next;
        for (const auto& [key, e] : entries_) {
            if (e.waiting > 0 && (!next || e.start + limits_.interval < *next)) next = e.start + limits_.interval;
        }
        return next;
    }

private:
    struct Entry {
        Clock::time_point start;   // of the key's interval
        std::size_t written = 0;   // lines of the interval written as they came
        std::uint64_t waiting = 0; // occurrences counted, not yet written
        Detail detail;
    };
    bool quiet(const Entry& e, Clock::time_point now) const {
        return e.waiting == 0 && now - e.start >= limits_.interval;
    }

    Limits limits_;
    std::unordered_map<Key, Entry> entries_;
};

// The lines of one Logger, limited per kind: the format text, which must be a literal.
// At most kAtOnce lines of a kind are written per interval as they come; the others are
// counted and written as one line when the interval ends: the latest of them, followed by
// " (N times since the last line about it)". The counts not yet written go out with
// flush(). May be used from any thread; nothing is written under its lock.
class LimitedLog : public Levels<LimitedLog> {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kAtOnce = 5;
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    // queue runs the work that writes a count when its interval ends: anything with
    // asyncAfter(std::chrono::nanoseconds, std::function<void()>), such as a dispatch
    // queue, which it keeps.
    template <class Queue>
    LimitedLog(Logger log, Queue queue, Clock::duration interval = kInterval)
        : state_(std::make_shared<State>(std::move(log), interval,
                                         [queue](std::chrono::nanoseconds delay, std::function<void()> work) {
                                             queue.asyncAfter(delay, std::move(work));
                                         })) {}

    void log(Level level, std::string_view format, std::initializer_list<Arg> args = {}) const;

    // Writes every count not yet written.
    void flush() const;

    // The line a count is written as, and how many occurrences a line written by a
    // LimitedLog stands for (that count, or 1); the line may carry a prefix.
    static std::string countedText(std::string_view message, std::uint64_t count);
    static std::uint64_t occurrencesIn(std::string_view line);

private:
    using Later = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
    struct Occurrence {
        Level level = Level::info;
        std::string message;
    };
    using Limit = LineLimit<std::string_view, Occurrence>;
    // Shared with the work that writes a count later.
    struct State {
        State(Logger l, Clock::duration interval, Later a) : log(std::move(l)), limit({interval, kAtOnce}), later(std::move(a)) {}
        void write(const std::vector<Limit::Line>& lines) const;
        void armLocked(const std::shared_ptr<State>& self);  // mutex held
        void timerFired(const std::shared_ptr<State>& self);

        const Logger log;
        std::mutex mutex;
        Limit limit;
        bool armed = false;
        const Later later;
    };
    std::shared_ptr<State> state_;
};

}  // namespace oslog
