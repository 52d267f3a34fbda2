// Network monitoring with its platform replaced: a filter configuration in memory, an
// XPC link that answers registrations as told, activation requests that the tests
// answer for the system, and an events view that records what it is given.

#include "NetworkMonitor.h"

#include <gtest/gtest.h>

#include <QAction>

#include <fstream>

#include "AlertPresenter.h"
#include "ESLoggerFile.h"
#include "FlowMessage.h"
#include "Symbols.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Status = NetworkStatus;
using sysext::OSSystemExtensionRequestResult;

// ---- doubles -------------------------------------------------------------------------

// A saved configuration and the manager's copy of it; completions run at once, on the
// caller's thread. A load or save fails with the error set for it; a save cuts a
// description that does not fit, as NEFilterManager does.
class FakeFilterManager final : public FilterManager {
public:
    // `saved` is what the preferences hold and `current` is the manager's working copy. A load
    // copies `saved` into `current` only on success, and a successful save writes the fitted
    // `current` into both.
    netext::FilterConfiguration saved, current;
    // When set, the load or save leaves both copies untouched and passes the error to its
    // completion. Tests set and reset these between steps of one scenario.
    std::optional<netext::Error> loadError, saveError;
    // These count calls, failing ones included. Tests add them together to prove that a path
    // neither loaded nor saved.
    int loads = 0, saves = 0;
    // Keyed by the token returned from `addConfigurationObserver`. Each entry keeps its queue so
    // `changeSaved` can post the block there rather than run it inline.
    std::map<std::uint64_t, std::pair<dispatch::DispatchQueue, std::function<void()>>> observers;

    // The completion runs before this returns, on the caller's thread. The monitor's continuation
    // after a load therefore starts inside the call; only what it posts to the main queue waits
    // for `settle`.
    void loadFromPreferences(netext::ErrorCompletion done) override {
        ++loads;
        if (!loadError) current = saved;
        done(loadError);
    }
    void saveToPreferences(netext::ErrorCompletion done) override {
        ++saves;
        // Both copies take the fitted form. Tests therefore read `saved.localizedDescription` to
        // see how much of a long description was kept.
        if (!saveError) saved = current = current.fitted();
        done(saveError);
    }
    // These accessors touch only `current`. A test can set `current.enabled` directly to stand for
    // a manager that already reports the filter on, with no load involved.
    bool isEnabled() const override { return current.enabled; }
    void setEnabled(bool on) override { current.enabled = on; }
    std::optional<netext::NEFilterProviderConfiguration> providerConfiguration() const override {
        return current.providerConfiguration;
    }
    void setProviderConfiguration(std::optional<netext::NEFilterProviderConfiguration> c) override {
        current.providerConfiguration = c;
    }
    std::optional<std::string> localizedDescription() const override { return current.localizedDescription; }
    void setLocalizedDescription(std::optional<std::string> d) override { current.localizedDescription = d; }
    std::uint64_t addConfigurationObserver(dispatch::DispatchQueue queue, std::function<void()> block) override {
        // Tokens start at 1 and go up by one per registration, and none is handed out twice by one
        // fake.
        observers.emplace(++lastToken, std::make_pair(std::move(queue), std::move(block)));
        return lastToken;
    }
    // Erasing a token that is not in the map does nothing.
    void removeConfigurationObserver(std::uint64_t token) override { observers.erase(token); }

    // Another process saved the configuration.
    void changeSaved(bool enabled) {
        // Both copies change, as if the manager had already reloaded the other process's save.
        // Only `enabled` is set; a provider configuration must be placed in `saved` beforehand.
        saved.enabled = enabled;
        current.enabled = enabled;
        // Each block is posted asynchronously to its own queue, so nothing observes the change
        // until the test drains the main queue.
        for (auto& [token, observer] : observers) observer.first.async(observer.second);
    }

private:
    std::uint64_t lastToken = 0;
};

// Answers every registration with `answer`, or keeps it pending when unset.
class FakeConnection final : public flowspur::IPCConnection {
public:
    // Defaults to accepting. Calling `reset()` makes every registration wait in `pending` until a
    // test calls its completion by hand.
    std::optional<bool> answer = true;
    // Completions are kept in arrival order. TearDown clears them because each one keeps the
    // monitor alive.
    std::vector<std::function<void(bool)>> pending;
    // One path is recorded per registration, answered or not, so its size counts registrations.
    std::vector<fs::path> bundles;
    // Held weakly so the fake does not keep the monitor alive. Tests compare `lock()` with the
    // monitor to see who receives flows.
    std::weak_ptr<flowspur::AppCommunication> exported;

    void registerWithExtension(const bundle::Bundle& bundle, std::shared_ptr<flowspur::AppCommunication> delegate,
                               std::function<void(bool)> completion) override {
        bundles.push_back(bundle.bundlePath());
        exported = std::move(delegate);
        // With an answer set, the completion runs synchronously inside the registration call.
        if (answer) completion(*answer);
        else pending.push_back(std::move(completion));
    }
};

