// Opening, following, stopping and clearing event sources, and the alerts their
// errors raise.
#include <regex>
#include <set>

#include "ChildProcesses.h"
#include "ESLoggerFile.h"
#include "ESLoggerTail.h"
#include "FixtureGenerator.h"
#include "LineOutput.h"
#include "UiTestSupport.h"

using namespace uitest;
using qm::ViewController;
using Kind = es::ESLogger::Error::Kind;

namespace {

// The members are built in declaration order and destroyed in reverse, so the alert recorder is
// installed before the controller is created and is removed only after the controller is
// destroyed.
class SourceControlTest : public ::testing::Test {
protected:
    // Suite setup may run more than once per process; setUpApplication keeps a static flag, so its
    // hook and default settings are installed once.
    static void SetUpTestSuite() { setUpApplication(); }
    // The delegate is detached in TearDown, which runs before the fixture's members are destroyed.
    void SetUp() override { vc.setDelegate(&delegate); }
    void TearDown() override { vc.setDelegate(nullptr); }

    TempDir dir;
    AlertRecorder alerts;
    CountingDelegate delegate;
    TestViewController vc;
};

// Each call builds a new FixtureGenerator from seed, so tests that write two files pass different
// seeds (1 and 2, 3, 5, 6, 9) to build each file from its own generator.
std::vector<std::string> generatedLines(std::size_t count, std::uint64_t seed = 8) {
    fixtures::FixtureGenerator generator(seed);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back(generator.nextLine());
    return lines;
}

// The expected program count is the number of distinct executable paths among the lines; every
// line must decode, because value() is taken without a check.
std::size_t programCount(const std::vector<std::string>& lines) {
    std::set<std::string> paths;
    for (const std::string& line : lines) {
        auto decoded = es::decodeMessage(line);
        paths.insert(qm::EventItem(std::move(decoded).value(), storetest::quietAnnotator()).theProcess().executable.path);
    }
    return paths.size();
}

TEST_F(SourceControlTest, OpeningAFileShowsItsRowsAndStatusText) {
    const auto lines = generatedLines(150);
    writeLines(dir / "events.jsonl", lines);
    vc.openEventFiles(dir / "events.jsonl");
    // The wait needs both the load signal and all 150 rows, and settle then lets queued GUI work
    // finish before the subtitle is read.
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && rows(vc) == 150; }));
    settle();
    // For example, if the 150 lines name 12 distinct executables, the expected text is "150 of
    // 150-events, 12-programs".
    EXPECT_EQ(vc.subtitle(), QString("150 of 150-events, %1-programs").arg(programCount(lines)));
    // The first and last rows carry the first and last lines' sequence numbers, so rows follow
    // file order.
    EXPECT_EQ(cell(vc, 0, "EventNumber").toLongLong(), es::decodeMessage(lines[0])->global_seq_num);
    EXPECT_EQ(cell(vc, 149, "EventNumber").toLongLong(), es::decodeMessage(lines[149])->global_seq_num);
    EXPECT_TRUE(alerts.alerts().empty());
    // The file source stays current after its load.
    EXPECT_NE(dynamic_cast<es::ESLoggerFile*>(vc.eslogger().get()), nullptr);

    // While it is current, later events join the store without a redraw.
    vc.addEvent(openEvent("/bin/late", 9, 100000));
    // The wait reads the store's allEvents and not the table, because the late event should reach
    // the store while the table stays at 150.
    ASSERT_TRUE(waitUntil([&] { return vc.filters.allEvents.size() == 151; }));
    settle();
    // This check comes after settle, so queued work has had time to run; a count of 150 means the
    // table did not take the event.
    EXPECT_EQ(rows(vc), 150);
}

// A line the decoder drops for a missing key, or for a value of the wrong type.
std::string withoutSequenceKey(const std::string& line) {
    // Every occurrence of the key is renamed to global_seq_nom, so the decoder finds the key
    // missing.
    return std::regex_replace(line, std::regex("\"global_seq_num\":"), "\"global_seq_nom\":");
}
std::string withTextSequence(const std::string& line) {
    // The digits are wrapped in quotes: "global_seq_num":42 becomes "global_seq_num":"42", a
    // string where the decoder expects a number.
    return std::regex_replace(line, std::regex("\"global_seq_num\":([0-9]+)"), "\"global_seq_num\":\"$1\"");
}

