// The events view closed while it works, in a process of its own that ends as the
// application does: the view loads a file or saves events, the window goes, main waits
// for the work the window left running, returns, and the statics' destructors run.
// Arguments: "load", the file, the milliseconds before the close and the threads the
// file source decodes with; or "save", the target, the milliseconds between the start
// of the save and the close and the number of events (the generator's, seed 48). Exit
// status 0 when all went well.

#include <QApplication>
#include <QTimer>

#include <memory>
#include <string>

#include "DefaultSettings.h"
#include "ExitWork.h"
#include "FixtureGenerator.h"
#include "MainQueueHook.h"
#include "ViewController.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string work = argv[1];
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qm::MainQueueHook mainQueue;
    qm::registerDefaultSettings(qm::standardSettings());
    {
        auto* view = new qm::ViewController;
        if (work == "load") {
            view->sourceControl().setDecodeThreads(unsigned(std::stoul(argv[4])));
            view->openEventFiles(argv[2]);
        } else {
            qm::EventList events;
            fixtures::FixtureGenerator generator(48);
            for (long i = std::stol(argv[4]); i > 0; --i)
                events.push_back(std::make_shared<qm::EventItem>(generator.next(), qm::EventItem::Unmarked{}));
            view->saveEvents(argv[2], std::move(events));
        }
        QTimer::singleShot(std::stoi(argv[3]), [&] {
            delete view;
            app.quit();
        });
        app.exec();
    }
    qm::waitForWorkAtExit();
    return 0;
}
