// The main window: confirmation before adding files, dropped files, the search
// field's categories and recent searches, the follow hint, deleting events, the
// toolbar tints, menu validation, closing while a source runs, and the activity
// indicator while a load waits to start.

#include <QDropEvent>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QTableView>
#include <QToolButton>
#include <QUrl>

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "EventTypeViewController.h"
#include "FailingAllocation.h"
#include "HeldPool.h"
#include "MainWindowController.h"
#include "ProgramViewItem.h"
#include "SaveEvents.h"
#include "ShownText.h"
#include "Symbols.h"
#include "UiTestSupport.h"
#include "ViewController.h"

// The save's writer, wrapped when this program is linked: the wrapper runs on the
// save's own thread, so memory runs out there and nowhere else (Qt's allocations are
// untouched).
std::atomic<long> savingFailsAt{-1};     // the save's allocation that fails; -1: none
// Written on the save's thread once the real writer returns and read on the test thread after a
// successful save, where it gives the index of that save's last allocation.
std::atomic<long> savingAllocations{0};  // the allocations the last save made
// The asm labels bind these two declarations to the linker's `__real_` and `__wrap_` names built
// from QM_WRITE_EVENTS. Calls to the writer therefore reach wrappedWriteEvents, and
// realWriteEvents reaches the unwrapped writer.
qm::SaveResult realWriteEvents(const std::filesystem::path& url, const std::vector<qm::EventItemPtr>& events,
                               const std::function<void()>& encodingFailed) __asm__("__real_" QM_WRITE_EVENTS);
qm::SaveResult wrappedWriteEvents(const std::filesystem::path& url, const std::vector<qm::EventItemPtr>& events,
                                  const std::function<void()>& encodingFailed) __asm__("__wrap_" QM_WRITE_EVENTS);
// Forwards every argument unchanged, so the save behaves exactly as unwrapped whenever
// savingFailsAt is -1.
qm::SaveResult wrappedWriteEvents(const std::filesystem::path& url, const std::vector<qm::EventItemPtr>& events,
                                  const std::function<void()>& encodingFailed) {
    // The guard lives for the whole real call, so both the count and the chosen failure cover only
    // the allocations that this call makes on this thread.
    const failalloc::OnThisThread allocations(savingFailsAt);
    qm::SaveResult result = realWriteEvents(url, events, encodingFailed);
    // Stored before returning, so by the time the window re-enables Save the count belongs to the
    // save that just ended.
    savingAllocations = allocations.made();
    return result;
}

namespace {

using Part = qm::ProgramViewItem::Part;
using testsupport::HeldPool;
using uitest::waitUntil;

// Records every alert and answers from a script (the first button, unticked,
// when the script is empty).
class ScriptedAlerts : public qm::AlertPresenter {
public:
    // Kept in the order shown, so tests can index the first alert, compare sizes before and after
    // a step, or read the newest with back().
    std::vector<qm::Alert> alerts;
    // Each entry is a button index and a suppression tick. With the buttons Continue and Cancel,
    // {1, false} picks Cancel, and {0, true} picks the first button with the box ticked.
    std::deque<qm::AlertResponse> answers;
    // The alert is recorded before the script is consulted, so a cancelled alert still counts in
    // alerts.
    qm::AlertResponse runModal(const qm::Alert& alert) override {
        alerts.push_back(alert);
        if (answers.empty()) return {};
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Used both in equality checks and as failure output; the tests only stream it when the vector
    // is non-empty.
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& a : alerts) texts.push_back(a.messageText.toStdString());
        return texts;
    }
};

// A main window whose file panels answer from a script.
class TestWindow : public qm::MainWindowController {
public:
    using MainWindowController::MainWindowController;
    // A nullopt entry or an exhausted script both answer as a cancelled panel.
    std::deque<std::optional<std::filesystem::path>> openAnswers, saveAnswers;
    // Counts every request for a panel, including cancelled ones, so tests can prove a panel was
    // or was not shown.
    int openAsks = 0, saveAsks = 0;
    std::optional<std::filesystem::path> askOpenURL() override { return answer(openAnswers, openAsks); }
    std::optional<std::filesystem::path> askSaveURL() override { return answer(saveAnswers, saveAsks); }
    // Loads and stops that the events view reported as ended.
    std::atomic<int> loadsEnded{0};
    // The base runs first, so once a waiting test sees the counter rise, the window has already
    // handled the end of the load.
    void eventsDidLoad() override {
        MainWindowController::eventsDidLoad();
        ++loadsEnded;
    }

private:
    // The counter rises before the script is checked. The third openEvents in the opening test
    // finds the script used up and still moves openAsks to 3.
    static std::optional<std::filesystem::path> answer(std::deque<std::optional<std::filesystem::path>>& script,
                                                       int& asks) {
        ++asks;
        if (script.empty()) return std::nullopt;
        auto next = script.front();
        script.pop_front();
        return next;
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    // The order matters. The application must exist before any widget, the defaults must be
    // registered before the window reads settings, and the scripted presenter is installed before
    // the window is built, so nothing reaches the previous presenter.
    void SetUp() override {
        uitest::setUpApplication();
        qm::registerDefaultSettings(settings);
        previous = qm::setAlertPresenter(presenter);
        window = std::make_unique<TestWindow>(settings);
    }
    // Settling before the reset delivers queued alerts to this test's presenter. The window is
    // destroyed before the previous presenter returns.
    void TearDown() override {
        uitest::settle();  // alerts queued by this test land here
        window.reset();
        qm::setAlertPresenter(previous);
    }

    qm::ViewController& view() { return *window->eventsViewController; }
    // Counts every loaded event, whatever the filters hide; shownEvents() gives the filtered list.
    std::size_t eventCount() { return view().filters.allEvents.size(); }

    // A JSON Lines file of open events of one program, pids from firstPid up.
    std::filesystem::path writeFile(const std::string& name, const std::string& program, int count, int firstPid,
                                    int firstSeq, std::int64_t euid = 501) {
        // For example, count 3, firstPid 300 and firstSeq 1 give pids 300, 301, 302 with sequence
        // numbers 1, 2, 3. Passing euid 0 makes root's events, which these tests treat as
        // annotated.
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i)
            lines.push_back(es::encodeMessage(uitest::openEvent(program, firstPid + i, firstSeq + i, i, euid)));
        const auto file = dir / name;
        uitest::writeLines(file, lines);
        return file;
    }

