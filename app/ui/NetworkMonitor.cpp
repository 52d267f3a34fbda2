/*
 * Runs network monitoring: it builds the process's platform services, draws the globe symbol,
 * drives the three-valued status through the start, stop and configuration-change paths, and turns
 * flow messages into events. A start or a stop first sets the status to indeterminate, then
 * reaches running or stopped through asynchronous filter-manager loads and saves, extension
 * activation and provider registration, whose completions hop to the main queue before they set
 * the status. Completion lambdas capture shared_from_this, so the monitor lives until they run;
 * only the configuration observer captures it weakly. Flow intake starts on the XPC queue, where
 * the text is resequenced under the events-view mutex and decoded, and ends on the main queue in
 * addFlowEvent.
 */
#include "NetworkMonitor.h"

#include <QAction>
#include <QColor>
#include <QPainter>
#include <QPixmap>

#include "AlertPresenter.h"
#include "ShownText.h"
#include "Symbols.h"
#include "TextForms.h"

namespace qm {

namespace fs = std::filesystem;
using sysext::OSSystemExtensionRequestResult;

// ---- platform ------------------------------------------------------------------------

namespace {

// The FilterManager of the application: one NEFilterManager.
class NEFilterManagerAdapter final : public FilterManager {
public:
    // Holds a reference, not a copy, so the wrapped manager must outlive the adapter; standard()
    // passes the process-wide shared manager. Every member forwards unchanged.
    explicit NEFilterManagerAdapter(netext::NEFilterManager& manager) : manager_(manager) {}
    void loadFromPreferences(netext::ErrorCompletion done) override { manager_.loadFromPreferences(std::move(done)); }
    void saveToPreferences(netext::ErrorCompletion done) override { manager_.saveToPreferences(std::move(done)); }
    bool isEnabled() const override { return manager_.isEnabled(); }
    void setEnabled(bool enabled) override { manager_.setEnabled(enabled); }
    std::optional<netext::NEFilterProviderConfiguration> providerConfiguration() const override {
        return manager_.providerConfiguration();
    }
    void setProviderConfiguration(std::optional<netext::NEFilterProviderConfiguration> c) override {
        manager_.setProviderConfiguration(c);
    }
    std::optional<std::string> localizedDescription() const override { return manager_.localizedDescription(); }
    void setLocalizedDescription(std::optional<std::string> d) override {
        manager_.setLocalizedDescription(std::move(d));
    }
    std::uint64_t addConfigurationObserver(dispatch::DispatchQueue queue, std::function<void()> block) override {
        return manager_.addConfigurationObserver(std::move(queue), std::move(block));
    }
    void removeConfigurationObserver(std::uint64_t token) override { manager_.removeConfigurationObserver(token); }

private:
    netext::NEFilterManager& manager_;
};

}  // namespace

NetworkPlatform NetworkPlatform::standard() {
    NetworkPlatform p;
    // Each call makes a new adapter, but every adapter wraps the same shared manager.
    p.filterManager = std::make_shared<NEFilterManagerAdapter>(netext::NEFilterManager::shared());
    p.submitRequest = [](std::shared_ptr<sysext::OSSystemExtensionRequest> request) {
        sysext::OSSystemExtensionManager::shared().submitRequest(std::move(request));
    };
    p.connection = flowspur::IPCConnection::shared();
    p.mainBundle = bundle::Bundle::main().bundlePath();
    return p;
}

QIcon networkSymbolIcon(const QColor& color) {
    // A globe: its outline, the equator, two parallels and one meridian, on the
    // 64-point canvas of the other toolbar symbols.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawEllipse(QPointF(32, 32), 25, 25);
    p.drawEllipse(QPointF(32, 32), 11, 25);
    p.drawLine(7, 32, 57, 32);
    // Both parallels lie 13 points from the centre, where the outline's half-width is sqrt(25² −
    // 13²) ≈ 21.4; their half-width of 20 (x from 12 to 52) keeps them inside the circle.
    p.drawLine(12, 19, 52, 19);
    p.drawLine(12, 45, 52, 45);
    p.end();
    return QIcon(pixmap);
}

// ---- the monitor ---------------------------------------------------------------------

const oslog::Logger& windowLog() {
    // A function-local static: built once, on the first call, and shared by every monitor.
    static const oslog::Logger log("com.quillmark.Vorn", "mwc");
    return log;
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::create(NetworkPlatform platform) {
    // Tag is private, so only create can call the public constructor; shared_from_this needs the
    // monitor to be owned by a shared_ptr, and on an unowned object it throws bad_weak_ptr.
    return std::make_shared<NetworkMonitor>(Tag{}, std::move(platform));
}

NetworkMonitor::NetworkMonitor(Tag, NetworkPlatform platform)
    : platform_(std::move(platform)), log_(windowLog()) {}

void NetworkMonitor::setEventsView(std::shared_ptr<FlowEventsView> view) {
    // resequenceFlow reads eventsView_ on the XPC queue, so every write takes the same lock.
    std::lock_guard lock(eventsViewMutex_);
    eventsView_ = std::move(view);
}

void NetworkMonitor::windowDidLoad() {
    setStatus(Status::indeterminate);
    // The status stays indeterminate until the load completes and filterConfigurationLoaded
    // decides.
    loadFilterConfiguration([self = shared_from_this()](bool success) { self->filterConfigurationLoaded(success); });
}

void NetworkMonitor::removeNetworkObserver() {
    // Reset after removal, so a second call, such as detachWindow after the window's close,
    // removes nothing twice.
    if (networkObserver_) platform_.filterManager->removeConfigurationObserver(*networkObserver_);
    networkObserver_.reset();
}

void NetworkMonitor::detachWindow() {
    removeNetworkObserver();
    // Only the two configuration callbacks check this flag; other completions still call
    // setStatus, which updates the stored status while the animate lambda skips the cleared
    // indicator function.
    windowGone_ = true;
    monitorNetworkButton_ = nullptr;
    setActivityAnimating_ = nullptr;
    setEventsView(nullptr);
}

void NetworkMonitor::setStatus(Status status) {
    networkStatus_ = status;
    updateNetworkStatusUI();
}

void NetworkMonitor::toggleNetwork() {
    // Relies on the enum's order: only running stops, so a toggle while indeterminate (0 < 1 < 2)
    // starts again.
    if (networkStatus_ >= Status::running) stopNetworkFlow();
    else startNetworkFlow();
}

bool NetworkMonitor::eventSourceIsRunning() const {
    std::lock_guard lock(eventsViewMutex_);
    if (!eventsView_) return false;
    auto source = eventsView_->eventSource();
    return source && source->isRunning();
}

void NetworkMonitor::updateNetworkStatusUI() {
    // Skipped when no indicator function is set, for example after detachWindow.
    auto animate = [this](bool on) {
        if (setActivityAnimating_) setActivityAnimating_(on);
    };
    switch (networkStatus_) {
        case Status::running:
            animate(true);
            setSymbolTint(monitorNetworkButton_, systemBlueColor);
            break;
        // Indeterminate leaves the indicator as it was.
        case Status::indeterminate:
            setSymbolTint(monitorNetworkButton_, systemGrayColor);
            break;
        case Status::stopped:
            setSymbolTint(monitorNetworkButton_, systemGrayColor);
            // The indicator also shows a running event source; leave it to that one.
            if (!eventSourceIsRunning()) animate(false);
            break;
    }
}

const bundle::Bundle& NetworkMonitor::extensionBundle() {
    // Kept after the first success; every failure below ends the process, so there is nothing else
    // to cache.
    if (extensionBundle_) return *extensionBundle_;
    const fs::path directory = platform_.mainBundle / "Contents" / "Library" / "SystemExtensions";
    std::error_code ec;
    std::optional<fs::path> first;
    // With an error_code, a missing directory sets ec and the loop never runs. The order of
    // entries is the iterator's, not sorted, so "first" is the first entry it yields whose name
    // does not start with '.'.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with('.')) continue;
        first = it->path();
        break;
    }
    if (ec) {
        flowspur::fatalError("Failed to get the contents of " + bundle::fileURL(directory, fs::is_directory(directory)) +
                             ": " + ec.message());
    }
    // An empty folder, or one holding only hidden entries.
    if (!first) flowspur::fatalError("Failed to find any system extensions");
    extensionBundle_ = bundle::Bundle::open(*first);
    if (!extensionBundle_) {
        flowspur::fatalError("Failed to create a bundle with URL " + bundle::fileURL(*first, fs::is_directory(*first)));
    }
    return *extensionBundle_;
}

void NetworkMonitor::loadFilterConfiguration(std::function<void(bool success)> completion) {
    platform_.filterManager->loadFromPreferences(
        [self = shared_from_this(), completion = std::move(completion)](std::optional<netext::Error> error) {
            self->mainQueue_.async([self, completion, error] {
                if (error) {
                    self->log_.error("Failed to load the filter configuration: %{public}s",
                                     error->localizedDescription);
                }
                completion(!error);
            });
        });
}

void NetworkMonitor::registerWithProvider() {
    auto self = shared_from_this();
    // The monitor itself is passed as the AppCommunication endpoint, which is how flow messages
    // later reach shareFlowUsingMessageString.
    platform_.connection->registerWithExtension(extensionBundle(), self,
                                                [self](bool success) { self->providerRegistrationCompleted(success); });
}

void NetworkMonitor::providerRegistrationCompleted(bool success) {
    // The registration completion's thread is not known, so the status is set on the main queue:
    // running on success, stopped otherwise.
    mainQueue_.async([self = shared_from_this(), success] {
        self->setStatus(success ? Status::running : Status::stopped);
    });
}

void NetworkMonitor::filterConfigurationLoaded(bool success) {
    // The load started by windowDidLoad may finish after the window is gone; then nothing changes
    // and no observer is added.
    if (windowGone_) return;
    if (!success) {
        setStatus(Status::stopped);
        return;
    }
    // An enabled configuration is followed by registering; a disabled one only stops, without
    // activating the extension.
    if (platform_.filterManager->isEnabled()) registerWithProvider();
    else setStatus(Status::stopped);
    // Added after the first successful load, whether the filter is on or off. The weak capture
    // keeps the observer from holding the monitor alive; removeNetworkObserver uses the token.
    networkObserver_ = platform_.filterManager->addConfigurationObserver(
        mainQueue_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->filterConfigurationDidChange();
        });
}

