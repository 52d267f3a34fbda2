// The events view closed while it works, in a process of its own that ends as the
// application does: the view loads a file or saves events, the window goes, main waits
// for the work the window left running, returns (with a failed status when a save
// failed that no alert told, as the application's main does), and the statics'
// destructors run. Arguments, four in all:
// - "load", the file, the milliseconds before the close and the threads the file source
//   decodes with;
// - "save", the target, the milliseconds between the start of the save and the close and
//   the number of events (the generator's, seed 48);
// - "failing-save", the target, unused, the number of events: the save starts once the
//   window has gone, and the process may write at most 1 MiB to a file, so the save
//   fails then;
// - "unread", the file, unused, and the events it holds: the first alert stays open
//   until the end; once the file has loaded, Stop, then Open of the file again, then the
//   close. Standard output is meant to be a pipe that nobody reads.
// Exit status 0 when all went well.

#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>

#include "AlertPresenter.h"
#include "DefaultSettings.h"
#include "EventViewDelegate.h"
#include "ExitWork.h"
#include "FixtureGenerator.h"
#include "HeldPool.h"
#include "MainQueueHook.h"
#include "ViewController.h"

namespace {

qm::EventList generatedEvents(long count) {
    qm::EventList events;
    fixtures::FixtureGenerator generator(48);
    for (; count > 0; --count)
        events.push_back(std::make_shared<qm::EventItem>(generator.next(), qm::EventItem::Unmarked{}));
    return events;
}

// An alert that the user leaves open: it closes when the application quits.
class OpenAlerts : public qm::AlertPresenter {
public:
    qm::AlertResponse runModal(const qm::Alert&) override {
        QEventLoop().exec();
        return {};
    }
};

class LoadCounter : public qm::EventViewDelegate {
public:
    std::atomic<int> loads{0};
    void eventsDidLoad() override { ++loads; }
    void saveDidComplete() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string work = argv[1];
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qm::MainQueueHook mainQueue;
    qm::registerDefaultSettings(qm::standardSettings());
    bool done = true;
    {
        auto* view = new qm::ViewController;
        auto close = [&] {
            delete view;
            app.quit();
        };
        std::unique_ptr<testsupport::HeldPool> held;
        LoadCounter delegate;
        QTimer poll;
        if (work == "load") {
            view->sourceControl().setDecodeThreads(unsigned(std::stoul(argv[4])));
            view->openEventFiles(argv[2]);
            QTimer::singleShot(std::stoi(argv[3]), close);
        } else if (work == "save") {
            view->saveEvents(argv[2], generatedEvents(std::stol(argv[4])));
            QTimer::singleShot(std::stoi(argv[3]), close);
        } else if (work == "failing-save") {
            const rlimit fileSize{1 << 20, 1 << 20};
            if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 3;
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            auto events = generatedEvents(std::stol(argv[4]));
            held = std::make_unique<testsupport::HeldPool>();
            view->saveEvents(argv[2], std::move(events));
            QTimer::singleShot(0, [&] {
                delete view;
                held.reset();
                app.quit();
            });
        } else if (work == "unread") {
            qm::setAlertPresenter(std::make_shared<OpenAlerts>());
            view->setDelegate(&delegate);
            const std::size_t events = std::stoul(argv[4]);
            view->openEventFiles(argv[2]);
            done = false;
            // Each step once the one before has ended: the load, the stop, the second load.
            QObject::connect(&poll, &QTimer::timeout, [&, events, step = 0]() mutable {
                const std::size_t loaded = view->filters.allEvents.size();
                if (step == 0 && delegate.loads == 1 && loaded == events) {
                    step = 1;
                    view->stopEvents();
                } else if (step == 1 && delegate.loads == 2) {
                    step = 2;
                    view->openEventFiles(argv[2]);
                } else if (step == 2 && delegate.loads == 3 && loaded == 2 * events) {
                    poll.stop();
                    view->setDelegate(nullptr);
                    done = true;
                    close();
                }
            });
            poll.start(10);
        } else {
            return 2;
        }
        app.exec();
    }
    const bool told = qm::waitForWorkAtExit();
    return !done ? 4 : told ? 0 : 1;
}