    // Opens the file as the command line does and waits for the load to end.
    void load(const std::filesystem::path& file, std::size_t expectedTotal) {
        // The counter is read before opening, so the end of an earlier load cannot satisfy the
        // wait. expectedTotal is cumulative: a file of 3 loaded onto 2 events expects 5.
        const int ended = window->loadsEnded;
        window->openEventFile(file);
        ASSERT_TRUE(waitUntil([&] { return window->loadsEnded > ended && eventCount() == expectedTotal; }))
            << eventCount();
    }

    // Returns null when no category has that title; callers dereference the result directly.
    QAction* categoryItem(const QString& title) {
        for (QAction* item : window->searchToolbar->searchMenuTemplate->actions())
            if (item->text() == title) return item;
        return nullptr;
    }

    // Lists only file names in the temporary folder, so a failed save can be shown to leave no
    // extra file beside its target.
    std::set<std::string> dirNames() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.insert(entry.path().filename());
        return names;
    }

    qm::InMemorySettings settings;
    // Held through a shared pointer because setAlertPresenter takes shared ownership.
    std::shared_ptr<ScriptedAlerts> presenter = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<qm::AlertPresenter> previous;
    uitest::TempDir dir;
    // Declared last, so it is destroyed before the temporary folder and the settings it was built
    // with, even if TearDown did not run.
    std::unique_ptr<TestWindow> window;
};

TEST_F(MainWindowTest, OpeningAsksForConfirmationOnlyWhenEventsAreLoaded) {
    const auto first = writeFile("first.json", "/usr/bin/ssh", 3, 300, 1);
    const auto second = writeFile("second.json", "/bin/ls", 2, 400, 10);

    // With no events loaded, openEvents goes straight to the panel without any confirmation.
    window->openAnswers = {first};
    window->openEvents();
    // The indicator is already on when openEvents returns, before the load has read anything.
    EXPECT_TRUE(window->isActivityAnimating());
    ASSERT_TRUE(waitUntil([&] { return !window->isActivityAnimating() && eventCount() == 3; }));
    EXPECT_TRUE(presenter->alerts.empty());
    EXPECT_EQ(window->openAsks, 1);

    // Cancel leaves everything as it was: no panel, no new source.
    presenter->answers = {{1, false}};
    // Events are now loaded, so the confirmation comes first, and the scripted Cancel stops before
    // the panel.
    window->openEvents();
    ASSERT_EQ(presenter->alerts.size(), 1u);
    const qm::Alert& alert = presenter->alerts[0];
    EXPECT_EQ(alert.style, qm::Alert::Style::warning);
    EXPECT_EQ(alert.messageText, "Potential feature unpredictability");
    EXPECT_EQ(alert.informativeText,
              "Loading multiple files at the same time works, but some features like `Time Warp` will provide "
              "unpredicatable results.  Continue without deleting existing events at own risk.");
    EXPECT_EQ(alert.buttons, QStringList({"Continue", "Cancel"}));
    EXPECT_EQ(window->openAsks, 1);
    EXPECT_FALSE(window->isActivityAnimating());

    // Continue adds the second file to the first.
    window->openAnswers = {second};
    // The answer script is empty, so the default first button, Continue, is chosen and the panel
    // is asked.
    window->openEvents();
    EXPECT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(window->openAsks, 2);
    // The 3 events of the first file plus the 2 of the second give 5.
    ASSERT_TRUE(waitUntil([&] { return !window->isActivityAnimating() && eventCount() == 5; }));

    // A cancelled panel starts nothing.
    window->openEvents();
    // The path script is used up, so the panel answers as cancelled and no load starts.
    EXPECT_EQ(window->openAsks, 3);
    EXPECT_FALSE(window->isActivityAnimating());
}