void NetworkMonitor::filterConfigurationDidChange() {
    if (windowGone_) return;
    // A configuration enabled from elsewhere leads to registration, a disabled one to stopped.
    if (platform_.filterManager->isEnabled()) registerWithProvider();
    else setStatus(Status::stopped);
}

void NetworkMonitor::startNetworkFlow() {
    log_.info("starting network flow");
    setStatus(Status::indeterminate);
    // With the configuration already enabled, only registration is needed and activation is
    // skipped.
    if (platform_.filterManager->isEnabled()) {
        log_.debug("registering with provider to start networkflow");
        registerWithProvider();
        return;
    }
    // extensionBundle() ends the process if the bundle cannot be found or opened.
    auto identifier = extensionBundle().bundleIdentifier();
    if (!identifier) {
        log_.error("no extension, setting status to stopped");
        setStatus(Status::stopped);
        return;
    }
    // The request's delegate calls run on mainQueue_. The delegate is handed over as a weak_ptr,
    // so the request does not keep the monitor alive.
    auto request = sysext::OSSystemExtensionRequest::activationRequestForExtension(*identifier, mainQueue_);
    request->setDelegate(weak_from_this());
    log_.debug("sending activation request to extension manager");
    platform_.submitRequest(std::move(request));
}

void NetworkMonitor::stopNetworkFlow() {
    log_.info("stopping network flow");
    setStatus(Status::indeterminate);
    // Nothing to disable, so it goes straight to stopped.
    if (!platform_.filterManager->isEnabled()) {
        setStatus(Status::stopped);
        return;
    }
    loadFilterConfiguration([self = shared_from_this()](bool success) {
        // The filter was enabled when the stop began, so a failed load reports it as still
        // running.
        if (!success) {
            self->setStatus(Status::running);
            return;
        }
        self->platform_.filterManager->setEnabled(false);
        self->saveFilterConfiguration([self](std::optional<netext::Error> error) {
            if (error) {
                self->log_.error("Failed to disable filter configuration: %{public}s", error->localizedDescription);
                // Nothing was saved: the filter is still on, and the manager says so.
                self->platform_.filterManager->setEnabled(true);
            }
            self->setStatus(error ? Status::running : Status::stopped);
        });
    });
}