// An event source with a settable running state.
class FakeSource final : public es::ESLoggerFile {
public:
    // The path only satisfies the base constructor. `isRunning` answers from the `running` flag
    // alone, which tests flip to drive the activity indicator rules.
    FakeSource() : ESLoggerFile("/nonexistent", {}, {}, logging::Logger::Level::info) {}
    bool running = false;
    bool isRunning() const override { return running; }
};

class FakeEventsView final : public FlowEventsView {
public:
    // The source may be reset to null to stand for a view with no event source at all.
    std::shared_ptr<es::ESLogger> source;
    std::vector<es::ESMessage> added;
    std::shared_ptr<es::ESLogger> eventSource() const override { return source; }
    // Every event is recorded in order. Tests check that nothing is added until the main queue is
    // drained.
    void addEvent(es::ESMessage message) override { added.push_back(std::move(message)); }
};

class RecordingPresenter final : public AlertPresenter {
public:
    std::vector<Alert> shown;
    // Each alert is recorded and a default response is returned. The presenter is installed in
    // SetUp and the previous one is restored in TearDown.
    AlertResponse runModal(const Alert& alert) override {
        shown.push_back(alert);
        return {};
    }
};

// Creates `Contents` if needed and overwrites any existing Info.plist. One transition uses this to
// rewrite the extension's plist without its identifier.
void writePlist(const fs::path& bundle, const std::string& dictBody) {
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << dictBody
        << "</dict></plist>\n";
}

// Carries the identifier that the activation request must name, plus a Mach service name under the
// NetworkExtension key.
const std::string kExtensionInfo =
    "<key>CFBundleIdentifier</key><string>com.quillmark.Flowspur</string>"
    "<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>test.flowspur</string></dict>";

// ---- fixture -------------------------------------------------------------------------

class NetworkMonitorTest : public ::testing::Test {
public:
    void SetUp() override {
        // `mkdtemp` replaces the X's in place and returns the same buffer, so `root` copies the
        // unique directory name before `tmpl` goes out of scope.
        char tmpl[] = "/tmp/qm-net-XXXXXX";
        root = ::mkdtemp(tmpl);
        // The application bundle's name is the description a newly created configuration is
        // expected to take.
        writePlist(root / "Quillmark", "<key>CFBundleName</key><string>Quillmark</string>");
        writePlist(extensionPath(), kExtensionInfo);
        // The button starts gray, which is the tint expected for every status but running.
        button.setIcon(networkSymbolIcon(systemGrayColor));
        previousPresenter = setAlertPresenter(alerts);
        view->source = std::make_shared<FakeSource>();
        // The monitor is made last so that the fakes, the presenter and the view's source already
        // exist when it is created.
        makeMonitor();
    }
    void TearDown() override {
        // Detaching first means any blocks still queued on the main queue run against a monitor
        // whose window is gone, so they cannot reach the view or button that the fixture is about
        // to tear down.
        if (monitor) monitor->detachWindow();
        settle();
        // Registrations left unanswered hold the monitor, which holds the link.
        connection->pending.clear();
        setAlertPresenter(previousPresenter);
        // Removes the whole temporary tree, both bundles included, so each test starts with fresh
        // plists.
        fs::remove_all(root);
    }

    fs::path extensionPath() const {
        // This is the bundle the monitor is expected to find and register, and the one that
        // `kExtensionInfo` describes.
        return root / "Quillmark/Contents/Library/SystemExtensions/Flowspur.systemextension";
    }

    void makeMonitor() {
        NetworkPlatform platform;
        platform.filterManager = filter;
        platform.connection = connection;
        // Requests are stored instead of being sent to the system. Tests answer them by calling
        // the request's delegate with the outcome they want.
        platform.submitRequest = [this](std::shared_ptr<sysext::OSSystemExtensionRequest> r) {
            requests.push_back(std::move(r));
        };
        platform.mainBundle = root / "Quillmark";
        // The fixture keeps its own references to the filter and connection fakes, so tests can
        // inspect and steer them after the monitor holds them.
        monitor = NetworkMonitor::create(platform);
        monitor->setMonitorNetworkButton(&button);
        // Every call is appended: `true` when the indicator starts and `false` when it stops.
        monitor->setActivityIndicator([this](bool on) { animations.push_back(on); });
        monitor->setEventsView(view);
    }

    // The monitor and the fakes defer work to the main queue, so tests drain it after each trigger
    // before checking a result.
    static void settle() { dispatch::drainMainQueue(); }

    // A saved, enabled configuration as an earlier run leaves it.
    void savedEnabled() {
        filter->saved.enabled = true;
        // A provider configuration `{true, false}` is the same value a completed activation is
        // expected to save.
        filter->saved.providerConfiguration = netext::NEFilterProviderConfiguration{true, false};
    }

    // Brings the monitor to running through window loading with an enabled filter.
    void bringToRunning() {
        savedEnabled();
        monitor->windowDidLoad();
        settle();
        // A failing ASSERT here returns only from this helper, not from the calling test.
        ASSERT_EQ(monitor->networkStatus(), Status::running);
    }

    // Starts from stopped and leaves the activation request unanswered.
    sysext::OSSystemExtensionRequest& startUntilRequest() {
        monitor->toggleNetwork();
        settle();
        EXPECT_EQ(monitor->networkStatus(), Status::indeterminate);
        EXPECT_EQ(requests.size(), 1u);
        // The reference is to the request object owned through the shared pointer, so it stays
        // valid even if `requests` grows later.
        return *requests.back();
    }