TEST_F(MainWindowTest, LoadNotYetStartedKeepsTheIndicatorOnThroughAStoppedNetworkStatus) {
    // The network half must already show stopped, so the status update below has something to
    // switch off.
    ASSERT_TRUE(waitUntil([&] { return window->networkStatus() == qm::NetworkStatus::stopped; }));
    // A FIFO blocks its reader until a writer opens it, so the load cannot finish before the test
    // writes.
    const auto pipe = dir / "events.pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    {
        // The load is queued and not yet reading when the network half shows stopped.
        HeldPool held;
        // Opened while the pool is held, so the load is queued but not yet running when the status
        // is redrawn.
        window->openEventFile(pipe);
        // Redrawing a stopped network status must not switch off the indicator that the queued
        // load still needs.
        window->network().updateNetworkStatusUI();
        EXPECT_TRUE(window->isActivityAnimating());
        // The source exists and reports running even before any of its work has begun.
        const auto source = view().eslogger();
        ASSERT_TRUE(source && source->isRunning());
    }
    const auto first = es::encodeMessage(uitest::openEvent("/usr/bin/ssh", 300, 1, 0));
    const auto second = es::encodeMessage(uitest::openEvent("/usr/bin/ssh", 301, 2, 1));
    // Opening the FIFO for writing releases the reader, and the temporary stream closes at the end
    // of the statement, which gives end of file so the load ends after two lines.
    std::ofstream(pipe, std::ios::binary) << first << '\n' << second << '\n';
    ASSERT_TRUE(waitUntil([&] { return window->loadsEnded == 1 && !window->isActivityAnimating(); }));
    EXPECT_EQ(eventCount(), 2u);
    // gtest evaluates the streamed text only on failure, so front() is only read when an alert
    // exists.
    EXPECT_TRUE(presenter->alerts.empty()) << presenter->messages().front();
}

TEST_F(MainWindowTest, DroppingWhileFollowingAsksAsOpenDoesAndSkipsWhatIsNotAnAbsoluteFile) {
    // The hint is turned off so tailEvents goes straight to the panel.
    settings.setValue(qm::keys::tailInfoPopupEnabled, false);
    window->openAnswers = {writeFile("followed.json", "/usr/bin/ssh", 2, 300, 1)};
    window->tailEvents();
    // At least one event, because the tail shows its first line at once and the rest later.
    ASSERT_TRUE(waitUntil([&] { return eventCount() >= 1; }));
    const auto tail = view().eslogger();
    ASSERT_TRUE(tail && tail->isRunning());
    const auto dropped = writeFile("dropped.json", "/bin/ls", 3, 400, 10);
    QMimeData data;
    // Only the last URL names a local absolute file. The others are a non-file scheme, a file URL
    // with a relative path, a mail link and inline data.
    data.setUrls({QUrl("about:blank"), QUrl("file:about:blank"), QUrl("mailto:someone@example.com"),
                  QUrl("data:text/plain,hello"), QUrl::fromLocalFile(QString::fromStdString(dropped.string()))});

    // Cancel: the tail goes on, nothing opens.
    presenter->answers = {{1, false}};
    // The drop asks the same question as opening, and Cancel makes the drop report failure.
    EXPECT_FALSE(window->performDragOperation(&data));
    EXPECT_EQ(presenter->messages(), std::vector<std::string>({"Potential feature unpredictability"}));
    EXPECT_EQ(view().eslogger(), tail);
    EXPECT_TRUE(tail->isRunning());

    // Continue: the tail is stopped as Stop does, and only the absolute file opens.
    EXPECT_TRUE(window->performDragOperation(&data));
    // With the script empty, Continue is chosen and the drop goes ahead.
    EXPECT_EQ(presenter->alerts.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return !tail->isRunning() && !window->isActivityAnimating(); }));
    // The 2 followed events plus the 3 dropped ones give 5; the four other names added nothing.
    ASSERT_TRUE(waitUntil([&] { return eventCount() == 5; })) << eventCount();
    uitest::settle();
    // The settle gives any late alert, for instance from stopping the tail or skipping names, a
    // chance to appear before the count is checked.
    EXPECT_EQ(presenter->alerts.size(), 2u) << presenter->messages().back();

    // Only names that are not local absolute files: nothing to open.
    QMimeData foreign;
    foreign.setUrls({QUrl("file:about:blank"), QUrl("mailto:someone@example.com")});
    // No usable file means no confirmation either: the alert count stays at 2.
    EXPECT_FALSE(window->performDragOperation(&foreign));
    EXPECT_EQ(presenter->alerts.size(), 2u);
}