void NetworkMonitor::enableFilterConfiguration() {
    if (platform_.filterManager->isEnabled()) {
        registerWithProvider();
        return;
    }
    loadFilterConfiguration([self = shared_from_this()](bool success) {
        if (!success) {
            self->setStatus(Status::stopped);
            return;
        }
        FilterManager& manager = *self->platform_.filterManager;
        if (!manager.providerConfiguration()) {
            // Only a missing provider configuration is created; an existing one is kept as it is,
            // and the description is set only when the main bundle opens and has a CFBundleName
            // string.
            manager.setProviderConfiguration(netext::NEFilterProviderConfiguration{true, false});
            if (auto main = bundle::Bundle::open(self->platform_.mainBundle)) {
                if (auto name = main->objectForInfoDictionaryKey("CFBundleName").string()) {
                    manager.setLocalizedDescription(std::move(name));
                }
            }
        }
        manager.setEnabled(true);
        self->saveFilterConfiguration([self](std::optional<netext::Error> error) {
            if (!error) {
                self->registerWithProvider();
                return;
            }
            self->log_.error("Failed to save the filter configuration: %{public}s", error->localizedDescription);
            // Nothing was saved: the filter is still off, and the manager says so.
            self->platform_.filterManager->setEnabled(false);
            self->setStatus(Status::stopped);
        });
    });
}