    std::vector<std::string> mwcLog() const { return logs.messages("mwc"); }
    // The window's log lines with their levels; all of them under the window's subsystem.
    std::vector<std::pair<oslog::Level, std::string>> mwcEntries() const {
        // Only lines in the window's category are kept. Each one is also checked to carry the
        // subsystem named below.
        std::vector<std::pair<oslog::Level, std::string>> seen;
        for (const auto& e : logs.entries()) {
            if (e.category != "mwc") continue;
            EXPECT_EQ(e.subsystem, "com.quillmark.Vorn");
            seen.emplace_back(e.level, e.message);
        }
        return seen;
    }
    // Matches whole lines exactly; a prefix or a substring does not count.
    bool logged(std::string_view text) const {
        for (const auto& m : mwcLog()) {
            if (m == text) return true;
        }
        return false;
    }

    fs::path root;
    // These are shared with the monitor through the platform built in `makeMonitor`.
    std::shared_ptr<FakeFilterManager> filter = std::make_shared<FakeFilterManager>();
    std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
    std::vector<std::shared_ptr<sysext::OSSystemExtensionRequest>> requests;
    QAction button;
    std::vector<bool> animations;
    std::shared_ptr<FakeEventsView> view = std::make_shared<FakeEventsView>();
    std::shared_ptr<RecordingPresenter> alerts = std::make_shared<RecordingPresenter>();
    std::shared_ptr<AlertPresenter> previousPresenter;
    std::shared_ptr<NetworkMonitor> monitor;
    // Collects every log line emitted during the test; `clear()` lets one test check several cases
    // separately.
    oslog::LogCapture logs;
};

// ---- status transitions --------------------------------------------------------------

struct Transition {
    const char* name;
    // The callback never settles at its end; the test body drains the main queue once more before
    // checking.
    std::function<void(NetworkMonitorTest&)> run;  // arranges, triggers and settles
    Status expected;
};

// Makes gtest print a row by its name instead of by its bytes.
void PrintTo(const Transition& t, std::ostream* os) { *os << t.name; }

// Its message text is the one expected at the end of the failure log lines below.
const netext::Error kError{"NEFilterErrorDomain", 5, "The disk is gone."};

class NetworkTransitions : public NetworkMonitorTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(NetworkTransitions, EndInTheirStatus) {
    GetParam().run(*this);
    settle();
    EXPECT_EQ(monitor->networkStatus(), GetParam().expected);
    // Blue is expected only for running. Stopped and indeterminate both keep gray.
    EXPECT_EQ(symbolTint(&button), GetParam().expected == Status::running ? systemBlueColor : systemGrayColor);
}