TEST_F(MainWindowTest, DroppedFilesOpenEveryFilePathWithoutConfirmation) {
    // Events are loaded but no source runs, so the drop below asks nothing, unlike openEvents.
    load(writeFile("loaded.json", "/bin/cat", 1, 100, 1), 1);
    const auto a = writeFile("a.json", "/usr/bin/ssh", 2, 300, 10);
    const auto b = writeFile("b.json", "/bin/ls", 3, 400, 20);

    QMimeData three;
    three.setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string())), QUrl("https://example.com/events.json"),
                   QUrl::fromLocalFile(QString::fromStdString(b.string()))});
    // The web URL does not stop the drag from being accepted as a copy while local files are
    // present.
    EXPECT_EQ(window->draggingEntered(&three), Qt::CopyAction);
    EXPECT_TRUE(window->performDragOperation(&three));
    // The 1 loaded event plus 2 from a.json and 3 from b.json give 6; the web URL was skipped.
    ASSERT_TRUE(waitUntil([&] { return eventCount() == 6; })) << eventCount();
    EXPECT_EQ(presenter->messages(), std::vector<std::string>{});

    QMimeData webOnly;
    webOnly.setUrls({QUrl("https://example.com/events.json")});
    EXPECT_FALSE(window->performDragOperation(&webOnly));
    QMimeData text;
    // Plain text that looks like a path is not a URL, so it is neither accepted nor opened.
    text.setText("/tmp/events.json");
    EXPECT_EQ(window->draggingEntered(&text), Qt::IgnoreAction);
    EXPECT_FALSE(window->performDragOperation(&text));

    // The window's own drop handling goes the same way.
    QMimeData one;
    one.setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string()))});
    // Sent straight through Qt's event system, so the window's own enter and drop handlers are
    // exercised rather than the helper methods.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &one, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    // Dropping a.json again adds its 2 events once more, giving 8, so the same file loaded twice
    // is counted twice.
    ASSERT_TRUE(waitUntil([&] { return eventCount() == 8; })) << eventCount();
}

TEST_F(MainWindowTest, SearchCategorySetsPlaceholderAndSearchesTheTextAgain) {
    load(writeFile("mixed.json", "/usr/bin/ssh", 4, 320, 1), 4);  // pids 320..323
    // Eight categories; before any choice the field shows Program.
    ASSERT_EQ(window->searchToolbar->searchMenuTemplate->actions().size(), 8);
    EXPECT_EQ(window->searchToolbar->placeholderText(), "Program");

    window->searchToolbar->setText("321,323");
    // Choosing a category searches the field's current text again: pids 321 and 323 match, so 2 of
    // the 4 events show.
    categoryItem("PID")->trigger();
    EXPECT_EQ(window->searchToolbar->placeholderText(), "PID");
    EXPECT_EQ(view().filters.searchCategory, "PID");
    EXPECT_EQ(view().filters.searchString, "321,323");
    ASSERT_TRUE(waitUntil([&] { return view().shownEvents().size() == 2; }));
    EXPECT_EQ(window->searchToolbar->recentSearches(), QStringList({"321,323"}));

    // Each category in turn: the placeholder follows and the text is searched again.
    for (const char* title : {"Program", "Details", "AnyPID", "UID", "RPID", "PPID", "Annotations", "PID"}) {
        // Each trigger runs another search of the same text, nine in all, counting the first.
        categoryItem(title)->trigger();
        EXPECT_EQ(window->searchToolbar->placeholderText(), title);
        EXPECT_EQ(view().filters.searchCategory, title);
    }
    // Every search is remembered, the newest six are kept.
    EXPECT_EQ(window->searchToolbar->recentSearches().size(), 6);

    // Clearing the filters (Ctrl+K) puts the category back to its cleared state,
    // which searches as Program, and the field shows that.
    QAction* clear = window->action(TestWindow::Command::clearFilters);
    EXPECT_EQ(clear->shortcut(), QKeySequence("Ctrl+K"));
    clear->trigger();
    EXPECT_TRUE(window->searchToolbar->text().isEmpty());
    // Clearing sets the category to the empty string, not to Program, even though the placeholder
    // reads Program.
    EXPECT_EQ(view().filters.searchCategory, "");
    EXPECT_EQ(window->searchToolbar->placeholderText(), "Program");
    EXPECT_TRUE(categoryItem("Program")->isChecked());
    // An empty category searches program paths, so "abc" matches nothing and raises no alert.
    window->searchEvents("abc");
    uitest::settle();
    EXPECT_TRUE(presenter->alerts.empty()) << presenter->messages().front();
    EXPECT_EQ(view().filters.searchCategory, "");
    ASSERT_TRUE(waitUntil([&] { return view().shownEvents().empty(); }));
    // "ssh" matches the program /usr/bin/ssh of all 4 events.
    window->searchEvents("ssh");
    ASSERT_TRUE(waitUntil([&] { return view().shownEvents().size() == 4; }));
}