// Standard output, from the start to the end of what the function hands to its
// writer (what was handed over before goes where it went).
std::string capturedStdout(const std::function<void()>& f) {
    // An hour is only a bound against hanging; it does not check timing.
    constexpr auto hangGuard = std::chrono::hours(1);
    // Draining before capture sends earlier queued output to its old destination, so it is not
    // counted here.
    oslog::LineOutput::standardOutput().drain(hangGuard);
    testing::internal::CaptureStdout();
    f();
    // Draining again waits until LineOutput's writer has passed all of f's lines to stdout before
    // the capture ends.
    oslog::LineOutput::standardOutput().drain(hangGuard);
    return testing::internal::GetCapturedStdout();
}

// The function counts occurrences of line followed by a newline; each search restarts one
// character past the last match.
std::size_t countLines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
    return n;
}

// The file has 10002 lines: one good line, 10000 dropped lines, then another good line.
TEST_F(SourceControlTest, LinesDroppedWhileAnAlertIsOpenAreSummedUpByKindWhenItCloses) {
    const auto good = generatedLines(3);
    std::vector<std::string> lines{good[0]};
    // i % 3 == 2 holds for i = 2, 5, …, 9998, which gives 3333 invalid values and 6667 missing
    // keys; the first line (i = 0, missing) gets its own alert, leaving 6666 + 3333 = 9999 for the
    // summary.
    for (int i = 0; i < 10000; ++i) lines.push_back(i % 3 == 2 ? withTextSequence(good[1]) : withoutSequenceKey(good[1]));
    lines.push_back(good[2]);
    // These guards confirm the rewrites found the key; otherwise the lines would be unchanged and
    // no line would be dropped.
    ASSERT_NE(lines[1], good[1]);
    ASSERT_NE(lines[3], good[1]);
    writeLines(dir / "events.jsonl", lines);

    // The user reads the first alert until the whole file is read.
    alerts.presenter->whileOpen = [&] { waitUntil([&] { return delegate.loads == 1; }); };
    const std::string out = capturedStdout([&] {
        vc.openEventFiles(dir / "events.jsonl");
        // Two alerts are expected: one for the first dropped line and one summary raised after it
        // closes.
        ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && alerts.alerts().size() == 2; }));
    });
    // Only the two good lines become rows.
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 2; }));

    ASSERT_EQ(alerts.alerts().size(), 2u);
    // A peak of one shows the summary did not open until the first alert had closed.
    EXPECT_EQ(alerts.presenter->mostOpen, 1);
    const std::string missing =
        "Event was missing JSON key \"global_seq_num\" and therefore is not included in the processed events";
    const std::string invalid =
        "Event has an invalid value for JSON key \"global_seq_num\" and therefore is not included in the processed "
        "events";
    EXPECT_EQ(alerts.alerts()[0].messageText, "Event Processing Error");
    EXPECT_EQ(alerts.alerts()[0].informativeText.toStdString(), missing);
    EXPECT_EQ(alerts.alerts()[1].messageText, "Event Processing Error");
    // The counts are broken down by kind; the × sign separates each count from its kind.
    EXPECT_EQ(alerts.alerts()[1].informativeText,
              "9999 more events were not included in the processed events:\n"
              "6666 \u00d7 missing JSON key \"global_seq_num\"\n"
              "3333 \u00d7 invalid value for JSON key \"global_seq_num\"");
    // Every line of the summary is written out on its own.
    EXPECT_EQ(countLines(out, missing), 6666u);
    // These counts match the summary exactly, so the dropped line shown in the first alert is not
    // in the printed lines.
    EXPECT_EQ(countLines(out, invalid), 3333u);

    // Once the summary has closed, the next dropped line has an alert of its own.
    vc.handleLoggerError(es::ESLogger::Error(Kind::jsonMissingKey, "time"));
    // A third alert with its own text shows that summing stops once no alert is open.
    ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() == 3; }));
    EXPECT_EQ(alerts.alerts()[2].informativeText,
              "Event was missing JSON key \"time\" and therefore is not included in the processed events");
}

// whileOpen lets queued work run while each alert is open; this would give a second alert a chance
// to open on top of it.
TEST_F(SourceControlTest, AlertsOpenOneAtATimeInTheOrderRaised) {
    alerts.presenter->whileOpen = [] { settle(); };
    for (const char* message : {"first", "second", "third"})
        vc.handleLoggerError(es::ESLogger::Error(Kind::errorReadingFromFile, message));
    ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() == 3; }));
    // A peak of one means the three alerts were shown one after another, never nested.
    EXPECT_EQ(alerts.presenter->mostOpen, 1);
    std::vector<std::string> texts;
    for (const qm::Alert& alert : alerts.alerts()) texts.push_back(alert.informativeText.toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
}