const Transition kTransitions[] = {
    {"WindowLoadWithUnreadableConfiguration",
     [](NetworkMonitorTest& t) {
         // With an unreadable configuration on window load, the monitor settles on stopped.
         t.filter->loadError = kError;
         t.monitor->windowDidLoad();
     },
     Status::stopped},
    {"WindowLoadWithDisabledConfiguration", [](NetworkMonitorTest& t) { t.monitor->windowDidLoad(); }, Status::stopped},
    {"WindowLoadWithEnabledConfigurationRegistered",
     [](NetworkMonitorTest& t) {
         t.savedEnabled();
         t.monitor->windowDidLoad();
     },
     Status::running},
    {"WindowLoadWithEnabledConfigurationRefused",
     [](NetworkMonitorTest& t) {
         t.savedEnabled();
         // The saved configuration is enabled, but the refused registration leaves the monitor
         // stopped.
         t.connection->answer = false;
         t.monitor->windowDidLoad();
     },
     Status::stopped},
    {"ChangeNotificationDisabledWhileRunning",
     [](NetworkMonitorTest& t) {
         t.bringToRunning();
         t.filter->changeSaved(false);
     },
     Status::stopped},
    {"ChangeNotificationEnabledWhileStopped",
     [](NetworkMonitorTest& t) {
         t.monitor->windowDidLoad();
         t.settle();
         // Set on `saved` before the notification, because `changeSaved` copies only the enabled
         // flag.
         t.filter->saved.providerConfiguration = netext::NEFilterProviderConfiguration{true, false};
         t.filter->changeSaved(true);
     },
     Status::running},
    {"StartWithFilterEnabledRegistered",
     [](NetworkMonitorTest& t) {
         // The manager already reports enabled, so starting goes straight to registration without
         // a request.
         t.filter->current.enabled = true;
         t.monitor->toggleNetwork();
     },
     Status::running},
    {"StartWithFilterEnabledRefused",
     [](NetworkMonitorTest& t) {
         t.filter->current.enabled = true;
         t.connection->answer = false;
         t.monitor->toggleNetwork();
     },
     Status::stopped},
    {"StartWithoutExtensionIdentifier",
     [](NetworkMonitorTest& t) {
         // Rewrites the extension's plist with no CFBundleIdentifier, so a start has no identifier
         // to request activation for.
         writePlist(t.extensionPath(), "<key>CFBundleName</key><string>Flowspur</string>");
         t.monitor->toggleNetwork();
     },
     Status::stopped},
    {"RequestCompletedThenLoadSaveAndRegistration",
     [](NetworkMonitorTest& t) { t.startUntilRequest().delegate()->didFinishWithResult(*t.requests[0], {}); },
     Status::running},
    {"RequestCompletedThenRegistrationRefused",
     [](NetworkMonitorTest& t) {
         t.connection->answer = false;
         t.startUntilRequest().delegate()->didFinishWithResult(*t.requests[0], {});
     },
     Status::stopped},
    {"RequestCompletedThenLoadFails",
     [](NetworkMonitorTest& t) {
         auto& r = t.startUntilRequest();
         // Set after the request was sent, so only the load that follows completion fails.
         t.filter->loadError = kError;
         r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
     },
     Status::stopped},
    {"RequestCompletedThenSaveFails",
     [](NetworkMonitorTest& t) {
         auto& r = t.startUntilRequest();
         t.filter->saveError = kError;
         r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
     },
     Status::stopped},
    {"RequestCompletesAfterReboot",
     [](NetworkMonitorTest& t) {
         auto& r = t.startUntilRequest();
         // An activation that needs a reboot does not count as running.
         r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::willCompleteAfterReboot);
     },
     Status::stopped},
    {"RequestFails",
     [](NetworkMonitorTest& t) {
         auto& r = t.startUntilRequest();
         r.delegate()->didFailWithError(r, {"OSSystemExtensionErrorDomain", 13, "Needs root."});
     },
     Status::stopped},
    {"RequestNeedsUserApproval",
     [](NetworkMonitorTest& t) {
         auto& r = t.startUntilRequest();
         // Awaiting approval keeps the status indeterminate rather than stopped.
         r.delegate()->requestNeedsUserApproval(r);
     },
     Status::indeterminate},
    {"StopWithFilterNotEnabled",
     [](NetworkMonitorTest& t) {
         t.bringToRunning();
         // The manager now reports disabled, so stopping is expected to need no load or save.
         t.filter->current.enabled = false;
         t.monitor->toggleNetwork();
     },
     Status::stopped},
    {"StopWhenLoadFails",
     [](NetworkMonitorTest& t) {
         t.bringToRunning();
         // A stop whose load fails leaves monitoring running.
         t.filter->loadError = kError;
         t.monitor->toggleNetwork();
     },
     Status::running},
    {"StopWhenSaveFails",
     [](NetworkMonitorTest& t) {
         t.bringToRunning();
         // A stop whose save fails also leaves monitoring running.
         t.filter->saveError = kError;
         t.monitor->toggleNetwork();
     },
     Status::running},
    {"StopSaved",
     [](NetworkMonitorTest& t) {
         t.bringToRunning();
         t.monitor->toggleNetwork();
     },
     Status::stopped},
};

// Each instance is named by its row, so a failure names the transition.
INSTANTIATE_TEST_SUITE_P(Table, NetworkTransitions, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the steps behind the table ------------------------------------------------------

TEST_F(NetworkMonitorTest, WindowLoadIsIndeterminateUntilTheConfigurationIsLoadedAndThenFollowsIt) {
    // Registration stays pending, which exposes the indeterminate phase after the load has
    // finished.
    connection->answer.reset();
    savedEnabled();
    monitor->windowDidLoad();
    // Still indeterminate before any queued work has run.
    EXPECT_EQ(monitor->networkStatus(), Status::indeterminate);
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::indeterminate) << "waits for the registration";
    ASSERT_EQ(connection->pending.size(), 1u);
    EXPECT_EQ(connection->bundles[0], extensionPath());
    EXPECT_EQ(connection->exported.lock(), monitor) << "the monitor receives the flows";
    // The test answers the registration by hand, the way the extension would reply later.
    connection->pending[0](true);
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::running);
    // The change observer is installed only once the load has succeeded.
    EXPECT_EQ(filter->observers.size(), 1u);

    // Removing the observer uses the stored token, which empties the fake's map.
    monitor->removeNetworkObserver();
    EXPECT_TRUE(filter->observers.empty());
}

TEST_F(NetworkMonitorTest, NoObserverWhenTheConfigurationCannotBeLoaded) {
    filter->loadError = kError;
    monitor->windowDidLoad();
    settle();
    EXPECT_TRUE(filter->observers.empty());
    EXPECT_TRUE(logged("Failed to load the filter configuration: The disk is gone."));
}

// A toggle while indeterminate is treated as another start.
TEST_F(NetworkMonitorTest, ToggleWhileIndeterminateStartsAgain) {
    filter->current.enabled = true;
    // Pending registrations keep the status indeterminate between the two toggles.
    connection->answer.reset();
    monitor->toggleNetwork();
    settle();
    ASSERT_EQ(monitor->networkStatus(), Status::indeterminate);
    monitor->toggleNetwork();
    settle();
    EXPECT_EQ(connection->pending.size(), 2u) << "a second start, not a stop";
    EXPECT_EQ(filter->saves, 0);
    // The log shows the same two start lines twice and no stop line.
    EXPECT_EQ((std::vector<std::string>{"starting network flow", "registering with provider to start networkflow",
                                        "starting network flow", "registering with provider to start networkflow"}),
              mwcLog());
}