TEST_F(MainWindowTest, FollowHintShowsOncePerRequestUntilItsCheckBoxIsTicked) {
    // The hint is on by default, so the first tailEvents shows it.
    ASSERT_TRUE(settings.boolValue(qm::keys::tailInfoPopupEnabled));
    // The hint gets the default answer (first button, unticked), then the panel is asked and finds
    // no script.
    window->tailEvents();  // the panel is cancelled: nothing starts
    ASSERT_EQ(presenter->alerts.size(), 1u);
    const qm::Alert& hint = presenter->alerts[0];
    EXPECT_EQ(hint.style, qm::Alert::Style::informational);
    EXPECT_EQ(hint.messageText, "Start eslogger");
    EXPECT_TRUE(hint.showsSuppressionButton);
    EXPECT_TRUE(hint.informativeText.startsWith(
        "Using the Terminal.app you'll need to start `eslogger` redirecting STDOUT to a file.  Example:\n\n\n"
        "sudo eslogger fork exec exit > esloggerOutput.json\n\n\n"
        "    \"fork exec exit\" are example events, but you can include any or all ES events\n"
        "    supported events viewable by running `eslogger --list-events`\n\n\n"
        "Why `sudo`? eslogger requires `root` privileges to interface with ESAPI.\n"));
    EXPECT_TRUE(hint.informativeText.contains("README"));
    // The panel is still asked after the hint is dismissed.
    EXPECT_EQ(window->openAsks, 1);
    EXPECT_TRUE(settings.boolValue(qm::keys::tailInfoPopupEnabled));

    // Ticking the suppression box turns the setting off, but the panel is still asked this time.
    presenter->answers = {{0, true}};  // ticked
    window->tailEvents();
    EXPECT_EQ(presenter->alerts.size(), 2u);
    EXPECT_FALSE(settings.boolValue(qm::keys::tailInfoPopupEnabled));
    EXPECT_EQ(window->openAsks, 2);

    // With the setting off, no hint appears and only the panel is asked.
    window->tailEvents();
    EXPECT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(window->openAsks, 3);
}

TEST_F(MainWindowTest, FollowingGuardsMenuValidationAndClosingStopsTheTail) {
    settings.setValue(qm::keys::tailInfoPopupEnabled, false);
    QAction* open = window->action(TestWindow::Command::openEvents);
    QAction* tail = window->action(TestWindow::Command::tailEvents);
    QAction* stop = window->action(TestWindow::Command::stopEvents);
    QAction other("Other");
    // An action that is not one of the window's commands is always enabled.
    EXPECT_TRUE(window->validateUserInterfaceItem(&other));
    EXPECT_TRUE(window->validateUserInterfaceItem(open));
    EXPECT_TRUE(window->validateUserInterfaceItem(tail));
    // Stop is disabled while no source runs.
    EXPECT_FALSE(window->validateUserInterfaceItem(stop));

    const auto followed = writeFile("followed.json", "/usr/bin/ssh", 2, 300, 1);
    window->openAnswers = {followed};
    window->tailEvents();
    // The first line is shown at once; the rest wait for a later flush.
    ASSERT_TRUE(waitUntil([&] { return eventCount() >= 1; }));
    const auto source = view().eslogger();
    ASSERT_TRUE(source && source->isRunning());
    // While the tail runs, Open and Follow are disabled and Stop is enabled.
    EXPECT_FALSE(window->validateUserInterfaceItem(open));
    EXPECT_FALSE(window->validateUserInterfaceItem(tail));
    EXPECT_TRUE(window->validateUserInterfaceItem(stop));

    // Calling tailEvents directly while running gives a warning and asks no panel, so openAsks
    // stays 1.
    window->tailEvents();
    EXPECT_EQ(presenter->messages(), std::vector<std::string>({"Currently running, please stop first"}));
    EXPECT_EQ(window->openAsks, 1);

    // The window is shown so close goes through its normal close handling, which accepts and stops
    // the running tail.
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(source->isRunning());
}