// A load that runs out of memory can fail in its decoding and in the store at once, each
// telling "out of memory": one alert says it while it is queued or open.
TEST_F(SourceControlTest, AnInternalErrorThatAnAlertShowsAlreadyRaisesNone) {
    // One error value is raised three times: twice from the test body and once from inside the
    // open alert.
    const es::ESLogger::Error outOfMemory(Kind::internalError, "out of memory");
    bool raised = false;
    alerts.presenter->whileOpen = [&] {
        // std::exchange makes only the first alert raise the error again, and it does so while
        // that alert is open.
        if (!std::exchange(raised, true)) vc.handleLoggerError(outOfMemory);  // while open
        settle();
    };
    vc.handleLoggerError(outOfMemory);
    vc.handleLoggerError(outOfMemory);  // while queued
    // This error has the same kind but different text, and it still gets an alert, so duplicates
    // are matched by text.
    vc.handleLoggerError(es::ESLogger::Error(Kind::internalError, "tail: boom"));
    // Waiting for open == 0 ensures both alerts have closed before the list is compared.
    ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() == 2 && alerts.presenter->open == 0; }));
    settle();
    std::vector<std::string> texts;
    for (const qm::Alert& alert : alerts.alerts()) texts.push_back(alert.informativeText.toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"out of memory", "tail: boom"}));

    // Once it has closed, the same failure is told again.
    vc.handleLoggerError(outOfMemory);
    // After the alert has closed, the same text raises a new alert.
    ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() == 3; }));
    EXPECT_EQ(alerts.alerts()[2].informativeText, "out of memory");
}

// The file holds plain words, not events.
TEST_F(SourceControlTest, AnInvalidFileAlertsAndStillEndsTheLoad) {
    writeLines(dir / "notes.txt", {"hello", "world"});
    vc.openEventFiles(dir / "notes.txt");
    // The load still ends with one eventsDidLoad even though the file is invalid.
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && !alerts.alerts().empty(); }));
    EXPECT_EQ(alerts.alerts()[0].messageText, "ESLogger JSON file invalid");
    EXPECT_EQ(alerts.alerts()[0].informativeText,
              "Either cannot read from file or the data in the file appears to be invalid and cannot be parsed.");
    // The subtitle is waited for, because it may update after the alert.
    ASSERT_TRUE(waitUntil([&] { return vc.subtitle() == "0 of 0-events, 0-programs"; }));
}

// Opening two files back to back should read each one once: 30 + 40 = 70 rows, with none repeated
// or lost.
TEST_F(SourceControlTest, FilesOpenedOneAfterTheOtherAreEachReadOnce) {
    writeLines(dir / "a.jsonl", generatedLines(30, 1));
    writeLines(dir / "b.jsonl", generatedLines(40, 2));
    vc.openEventFiles(dir / "a.jsonl");
    vc.openEventFiles(dir / "b.jsonl");
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 2; }));
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 70; }));
}

// For kinds marked printsUnknown, the alert has the generic title and empty text, and stdout gets
// "unknown error - " followed by the error's description.
TEST_F(SourceControlTest, ErrorAlertsByCase) {
    const std::string missingRoot =
        "When processing events live Quillmark needs to be run as the root user - which is a requirment of ESLogger "
        "(Apple). This can be done using sudo command";
    const std::string missingTCC =
        "When processing events live Quillmark needs to have TCC Full Disk Access - which is a requirement of "
        "ESLogger (Apple). This can be enabled using Settings -> Privacy and Security -> Full Disk Access";
    struct Case {
        Kind kind;
        std::string payload, title, text;
        bool printsUnknown;
    };
    const Case cases[] = {
        {Kind::errorReadingFromFile, "Permission Denied", "ESLogger reading from file failed", "Permission Denied", false},
        {Kind::jsonMissingKey, "time", "Event Processing Error",
         "Event was missing JSON key \"time\" and therefore is not included in the processed events", false},
        {Kind::jsonInvalidValue, "event_type", "Event Processing Error",
         "Event has an invalid value for JSON key \"event_type\" and therefore is not included in the processed events",
         false},
        {Kind::internalError, "tail: boom", "Internal Error", "tail: boom", false},
        {Kind::needRootPermission, "", "ESLogger Error", missingRoot, false},
        {Kind::needTCCFullDiskAccess, "", "ESLogger Error", missingTCC, false},
        {Kind::invalidDataInFile, "", "ESLogger JSON file invalid",
         "Either cannot read from file or the data in the file appears to be invalid and cannot be parsed.", false},
        {Kind::jsonDecodeError, "bad line", "Event Processing Error", "", true},
        {Kind::noValidRequestedEvents, "", "Event Processing Error", "", true},
        {Kind::cannotListESLoggerEvents, "", "Event Processing Error", "", true},
        {Kind::tooManyConnections, "", "Event Processing Error", "", true},
        {Kind::invalidArgument, "", "Event Processing Error", "", true},
        {Kind::needEntitlement, "", "Event Processing Error", "", true},
    };
    for (const Case& c : cases) {
        // The trace reports the kind as a number, which identifies the failing case.
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Clearing between cases lets each case expect exactly one alert.
        alerts.alerts().clear();
        const es::ESLogger::Error error(c.kind, c.payload);
        const std::string out = capturedStdout([&] { vc.handleLoggerError(error); });
        // Every other kind must print nothing.
        EXPECT_EQ(out, c.printsUnknown ? "unknown error - " + error.description() + "\n" : "");
        ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() == 1; }));
        // Every case uses the warning style.
        EXPECT_EQ(alerts.alerts()[0].style, qm::Alert::Style::warning);
        EXPECT_EQ(alerts.alerts()[0].messageText.toStdString(), c.title);
        EXPECT_EQ(alerts.alerts()[0].informativeText.toStdString(), c.text);
    }
}