// With the manager already enabled, a start needs no activation request and no load or save.
TEST_F(NetworkMonitorTest, StartWithTheFilterEnabledOnlyRegisters) {
    filter->current.enabled = true;
    monitor->toggleNetwork();
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::running);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(filter->loads + filter->saves, 0);
}

// The request names the extension's bundle identifier, completes on the main queue and reports
// back to the monitor itself.
TEST_F(NetworkMonitorTest, ActivationRequestIsForTheExtensionOnTheMainQueueWithTheMonitorAsDelegate) {
    auto& r = startUntilRequest();
    EXPECT_EQ(r.identifier(), "com.quillmark.Flowspur");
    EXPECT_EQ(r.queue(), dispatch::DispatchQueue::main());
    EXPECT_EQ(r.delegate(), monitor);
    EXPECT_EQ((std::vector<std::string>{"starting network flow", "sending activation request to extension manager"}),
              mwcLog());
}

// A completed activation loads, enables and saves the configuration, then registers once.
TEST_F(NetworkMonitorTest, CompletedActivationCreatesTheConfigurationWithTheApplicationsName) {
    auto& r = startUntilRequest();
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
    settle();
    EXPECT_TRUE(filter->saved.enabled);
    EXPECT_EQ(filter->saved.providerConfiguration, (netext::NEFilterProviderConfiguration{true, false}));
    // The description comes from the application bundle's CFBundleName written in SetUp.
    EXPECT_EQ(filter->saved.localizedDescription, "Quillmark");
    EXPECT_EQ(connection->bundles.size(), 1u);
}

// An existing provider configuration and description are kept as they are; only the enabled flag
// changes.
TEST_F(NetworkMonitorTest, AnExistingConfigurationKeepsItsDescription) {
    filter->saved.providerConfiguration = netext::NEFilterProviderConfiguration{true, true};
    filter->saved.localizedDescription = "Named elsewhere";
    auto& r = startUntilRequest();
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
    settle();
    EXPECT_TRUE(filter->saved.enabled);
    EXPECT_EQ(filter->saved.providerConfiguration, (netext::NEFilterProviderConfiguration{true, true}));
    EXPECT_EQ(filter->saved.localizedDescription, "Named elsewhere");
}

// The enabled state is read when the request completes, not when it was sent, so enabling in
// between skips the load and save.
TEST_F(NetworkMonitorTest, CompletedActivationWithTheFilterEnabledMeanwhileOnlyRegisters) {
    auto& r = startUntilRequest();
    filter->current.enabled = true;
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::running);
    EXPECT_EQ(filter->loads + filter->saves, 0);
}

TEST_F(NetworkMonitorTest, FailedSavesLeaveTheManagerAsSaved) {
    // Enabling.
    auto& r = startUntilRequest();
    // Set after the request was sent, so only the save that follows completion fails.
    filter->saveError = kError;
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
    settle();
    EXPECT_TRUE(logged("Failed to save the filter configuration: The disk is gone."));
    EXPECT_FALSE(filter->saved.enabled);
    // The fake's failing save changes neither copy, so this checks that the manager's copy still
    // ends up reading not enabled.
    EXPECT_FALSE(filter->isEnabled()) << "a later start must activate and save again";
    EXPECT_TRUE(connection->bundles.empty());

    // Disabling: monitoring goes on and the filter stays enabled.
    filter->saveError.reset();
    monitor->toggleNetwork();
    settle();
    // The second start sends a fresh activation request, because the failed save left the filter
    // off.
    ASSERT_EQ(requests.size(), 2u);
    requests[1]->delegate()->didFinishWithResult(*requests[1], OSSystemExtensionRequestResult::completed);
    settle();
    ASSERT_EQ(monitor->networkStatus(), Status::running);
    filter->saveError = kError;
    monitor->toggleNetwork();
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::running);
    // A failed disable keeps monitoring running, and both copies still read enabled.
    EXPECT_TRUE(logged("Failed to disable filter configuration: The disk is gone."));
    EXPECT_TRUE(filter->saved.enabled);
    EXPECT_TRUE(filter->isEnabled()) << "a later stop must disable and save again";
}