TEST_F(MainWindowTest, SaveIsEnabledForAShownListAndNotWhileSaving) {
    QAction* save = window->action(TestWindow::Command::saveEvents);
    EXPECT_FALSE(window->validateUserInterfaceItem(save));  // nothing loaded
    load(writeFile("saved.json", "/usr/bin/ssh", 3, 300, 1), 3);
    EXPECT_TRUE(window->validateUserInterfaceItem(save));
    // A file load that has ended leaves nothing to stop.
    EXPECT_FALSE(window->validateUserInterfaceItem(window->action(TestWindow::Command::stopEvents)));

    // A search that shows nothing leaves nothing to save.
    window->searchEvents("no-such-program");
    // Save follows the shown list, not the loaded one: a search that hides every event disables
    // it.
    EXPECT_FALSE(window->validateUserInterfaceItem(save));
    window->searchEvents("");
    EXPECT_TRUE(window->validateUserInterfaceItem(save));

    const auto target = dir / "out.json";
    window->saveAnswers = {target};
    // The item itself follows the state once the queued validation after the load has run.
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
    save->trigger();
    // The window remembers which action started the save, so it can disable and later re-enable
    // that item.
    EXPECT_EQ(window->saveMenuItem, save);
    // Disabled at once, before the save's thread has finished.
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(window->validateUserInterfaceItem(save));
    ASSERT_TRUE(waitUntil([&] { return !presenter->alerts.empty(); }));
    EXPECT_EQ(presenter->messages(), std::vector<std::string>({"Save Completed."}));
    EXPECT_EQ(presenter->alerts[0].style, qm::Alert::Style::informational);
    // Enabled again by the time the completion alert has arrived.
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(uitest::readLines(target).size(), 3u);

    // A failed save shows one alert that names the cause, leaves the earlier file as it
    // was and nothing beside it, and gives Save back.
    struct Failure {
        const char* what;
        std::filesystem::path target;
        // A zero-based index into the save's own allocations.
        long failingAllocation;  // of the save's own, on its thread; -1: none
        const char* message;
        const char* cause;
    };
    // The save's last allocation comes after its file beside the target exists.
    const long lastAllocation = savingAllocations - 1;
    // At least one allocation is needed, otherwise the index would be -1, which means no failure.
    ASSERT_GE(lastAllocation, 0);
    const Failure failures[] = {
        {"no such folder", dir / "missing" / "out.json", -1, "File Access Error", "opening: No such file or directory"},
        {"out of memory", target, lastAllocation, "Save Error", "Unable to save file: out of memory"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.what);
        // Rewritten on each pass, so every case starts with the same earlier content to preserve.
        std::ofstream(target, std::ios::trunc) << "earlier\n";
        // Taken after the rewrite, so any file the failed save leaves beside the target shows up
        // as a difference.
        const auto files = dirNames();
        const std::size_t alerts = presenter->alerts.size();
        // Set before the trigger, so the save's thread sees it when the wrapper starts.
        savingFailsAt = failure.failingAllocation;
        window->saveAnswers = {failure.target};
        save->trigger();
        EXPECT_FALSE(save->isEnabled());
        // Save coming back means the failed save has finished.
        ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
        // Cleared at once, so no later save fails by accident.
        savingFailsAt = -1;
        // Lets the queued error alert arrive before it is counted.
        uitest::settle();
        ASSERT_EQ(presenter->alerts.size(), alerts + 1);
        EXPECT_EQ(presenter->alerts.back().messageText, failure.message);
        EXPECT_EQ(presenter->alerts.back().informativeText, failure.cause);
        EXPECT_TRUE(window->validateUserInterfaceItem(save));
        EXPECT_EQ(uitest::readLines(target), std::vector<std::string>{"earlier"});
        EXPECT_EQ(dirNames(), files);
    }
    // The next save completes.
    window->saveAnswers = {target};
    // A save after two failures completes normally and rewrites the target with the 3 events.
    save->trigger();
    ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
    uitest::settle();
    EXPECT_EQ(presenter->messages().back(), "Save Completed.");
    EXPECT_EQ(uitest::readLines(target).size(), 3u);

    // A cancelled panel saves nothing and leaves the item alone.
    save->trigger();
    // The save script is empty, so the panel is cancelled and the item never goes disabled.
    EXPECT_TRUE(save->isEnabled());
}

TEST_F(MainWindowTest, DeletingEventsAsksThenEmptiesStoreTypesAndFilters) {
    load(writeFile("delete.json", "/usr/bin/ssh", 3, 300, 1), 3);
    // Only open events are loaded, so one event type is listed; the wait covers the model's later
    // update.
    ASSERT_TRUE(waitUntil([&] { return window->typesViewController->model()->rowCount() == 1; }));
    window->filterAppleBinaries();
    ASSERT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemRedColor);

    // Cancel, the second button, leaves all 3 events in place.
    presenter->answers = {{1, false}};
    window->clearEvents();
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].messageText, "Delete all captured events?");
    EXPECT_EQ(presenter->alerts[0].informativeText, "This cannot be undone and all events will be removed.");
    EXPECT_EQ(presenter->alerts[0].buttons, QStringList({"Delete Events", "Cancel"}));
    EXPECT_EQ(eventCount(), 3u);

    // Text is put in the field so the deletion can be seen clearing it.
    window->searchToolbar->setText("ssh");
    // The empty script picks Delete Events, and the deletion happens before clearEvents returns.
    window->clearEvents();
    EXPECT_EQ(eventCount(), 0u);
    EXPECT_TRUE(window->typesViewController->sortedTypes.empty());
    EXPECT_TRUE(window->searchToolbar->text().isEmpty());
    EXPECT_FALSE(view().filters.isFiltering());
    EXPECT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemGrayColor);
    // The types model empties later than sortedTypes, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return window->typesViewController->model()->rowCount() == 0; }));
}