TEST_F(SourceControlTest, StopWithoutASourceDoesNothing) {
    vc.stopEvents();
    // A load afterwards reports exactly its own end.
    writeLines(dir / "events.jsonl", generatedLines(5));
    vc.openEventFiles(dir / "events.jsonl");
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1; }));
    settle();
    // After settle the count is still one, so stopping without a source produced no extra load
    // signal.
    EXPECT_EQ(delegate.loads, 1);
}

TEST_F(SourceControlTest, ClearDropsAFileSourceAndEveryEvent) {
    writeLines(dir / "events.jsonl", generatedLines(20));
    vc.openEventFiles(dir / "events.jsonl");
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && rows(vc) == 20; }));
    // Apple-binary filtering reads true before the clear, so the isFiltering check below runs with
    // that option on.
    EXPECT_TRUE(vc.filterAppleBinaries());
    vc.clearEvents();
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 0; }));
    // Clearing releases a file source; the tail test below shows a tail source is kept.
    EXPECT_EQ(vc.eslogger(), nullptr);
    EXPECT_FALSE(vc.filters.isFiltering());
    EXPECT_TRUE(vc.filters.allPrograms.empty());
    EXPECT_EQ(vc.subtitle(), "0 of 0-events, 0-programs");
}

// Twelve lines: five are written before following starts, and seven are appended after the clear.
TEST_F(SourceControlTest, FollowClearKeepsTheTailAndStopEndsIt) {
    auto lines = generatedLines(12);
    writeLines(dir / "live.jsonl", {lines.begin(), lines.begin() + 5});
    vc.startTail(dir / "live.jsonl");
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 5; }));
    // A copy of the pointer is kept to compare identity after the clear and to check isRunning
    // after the stop.
    auto tail = vc.eslogger();
    ASSERT_NE(dynamic_cast<es::ESLoggerTail*>(tail.get()), nullptr);

    // Clearing keeps the tail source: later lines refill the store.
    vc.clearEvents();
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 0; }));
    EXPECT_EQ(vc.eslogger(), tail);
    {
        // Appending to the file is what tail picks up as new lines.
        std::ofstream out(dir / "live.jsonl", std::ios::app);
        for (std::size_t i = 5; i < lines.size(); ++i) out << lines[i] << '\n';
    }
    // The store refills with the 12 − 5 = 7 appended lines only.
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 7; }));

    vc.stopEvents();
    EXPECT_EQ(vc.eslogger(), nullptr);
    // Stopping the tail ends the load once, without raising any alert.
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1; }));
    EXPECT_FALSE(tail->isRunning());
    EXPECT_TRUE(alerts.alerts().empty());
}

