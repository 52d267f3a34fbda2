#include "LineLimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Dispatch.h"

namespace {

using namespace std::chrono_literals;
using Limit = oslog::LineLimit<int, std::string>;
using Line = Limit::Line;

const Limit::Clock::time_point t0 = Limit::Clock::time_point{} + 1h;

// Of each kind, the first lines of an interval go at once, the rest as one count when it
// ends; the interval that starts with a count has had its lines; a quiet one starts afresh.
TEST(LineLimit, SeveralAtOnceThenOneCountPerInterval) {
    Limit limit({1min, 3});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.note(1, "a" + std::to_string(i), t0 + i * 1ms), (Line{1, "a" + std::to_string(i), 1}));
    for (int i = 3; i < 100; ++i) EXPECT_FALSE(limit.note(1, "a" + std::to_string(i), t0 + i * 1ms));
    EXPECT_EQ(limit.note(2, "b", t0 + 1s), (Line{2, "b", 1})) << "kinds are apart";
    EXPECT_EQ(limit.nextDue(), t0 + 1min);
    EXPECT_EQ(limit.due(t0 + 1min), (std::vector<Line>{{1, "a99", 97}})) << "the latest one's detail";

    for (int i = 0; i < 10; ++i) EXPECT_FALSE(limit.note(1, "c", t0 + 1min + 1s + i * 1ms));
    EXPECT_EQ(limit.due(t0 + 2min), (std::vector<Line>{{1, "c", 10}}));
    EXPECT_TRUE(limit.due(t0 + 3min).empty()) << "a quiet interval";
    EXPECT_EQ(limit.note(1, "d", t0 + 3min + 1s), (Line{1, "d", 1})) << "afresh";
    EXPECT_FALSE(limit.nextDue());
}

// The occurrences of message that the lines stand for.
std::uint64_t occurrences(const std::vector<std::string>& lines, const std::string& message) {
    std::uint64_t n = 0;
    for (const std::string& l : lines) {
        if (l == message || l.starts_with(message + " (")) n += oslog::LimitedLog::occurrencesIn(l);
    }
    return n;
}

TEST(LimitedLog, RepeatedLinesAreWrittenAFewTimesThenCounted) {
    oslog::LogCapture logs;
    oslog::Logger logger("com.example.test", "Cat");
    oslog::LimitedLog log(logger, dispatch::DispatchQueue::global(), 1h);
    for (int i = 0; i < 1000; ++i) log.info("App registered");
    log.error("other %{public}s", "x");
    std::vector<std::string> lines = logs.messages("Cat");
    std::vector<std::string> atOnce(oslog::LimitedLog::kAtOnce, "App registered");
    atOnce.push_back("other x");
    EXPECT_EQ(lines, atOnce);
    log.flush();
    lines = logs.messages("Cat");
    ASSERT_EQ(lines.size(), oslog::LimitedLog::kAtOnce + 2);
    EXPECT_EQ(lines.back(), oslog::LimitedLog::countedText("App registered", 1000 - oslog::LimitedLog::kAtOnce));
    EXPECT_EQ(logs.entries().back().level, oslog::Level::info);
    EXPECT_EQ(occurrences(lines, "App registered"), 1000u);
}

// The count of an interval is written when it ends, with no further line to bring it.
TEST(LimitedLog, TheCountComesWhenTheIntervalEnds) {
    oslog::LogCapture logs;
    oslog::LimitedLog log(oslog::Logger("com.example.test", "Cat"), dispatch::DispatchQueue::global(), 20ms);
    for (int i = 0; i < 100; ++i) log.error("refused %ld", i);
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (occurrences(logs.messages("Cat"), "refused 99") == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    // However the machine's load split them into intervals, each one is written or counted.
    std::uint64_t total = 0;
    for (int i = 0; i < 100; ++i) total += occurrences(logs.messages("Cat"), "refused " + std::to_string(i));
    EXPECT_EQ(total, 100u);
    EXPECT_LT(logs.messages("Cat").size(), 100u);
}

}  // namespace