// A description that read takes but that no file of the size read takes can hold
// (here 5,000 bytes, as a binary list might carry a shorter form of it) is cut when
// the configuration is saved: the filter still goes off, and an alert says so.
TEST_F(NetworkMonitorTest, ADescriptionCutToFitIsSaidInAnAlert) {
    // A 5,000-byte description sits in the saved configuration and is fitted only when the stop
    // saves it.
    filter->saved.localizedDescription = std::string(5000, 'q');
    bringToRunning();
    monitor->toggleNetwork();
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::stopped);
    EXPECT_FALSE(filter->saved.enabled);
    const std::size_t kept = filter->saved.localizedDescription.value_or("").size();
    // The kept length is bounded rather than exact: more than 3000 bytes and fewer than 4096. The
    // alert text must quote that exact count.
    EXPECT_GT(kept, 3000u);
    EXPECT_LT(kept, 4096u);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].style, Alert::Style::informational);
    EXPECT_EQ(alerts->shown[0].messageText, "The filter configuration's description was shortened");
    EXPECT_EQ(alerts->shown[0].informativeText,
              QString("Only its first %1 bytes are kept, so that the configuration fits in the 4096 bytes that are "
                      "read.")
                  .arg(kept));

    // Saved again as it now is, nothing more is said.
    monitor->toggleNetwork();
    settle();
    // The window load reached running without a request, so this start makes the first and only
    // one.
    ASSERT_EQ(requests.size(), 1u);
    requests[0]->delegate()->didFinishWithResult(*requests[0], OSSystemExtensionRequestResult::completed);
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::running);
    // Saving the already-fitted description shows no second alert.
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(NetworkMonitorTest, ActivationOutcomesAreLoggedAndAFailureIsShown) {
    auto& r = startUntilRequest();
    sysext::OSSystemExtensionProperties old{"com.quillmark.Flowspur", "1", "0.9", "/old"};
    sysext::OSSystemExtensionProperties next{"com.quillmark.Flowspur", "2", "1.0", "/new"};
    // Given the old and new properties, a request for an extension that is already installed is
    // answered with a replacement.
    EXPECT_EQ(r.delegate()->actionForReplacingExtension(r, old, next),
              sysext::OSSystemExtensionReplacementAction::replace);
    r.delegate()->requestNeedsUserApproval(r);
    EXPECT_EQ(monitor->networkStatus(), Status::indeterminate);
    EXPECT_EQ(symbolTint(&button), systemGrayColor);
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::willCompleteAfterReboot);
    r.delegate()->didFailWithError(r, {"OSSystemExtensionErrorDomain", 13, "Needs root."});
    // Failure alerts are posted to the main queue, so none appears until it is drained.
    EXPECT_TRUE(alerts->shown.empty()) << "the alert comes later, on the main queue";
    settle();

    // Replacement and approval lines are info-level with the identifiers and versions redacted. An
    // unexpected result and a failure are error-level.
    const std::vector<std::pair<oslog::Level, std::string>> expected = {
        {oslog::Level::info, "starting network flow"},
        {oslog::Level::debug, "sending activation request to extension manager"},
        {oslog::Level::info, "Replacing extension <private> version <private> with version <private>"},
        {oslog::Level::info, "Extension <private> requires user approval"},
        {oslog::Level::error, "Unexpected result 1 for system extension request"},
        {oslog::Level::error, "System extension request failed: Needs root."},
    };
    EXPECT_EQ(mwcEntries(), expected);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "System Extension Error");
    EXPECT_EQ(alerts->shown[0].informativeText, "Needs root.");
    EXPECT_EQ(alerts->shown[0].style, Alert::Style::warning);
    // The failure alert is a warning carrying the error's text and no extra buttons.
    EXPECT_TRUE(alerts->shown[0].buttons.isEmpty());
}

TEST_F(NetworkMonitorTest, OwnSavesAreFollowedByTheSameTest) {
    monitor->windowDidLoad();
    settle();
    auto& r = startUntilRequest();
    r.delegate()->didFinishWithResult(r, OSSystemExtensionRequestResult::completed);
    settle();
    // The notification of the own save: registers again and stays running.
    filter->changeSaved(true);
    settle();
    EXPECT_EQ(connection->bundles.size(), 2u);
    EXPECT_EQ(monitor->networkStatus(), Status::running);

    monitor->toggleNetwork();
    settle();
    // Once the filter is disabled, the notification stops monitoring and makes no new
    // registration.
    filter->changeSaved(false);
    settle();
    EXPECT_EQ(monitor->networkStatus(), Status::stopped);
    EXPECT_EQ(connection->bundles.size(), 2u);
}

// The fake load completes at once, but the observer would only be installed from work deferred to
// the main queue. By the time that runs, the window is already detached.
TEST_F(NetworkMonitorTest, ALoadThatEndsAfterTheWindowWentInstallsNoObserver) {
    monitor->windowDidLoad();
    monitor->detachWindow();
    settle();
    EXPECT_TRUE(filter->observers.empty());
}

TEST_F(NetworkMonitorTest, NotificationsAfterTheWindowWentChangeNothing) {
    monitor->windowDidLoad();
    settle();
    filter->saved.providerConfiguration = netext::NEFilterProviderConfiguration{true, false};
    // The map is copied because detaching removes the monitor's observers. Calling the copied
    // blocks directly stands for notifications that arrive late.
    auto observers = filter->observers;
    monitor->detachWindow();
    for (auto& [token, observer] : observers) observer.second();
    settle();
    // Despite an enabled provider configuration now being saved, a late notification registers
    // nothing.
    EXPECT_TRUE(connection->bundles.empty());
    EXPECT_TRUE(filter->observers.empty());
}

// ---- the progress indicator ----------------------------------------------------------