void NetworkMonitor::saveFilterConfiguration(std::function<void(std::optional<netext::Error>)> done) {
    // Read before the save so that it can be compared afterwards: a successful save that changed
    // the description is taken to have shortened it, and the alert reports the kept size against
    // kMaxFilterConfigurationBytes.
    auto before = platform_.filterManager->localizedDescription();
    auto saved = [self = shared_from_this(), before = std::move(before),
                  done = std::move(done)](std::optional<netext::Error> error) {
        self->mainQueue_.async([self, before, done, error] {
            auto after = self->platform_.filterManager->localizedDescription();
            if (!error && after != before) {
                Alert alert;
                alert.style = Alert::Style::informational;
                alert.messageText = QStringLiteral("The filter configuration's description was shortened");
                alert.informativeText = QStringLiteral("Only its first %1 bytes are kept, so that the configuration "
                                                       "fits in the %2 bytes that are read.")
                                            .arg(after ? after->size() : 0)
                                            .arg(netext::kMaxFilterConfigurationBytes);
                runAlertLater(std::move(alert));
            }
            // Runs whether or not an alert was queued.
            done(error);
        });
    };
    platform_.filterManager->saveToPreferences(std::move(saved));
}

void NetworkMonitor::showSystemExtensionError(const sysext::Error& error) {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("System Extension Error");
    alert.informativeText = shownText(error.localizedDescription);
    runAlert(alert);
}

sysext::OSSystemExtensionReplacementAction NetworkMonitor::actionForReplacingExtension(
    sysext::OSSystemExtensionRequest& request, const sysext::OSSystemExtensionProperties& existing,
    const sysext::OSSystemExtensionProperties& replacement) {
    log_.info("Replacing extension %s version %s with version %s", request.identifier(), existing.bundleShortVersion,
              replacement.bundleShortVersion);
    // Always replaces, whatever the two versions are.
    return sysext::OSSystemExtensionReplacementAction::replace;
}

void NetworkMonitor::requestNeedsUserApproval(sysext::OSSystemExtensionRequest& request) {
    // Only logs; the status stays indeterminate until the request finishes or fails.
    log_.info("Extension %s requires user approval", request.identifier());
}

void NetworkMonitor::didFinishWithResult(sysext::OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) {
    // Only a completed activation goes on to enable the configuration, which registers once its
    // save succeeds; any other result stops.
    if (result == OSSystemExtensionRequestResult::completed) {
        enableFilterConfiguration();
        return;
    }
    log_.error("Unexpected result %ld for system extension request", std::int64_t(result));
    setStatus(Status::stopped);
}

