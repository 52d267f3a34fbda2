#pragma once
// What the benchmarks that open a file in the main window share: a main window that
// ends the event loop once its load has ended, and the time of a load to its first
// drawing.

#include <chrono>
#include <filesystem>

#include <QCoreApplication>
#include <QPixmap>

#include "BenchSupport.h"
#include "Dispatch.h"
#include "MainWindowController.h"

namespace bench {

class LoadedWindow final : public qm::MainWindowController {
public:
    using MainWindowController::MainWindowController;
    // Quits the event loop once everything the load queued on the main queue has run.
    void eventsDidLoad() override {
        MainWindowController::eventsDidLoad();
        dispatch::DispatchQueue::main().async([] { QCoreApplication::quit(); });
    }
    // Opens the file as the application opens one and runs the event loop until the
    // load has ended and the window is drawn; the seconds that took.
    double load(const std::filesystem::path& file) {
        const auto t0 = std::chrono::steady_clock::now();
        openEventFile(file);
        QCoreApplication::exec();
        QCoreApplication::processEvents();
        (void)grab();
        return seconds(t0);
    }
};

}  // namespace bench