TEST_F(NetworkMonitorTest, ProgressIndicatorRules) {
    // The cast is valid because SetUp installed a FakeSource as the view's source.
    auto source = std::static_pointer_cast<FakeSource>(view->source);

    bringToRunning();
    // Indeterminate leaves the indicator alone, and reaching running starts it once.
    EXPECT_EQ(animations, (std::vector<bool>{true})) << "indeterminate leaves it alone, running starts it";

    // Stopped while a source runs: the source's animation goes on.
    source->running = true;
    // Stopped while the source runs: no call is made, so the source's animation goes on.
    filter->changeSaved(false);
    settle();
    EXPECT_EQ(animations, (std::vector<bool>{true}));

    // Stopped with a source that is not running, and with no source at all.
    source->running = false;
    // The status is already stopped, yet a repeated disable notification still applies the
    // indicator rule.
    filter->changeSaved(false);
    settle();
    EXPECT_EQ(animations, (std::vector<bool>{true, false}));
    view->source.reset();
    // With no source at all, stopping turns the indicator off as well.
    filter->changeSaved(false);
    settle();
    EXPECT_EQ(animations, (std::vector<bool>{true, false, false}));
}

// ---- the extension bundle ------------------------------------------------------------

TEST_F(NetworkMonitorTest, ExtensionBundleIsTheFirstVisibleEntryAndIsKept) {
    // A hidden entry with the same plist is ignored, so the visible bundle is still the one found.
    writePlist(root / "Quillmark/Contents/Library/SystemExtensions/.hidden", kExtensionInfo);
    EXPECT_EQ(monitor->extensionBundle().bundlePath(), extensionPath());
    fs::remove_all(extensionPath());
    // Deleting the bundle does not change the answer, because the path found first is kept.
    EXPECT_EQ(monitor->extensionBundle().bundlePath(), extensionPath());
}

using NetworkMonitorDeathTest = NetworkMonitorTest;

TEST_F(NetworkMonitorDeathTest, ABrokenApplicationBundleStopsTheProcess) {
    // The threadsafe style re-runs the test binary for each death, so the monitor from SetUp
    // exists in every child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path extensions = root / "Quillmark/Contents/Library/SystemExtensions";
    fs::remove_all(extensions);
    // The expected texts are regular expressions. The three cases are a missing directory, an
    // empty one, and a plain file where the bundle belongs.
    EXPECT_DEATH(monitor->extensionBundle(), "Failed to get the contents of file://.*/SystemExtensions: ");
    fs::create_directories(extensions);
    EXPECT_DEATH(monitor->extensionBundle(), "Failed to find any system extensions");
    std::ofstream(extensions / "Flowspur.systemextension") << "not a folder";
    EXPECT_DEATH(monitor->extensionBundle(),
                 "Failed to create a bundle with URL file://.*/Flowspur.systemextension");
}

// ---- flow intake ---------------------------------------------------------------------

// A flow message as the extension writes it, with the given sequence number.
std::string flowText(std::int64_t seq, std::int64_t protocol = 6) {
    // Sequence numbers and the protocol are parameters; every other field is fixed. Both sequence
    // numbers start equal to `seq`.
    flowspur::NFESMessage m;
    m.time = "2024-01-02T03:04:05.678+0000";
    m.seq_num = seq;
    m.global_seq_num = seq;
    auto& f = m.event.networkflow;
    f.instigator.executable.path = "/usr/bin/curl";
    f.remote_address = "127.0.0.1";
    f.remote_port = "8080";
    f.local_address = "127.0.0.1";
    f.local_port = "50000";
    f.flow_protocol = protocol;
    f.flow_family = 2;
    f.flow_type = 1;
    f.direction = "outbound";
    f.uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    m.process.executable.path = "/usr/bin/curl";
    return es::encodeJSON(m);
}

// The first event of the sample file (an exec event).
std::string sampleLine() {
    // `QM_SOURCE_DIR` must point at the source tree. If the file cannot be read, the line comes
    // back empty.
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/samples/events.jsonl");
    std::string line;
    std::getline(in, line);
    return line;
}

// A source whose last decoded message had this global sequence number.
std::shared_ptr<es::ESLogger> sourceAt(std::int64_t n) {
    auto source = std::make_shared<FakeSource>();
    // One line is fed to the source with its global number rewritten, so `lastGlobalSeqNum`
    // reports `n`.
    source->processEvent(rewriteGlobalSeqNum(sampleLine(), n));
    EXPECT_EQ(source->lastGlobalSeqNum(), n);
    return source;
}