void NetworkMonitor::didFailWithError(sysext::OSSystemExtensionRequest&, const sysext::Error& error) {
    log_.error("System extension request failed: %{public}s", error.localizedDescription);
    setStatus(Status::stopped);
    // The error is copied into the lambda, and the alert runs after this delegate call has
    // returned.
    mainQueue_.async([self = shared_from_this(), error] { self->showSystemExtensionError(error); });
}

// ---- flow intake ---------------------------------------------------------------------

namespace {

// Builds the text for the debug log of a failed decode.
std::string describe(const es::DecodeFailure& failure) {
    return std::string(es::kindName(failure.kind)) + " at " + failure.pathText() + " (" + failure.detail +
           "): " + failure.description;
}

}  // namespace

std::string rewriteGlobalSeqNum(std::string_view text, std::int64_t n) {
    // The pattern "global_seq_num":\d+, taken literally: the quoted key, a colon, one
    // or more ASCII digits and a comma, no blanks anywhere.
    static constexpr std::string_view key = "\"global_seq_num\":";
    const std::string replacement = std::string(key) + std::to_string(n) + ",";
    std::string out;
    std::size_t copied = 0;
    // After a match, at is set to the end of the digits, so the next search starts past them;
    // after a rejected candidate it resumes one character later.
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::size_t end = at + key.size();
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // Rejects a key followed by no digits, digits that run to the end of the text, or digits
        // followed by anything but a comma.
        if (end == at + key.size() || end == text.size() || text[end] != ',') continue;
        // Copies the unmatched stretch since the last match. For {"global_seq_num":123,"x":1} with
        // n = 7, the output is {"global_seq_num":7,"x":1}; copied skips the old comma because the
        // replacement carries its own.
        out.append(text, copied, at - copied);
        out += replacement;
        copied = end + 1;
        at = end;
    }
    // The rest after the last match; with no match the whole text is copied unchanged.
    out.append(text, copied);
    return out;
}

std::string NetworkMonitor::resequenceFlow(std::string_view text) const {
    std::shared_ptr<es::ESLogger> source;
    {
        // Held while the view is read, so that the window cannot take it away meanwhile.
        std::lock_guard lock(eventsViewMutex_);
        // Only the shared_ptr is copied under the lock; lastGlobalSeqNum runs outside it, on a
        // source kept alive by that copy.
        if (eventsView_) source = eventsView_->eventSource();
    }
    // Without a view or without a source the text is returned unchanged.
    if (!source) return std::string(text);
    return rewriteGlobalSeqNum(text, source->lastGlobalSeqNum());
}

void NetworkMonitor::shareFlowUsingMessageString(std::string message) {
    std::string text = resequenceFlow(message);
    // Text that is not valid UTF-8 is dropped without a log entry.
    if (!es::isValidUTF8(text)) return;
    auto decoded = es::decodeMessage(text);
    if (!decoded) {
        log_.error("Unable to convert json flow string to flow object");
        // The raw message goes only to the debug level.
        log_.debug("%s", message);
        log_.debug("JSON decode error %{public}@", describe(decoded.failure()));
        return;
    }
    // A decoded message whose event is not a network flow is dropped.
    if (!decoded->event.get<es::ESEvent_networkflow>()) {
        log_.fault("Expecting only NetworkFlow events, should never get here");
        return;
    }
    // Held by a shared_ptr so that the queued lambda can be copied while carrying one message,
    // which is moved out when it runs.
    auto flow = std::make_shared<es::ESMessage>(std::move(decoded).value());
    mainQueue_.async([self = shared_from_this(), flow] { self->addFlowEvent(std::move(*flow)); });
}

void NetworkMonitor::addFlowEvent(es::ESMessage message) {
    std::shared_ptr<FlowEventsView> view;
    {
        std::lock_guard lock(eventsViewMutex_);
        // Copied under the lock and used outside it, so addEvent does not block resequenceFlow on
        // the XPC queue; after detachWindow the view is null and the flow is dropped.
        view = eventsView_;
    }
    if (view) view->addEvent(std::move(message));
}

}  // namespace qm