TEST_F(MainWindowTest, ToolbarTintsFollowFilterState) {
    load(writeFile("tints.json", "/usr/bin/ssh", 3, 300, 1, 0), 3);  // root's: annotated

    // Each call toggles: the first turns the Apple filter on (red), the second turns it off
    // (gray).
    window->filterAppleBinaries();
    EXPECT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemRedColor);
    window->filterAppleBinaries();
    EXPECT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemGrayColor);
    window->annotateEvents();
    EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemBlueColor);

    // The chain needs a selected row; without one it stays gray.
    window->filterPIDChain();
    // Without a selected row the chain does nothing, and the annotation filter stays on.
    EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemGrayColor);
    EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemBlueColor);

    // With one, it replaces every other filter: the others turn gray.
    window->filterAppleBinaries();
    // Waits until the table shows all 3 rows, so row 0 can be selected.
    ASSERT_TRUE(waitUntil([&] { return uitest::rows(view()) == 3; }));
    view().eventsTableView()->selectRow(0);
    // With a selection, the chain turns off the Apple and annotation filters in the filters
    // themselves, not only in their tints.
    window->filterPIDChain();
    EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemBlueColor);
    EXPECT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemGrayColor);
    EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemGrayColor);
    EXPECT_FALSE(view().filters.appleBinaryFilter);

    // Sets a time window starting at the first loaded event's timestamp.
    view().filters.setTimeWindow(view().filters.allEvents[0]->timestamp(), 60, -1);
    // Called directly, as the window is called when the warp is turned on, so its button turns
    // blue.
    window->timeWarpDidEnable();
    EXPECT_EQ(qm::symbolTint(window->warpFilterButton), qm::systemBlueColor);
    // With a window set, Time Warp turns it off: the end goes to 0 and the button turns gray.
    window->timeWarpEvents();
    EXPECT_EQ(view().filters.timeWindowEnd, 0);
    EXPECT_EQ(qm::symbolTint(window->warpFilterButton), qm::systemGrayColor);

    // Auto-scroll toggles in the view and its button's tint follows, blue when on.
    window->toggleAutoScroll();
    EXPECT_TRUE(view().autoScroll);
    EXPECT_EQ(qm::symbolTint(window->autoScroll), qm::systemBlueColor);
    window->toggleAutoScroll();
    EXPECT_FALSE(view().autoScroll);
    EXPECT_EQ(qm::symbolTint(window->autoScroll), qm::systemGrayColor);

    // Clearing the filters grays every filter button, whatever state each was in.
    window->clearFilters();
    for (QAction* item : {window->appleBinaryFilterButton, window->chainPIDButton, window->annotateEventsButton,
                          window->warpFilterButton})
        EXPECT_EQ(qm::symbolTint(item), qm::systemGrayColor);
}

TEST_F(MainWindowTest, EveryChainPathLeavesTheTintsAndTheSearchFieldMatchingTheFilters) {
    window->show();
    load(writeFile("ssh.json", "/usr/bin/ssh", 3, 300, 1, 0), 3);  // root's: annotated

    struct Path {
        const char* name;
        std::function<void()> chain;
    };
    // The three ways to chain a row's process, each run from the same starting state.
    const Path chains[] = {
        {"toolbar", [&] { window->filterPIDChain(); }},
        {"row menu",
         [&] {
             // Triggers every row-menu item titled Chain PID; the selected row decides which
             // process is chained.
             for (QAction* item : view().rowMenu()->actions())
                 if (item->text() == "Chain PID") item->trigger();
         }},
        {"program entry", [&] { uitest::clickEntryButton(view(), "/usr/bin/ssh", Part::chain); }},
    };
    for (const Path& path : chains) {
        SCOPED_TRACE(path.name);
        // Each path starts from cleared filters with all 3 root events showing.
        window->clearFilters();
        ASSERT_TRUE(waitUntil([&] { return uitest::rows(view()) == 3; }));
        categoryItem("UID")->trigger();
        window->searchToolbar->setText("0");
        // The field text and the filter search are both set, so field and filters agree before the
        // chain. Root's events have uid 0, so all 3 match.
        window->searchEvents("0");
        window->annotateEvents();
        ASSERT_TRUE(view().filters.annotateFilter);
        ASSERT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemBlueColor);
        // The chain uses the selected row, here the second.
        view().eventsTableView()->selectRow(1);

        path.chain();
        ASSERT_FALSE(view().filters.selectedPIDChain.pid.empty());
        EXPECT_FALSE(view().filters.annotateFilter);
        EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemBlueColor);
        EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemGrayColor);
        EXPECT_EQ(qm::symbolTint(window->appleBinaryFilterButton), qm::systemGrayColor);
        // The chain clears the search in the field, in its category placeholder and in the filters
        // together.
        EXPECT_TRUE(window->searchToolbar->text().isEmpty());
        EXPECT_EQ(window->searchToolbar->placeholderText(), "Program");
        EXPECT_TRUE(view().filters.searchString.empty());

        // The next click turns the annotation filter on, as its gray button says.
        window->annotateEvents();
        EXPECT_TRUE(view().filters.annotateFilter);
        EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemBlueColor);
        ASSERT_TRUE(waitUntil([&] { return uitest::rows(view()) >= 1; }));
        uitest::settle();  // the redraw keeps them
        EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemBlueColor);
        EXPECT_EQ(qm::symbolTint(window->annotateEventsButton), qm::systemBlueColor);
    }
    // A filter changed behind the window's back shows at the next redraw.
    window->clearFilters();
    // Enabled through the filters directly, bypassing the window's action, so only the redraw
    // after the reload can update the tint.
    view().filters.enableAppleBinaryFilter();
    view().reloadEvents();
    ASSERT_TRUE(waitUntil([&] { return qm::symbolTint(window->appleBinaryFilterButton) == qm::systemRedColor; }));
    EXPECT_TRUE(presenter->alerts.empty()) << presenter->messages().front();
}