// Five lines are written before following starts, and fifteen are appended while the clock is
// held.
TEST_F(SourceControlTest, StopShowsWhatArrivedAndNothingOfItReachesTheNextCapture) {
    const auto lines = generatedLines(20);
    writeLines(dir / "live.jsonl", {lines.begin(), lines.begin() + 5});
    vc.startTail(dir / "live.jsonl");
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 5; }));
    vc.holdClock();  // from here on the lines wait in the background list
    {
        std::ofstream out(dir / "live.jsonl", std::ios::app);
        for (std::size_t i = 5; i < lines.size(); ++i) out << lines[i] << '\n';
    }
    // Waits until the 15 appended lines sit in the background list; on failure, the count reached
    // is printed.
    ASSERT_TRUE(waitUntil([&] { return vc.backgroundEventCount() == 15; })) << vc.backgroundEventCount();

    vc.stopEvents();
    // Stopping empties the background list at once.
    EXPECT_EQ(vc.backgroundEventCount(), 0u);
    // All 5 + 15 = 20 events are shown after the stop.
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && rows(vc) == 20; })) << rows(vc);

    // Delete Events, then a new file: the store holds that file alone.
    vc.clearEvents();
    writeLines(dir / "next.jsonl", generatedLines(7, 3));
    // Moving the clock forward 3 s would let a refresh run if anything were left waiting from the
    // earlier capture.
    vc.advance(std::chrono::seconds(3));
    vc.openEventFiles(dir / "next.jsonl");
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 2 && rows(vc) == 7; })) << rows(vc);
    settle();
    // The store holds the new file's 7 events and none of the earlier 20.
    EXPECT_EQ(vc.filters.allEvents.size(), 7u);
}

TEST_F(SourceControlTest, DeleteEventsDropsTheWaitingEvents) {
    vc.addEvent(openEvent("/bin/a", 1, 1001));
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 1; }));
    vc.holdClock();
    vc.addEvent(openEvent("/bin/a", 1, 1002));
    vc.addEvent(openEvent("/bin/b", 2, 1003));
    // With the clock held, both events wait in the background list while the table still shows one
    // row.
    ASSERT_EQ(vc.backgroundEventCount(), 2u);

    vc.clearEvents();
    EXPECT_EQ(vc.backgroundEventCount(), 0u);
    vc.advance(std::chrono::seconds(3));  // a refresh now would find the two, had they stayed
    const auto lines = generatedLines(4, 5);
    writeLines(dir / "next.jsonl", lines);
    vc.openEventFiles(dir / "next.jsonl");
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && rows(vc) == 4; })) << rows(vc);
    settle();
    std::vector<std::int64_t> expected;
    for (const auto& line : lines) expected.push_back(es::decodeMessage(line)->global_seq_num);
    // Only the new file's sequence numbers are shown, in file order, so the two waiting events
    // were dropped.
    EXPECT_EQ(shownSeqs(vc), expected);
    EXPECT_EQ(vc.filters.allEvents.size(), 4u);
}

TEST_F(SourceControlTest, ANewSourceFirstFilesTheEventsWaitingBeforeIt) {
    vc.addEvent(openEvent("/bin/a", 1, 1001));
    ASSERT_TRUE(waitUntil([&] { return rows(vc) == 1; }));
    vc.holdClock();
    vc.addEvent(openEvent("/bin/a", 1, 1002));
    ASSERT_EQ(vc.backgroundEventCount(), 1u);

    const auto lines = generatedLines(3, 6);
    writeLines(dir / "next.jsonl", lines);
    vc.openEventFiles(dir / "next.jsonl");
    // 5 rows = 1 shown before the hold + 1 waiting + 3 from the file.
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1 && rows(vc) == 5; })) << rows(vc);
    // The waiting event is filed before the new source's events, so 1001 and 1002 lead.
    std::vector<std::int64_t> expected{1001, 1002};
    for (const auto& line : lines) expected.push_back(es::decodeMessage(line)->global_seq_num);
    EXPECT_EQ(shownSeqs(vc), expected);
}

TEST_F(SourceControlTest, StopRightAfterFollowLeavesNoTailRunning) {
    const auto lines = generatedLines(4);
    writeLines(dir / "live.jsonl", lines);
    vc.startTail(dir / "live.jsonl");
    // Stopping comes before the tail has been given any time to run.
    vc.stopEvents();
    EXPECT_EQ(vc.eslogger(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return delegate.loads == 1; }));
    {
        std::ofstream out(dir / "live.jsonl", std::ios::app);
        // This line, from seed 9, is written after the stop.
        out << generatedLines(1, 9)[0] << '\n';
    }
    // Advancing the clock and settling give any late work a chance to deliver it.
    vc.advance(std::chrono::seconds(3));
    settle();
    // No tail child process may still be reading this file.
    EXPECT_EQ(childprocs::running("tail", dir / "live.jsonl"), 0);
    // What tail passed on before the stop reached it may stay (on a loaded machine it
    // can read the whole file first); nothing written after the stop comes in.
    EXPECT_LE(vc.filters.allEvents.size() + vc.backgroundEventCount(), lines.size());
    // The stop ends the load exactly once.
    EXPECT_EQ(delegate.loads, 1);
}

}  // namespace