TEST(ResequenceFlow, RewritesOnlyWhatThePatternMatches) {
    struct Case {
        const char* name;
        std::string text;
        std::int64_t n;
        std::string expected;
    };
    // Only `"global_seq_num":` followed directly by unsigned digits and then a comma is rewritten,
    // and every such place is. For example, 7 in "one" becomes 42, while a closing brace, a blank,
    // a sign, quotes or a longer key leave the text as it was.
    const Case cases[] = {
        {"one", R"({"seq_num":7,"global_seq_num":7,"x":1})", 42, R"({"seq_num":7,"global_seq_num":42,"x":1})"},
        {"negative number", R"({"global_seq_num":7,"x":1})", -1, R"({"global_seq_num":-1,"x":1})"},
        {"twice", R"({"global_seq_num":1,"a":{"global_seq_num":22,"b":0}})", 5,
         R"({"global_seq_num":5,"a":{"global_seq_num":5,"b":0}})"},
        {"last key", R"({"a":1,"global_seq_num":7})", 5, R"({"a":1,"global_seq_num":7})"},
        {"blank after colon", R"({"global_seq_num": 7,"a":1})", 5, R"({"global_seq_num": 7,"a":1})"},
        {"blank before comma", R"({"global_seq_num":7 ,"a":1})", 5, R"({"global_seq_num":7 ,"a":1})"},
        {"no digits", R"({"global_seq_num":,"a":1})", 5, R"({"global_seq_num":,"a":1})"},
        {"text value", R"({"global_seq_num":"7","a":1})", 5, R"({"global_seq_num":"7","a":1})"},
        {"signed value", R"({"global_seq_num":-7,"a":1})", 5, R"({"global_seq_num":-7,"a":1})"},
        {"longer key", R"({"my_global_seq_num":7,"a":1})", 5, R"({"my_global_seq_num":7,"a":1})"},
        {"unmatched then matched", R"({"global_seq_num":7}{"global_seq_num":8,})", 5,
         R"({"global_seq_num":7}{"global_seq_num":5,})"},
        {"at the end of the text", R"("global_seq_num":12)", 5, R"("global_seq_num":12)"},
        {"nothing", "", 5, ""},
    };
    // Each case is labelled by name so a mismatch shows which pattern broke.
    for (const Case& c : cases) EXPECT_EQ(rewriteGlobalSeqNum(c.text, c.n), c.expected) << c.name;
}

TEST_F(NetworkMonitorTest, FlowsTakeTheLastGlobalSequenceNumberOfTheCurrentSource) {
    const std::string text = flowText(3);
    view->source.reset();
    // With no source the text is returned unchanged, keeping the extension's own global number of
    // 3.
    EXPECT_EQ(monitor->resequenceFlow(text), text) << "no source: the extension's own number";
    view->source = std::make_shared<FakeSource>();
    // A source that has not decoded anything yet gives -1.
    EXPECT_NE(monitor->resequenceFlow(text).find("\"global_seq_num\":-1,"), std::string::npos)
        << "a source before its first event";
    view->source = sourceAt(2999);
    monitor->shareFlowUsingMessageString(text);
    // Flows are decoded and added on the main queue, so nothing arrives before settling.
    EXPECT_TRUE(view->added.empty()) << "added on the main queue";
    settle();
    ASSERT_EQ(view->added.size(), 1u);
    EXPECT_EQ(view->added[0].global_seq_num, 2999);
    // Only the global number is replaced: 2999 from the source, while `seq_num` keeps the
    // extension's 3.
    EXPECT_EQ(view->added[0].seq_num, 3);
    ASSERT_TRUE(view->added[0].event.get<es::ESEvent_networkflow>());
    EXPECT_EQ(view->added[0].event.get<es::ESEvent_networkflow>()->local_port, "50000");
    // A well-formed flow logs nothing.
    EXPECT_TRUE(mwcLog().empty());
}

TEST_F(NetworkMonitorTest, UnreadableAndForeignMessagesAreDropped) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<oslog::Level, std::string>> log;
    };
    std::string notUTF8 = flowText(3);
    // Swaps the first four-byte "curl" in the text for the bytes shown. This case expects the
    // message to be dropped with no log at all.
    notUTF8.replace(notUTF8.find("curl"), 4, "cu\xC0\xAF");
    const Case cases[] = {
        {"protocol outside the enumeration", flowText(3, 1234),
         {{oslog::Level::error, "Unable to convert json flow string to flow object"},
          {oslog::Level::debug, "<private>"}}},
        {"not JSON", "{\"global_seq_num\":3,",
         {{oslog::Level::error, "Unable to convert json flow string to flow object"},
          {oslog::Level::debug, "<private>"}}},
        {"another event kind", sampleLine(), {{oslog::Level::fault, "Expecting only NetworkFlow events, should never get here"}}},
        {"not UTF-8", notUTF8, {}},
    };
    for (const Case& c : cases) {
        // Clearing the capture lets each case's log lines be compared on their own.
        logs.clear();
        monitor->shareFlowUsingMessageString(c.text);
        settle();
        EXPECT_TRUE(view->added.empty()) << c.name;
        auto seen = mwcEntries();
        // The decoding error's own text follows as a third line.
        if (seen.size() == 3 && c.log.size() == 2) {
            EXPECT_EQ(seen[2].first, oslog::Level::debug) << c.name;
            EXPECT_TRUE(seen[2].second.starts_with("JSON decode error ")) << c.name << ": " << seen[2].second;
            seen.pop_back();
        }
        EXPECT_EQ(seen, c.log) << c.name;
    }
}

TEST_F(NetworkMonitorTest, FlowsAfterTheWindowWentAreDecodedAndDropped) {
    monitor->detachWindow();
    // After detaching, a flow is still decoded but is neither added to the view nor logged.
    monitor->shareFlowUsingMessageString(flowText(3));
    settle();
    EXPECT_TRUE(view->added.empty());
    EXPECT_TRUE(mwcLog().empty());
}

}  // namespace