// The buttons of a program's entry act on that program alone and leave the
// programs' selection as it is. The entry's key is the whole path, also where the
// window shows it cut.
TEST_F(MainWindowTest, ProgramEntrySavesOnlyItsEventsAndChainsItsProcesses) {
    window->show();
    // 100 characters past the display limit, so the window shows this path cut while the entry's
    // key stays whole.
    const std::string longPath = "/opt/" + std::string(qm::shownTextLimit + 100, 'q') + "/tool";
    // Totals are cumulative: 2, then 2+3 = 5, then 5+2 = 7.
    load(writeFile("ls.json", "/bin/ls", 2, 400, 10, 0), 2);
    load(writeFile("ssh.json", "/usr/bin/ssh", 3, 300, 1, 0), 5);
    load(writeFile("long.json", longPath, 2, 500, 20, 0), 7);
    const struct {
        std::string path;
        std::size_t events;
        std::unordered_set<std::int64_t> pids;
    } programs[] = {
        {"/usr/bin/ssh", 3, {300, 301, 302}},
        {longPath, 2, {500, 501}},
    };
    for (const auto& program : programs) {
        // Traced by length, so the long path is not printed in failure output.
        SCOPED_TRACE(program.path.size());
        window->clearFilters();
        // Whatever the table shows, the entry saves its own program's events.
        window->searchEvents("ls");
        ASSERT_TRUE(waitUntil([&] { return view().shownEvents().size() == 2; }));
        const auto target = dir / "only.json";
        presenter->alerts.clear();
        window->saveAnswers = {target};
        uitest::clickEntryButton(view(), program.path, Part::save);
        ASSERT_TRUE(waitUntil([&] { return !presenter->alerts.empty(); }));
        EXPECT_EQ(presenter->messages(), std::vector<std::string>({"Save Completed."}));
        const auto lines = uitest::readLines(target);
        ASSERT_EQ(lines.size(), program.events);
        for (const auto& line : lines) {
            // Each saved line holds the program's path as a quoted JSON string and nothing of
            // /bin/ls.
            EXPECT_NE(line.find("\"" + program.path + "\""), std::string::npos);
            EXPECT_EQ(line.find("/bin/ls"), std::string::npos);
        }
        // Saving from an entry leaves the programs' selection empty and the table's search as it
        // was.
        EXPECT_TRUE(view().filters.selectedPrograms.empty());
        EXPECT_EQ(view().shownEvents().size(), 2u);

        // The chain of its processes replaces every other filter and turns the button blue.
        window->annotateEvents();
        uitest::clickEntryButton(view(), program.path, Part::chain);
        // The chain covers exactly the program's own pids, for example 300, 301 and 302 for ssh.
        EXPECT_EQ(view().filters.selectedPIDChain.pid, program.pids);
        EXPECT_TRUE(view().filters.searchString.empty());
        EXPECT_FALSE(view().filters.annotateFilter);
        EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemBlueColor);
    }

    // Once its program is gone, the entry does nothing.
    auto* entries = qobject_cast<qm::ProgramViewItem*>(view().programsCollectionView()->itemDelegate());
    // Taken before the events are deleted, so it points at a program that will be gone.
    const QModelIndex ssh = uitest::programRow(view(), "/usr/bin/ssh");
    const int saveAsks = window->saveAsks;
    window->clearEvents();
    ASSERT_EQ(eventCount(), 0u);
    ASSERT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemGrayColor);
    // Called on the delegate with the stale index: no save panel is asked and no chain is set.
    entries->saveProcessEvents(ssh);
    entries->filterEventsByPIDChain(ssh);
    EXPECT_EQ(window->saveAsks, saveAsks);
    EXPECT_EQ(qm::symbolTint(window->chainPIDButton), qm::systemGrayColor);
}

// The programs pane draws its entries: it makes no widget per program, so a reload
// of many programs costs what a reload of a few does.
TEST_F(MainWindowTest, TheProgramsPaneMakesNoWidgetPerProgram) {
    window->show();
    const auto widgets = [&] {
        (void)window->grab();  // every entry in view drawn
        // Counts all descendants, since findChildren searches recursively by default.
        return window->findChildren<QWidget*>().size();
    };
    load(writeFile("few.json", "/usr/bin/ssh", 3, 300, 1), 3);
    ASSERT_TRUE(waitUntil([&] { return view().programsCollectionView()->model()->rowCount() == 1; }));
    const auto withOne = widgets();

    std::vector<std::string> lines;
    // 2000 programs with one event each, pids from 1000 and sequence numbers from 10.
    for (int i = 0; i < 2000; ++i)
        lines.push_back(es::encodeMessage(uitest::openEvent("/opt/tools/tool-" + std::to_string(i), 1000 + i, 10 + i)));
    uitest::writeLines(dir / "many.json", lines);
    // The 3 earlier events plus 2000 give 2003 in total.
    load(dir / "many.json", 2003);
    // One ssh program plus 2000 tools give 2001 entries.
    ASSERT_TRUE(waitUntil([&] { return view().programsCollectionView()->model()->rowCount() == 2001; }));
    EXPECT_EQ(widgets(), withOne);
    // Scrolling draws entries that were out of view, and the widget count still does not change.
    view().programsCollectionView()->scrollToBottom();
    EXPECT_EQ(widgets(), withOne);
}

}  // namespace
