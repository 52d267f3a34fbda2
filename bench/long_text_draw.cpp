// long_text_draw [MB]: one valid event whose process path is MB megabytes long (200 by
// default), opened in the main window as the application opens a file (offscreen), and
// drawn: prints the time from the open to the end of the load's first drawing, the time
// of each of a few whole repaints of the window (the programs pane, the table, the
// titles), and the peak resident size. The details window and saving, which keep the
// whole event, are not drawn here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QPixmap>

#include "BenchSupport.h"
#include "DefaultSettings.h"
#include "ESEvent.h"
#include "ESMessage.h"
#include "ExitWork.h"
#include "FixtureGenerator.h"
#include "LoadedWindow.h"
#include "MainQueueHook.h"
#include "ProcessSetUp.h"
#include "ViewController.h"

using bench::seconds;

int main(int argc, char** argv) {
    qm::setUpProcess();  // as the application's main
    const double mb = argc > 1 ? std::atof(argv[1]) : 200;
    if (argc > 2 || mb <= 0) {
        std::fprintf(stderr, "usage: long_text_draw [MB]\n");
        return 2;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qm-long-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The window's network half keeps to a place of its own.
    ::setenv("QUILLMARK_FILTER_CONFIG", (dir / "filter.plist").c_str(), 0);
    ::setenv("QUILLMARK_XPC_DIR", (dir / "xpc").c_str(), 0);
    const std::filesystem::path file = dir / "long.json";
    {
        // The path is written in pieces around the rest of the line, so that this
        // program holds no copy of it.
        fixtures::FixtureGenerator generator(1);
        // An open event: its row, and its program, are its acting process's.
        es::ESMessage event = generator.next(*es::eventTagOfKey("open"));
        const std::string mark = "/opt/@path@";
        event.process.executable.path = mark;
        const std::string line = es::encodeMessage(event);
        const std::size_t at = line.find(mark) + 5;
        std::ofstream out(file, std::ios::binary);
        out << line.substr(0, at);
        const std::string piece(1 << 20, 'q');
        for (std::size_t left = std::size_t(mb * 1e6); left > 0; left -= std::min(left, piece.size()))
            out.write(piece.data(), std::streamsize(std::min(left, piece.size())));
        out << line.substr(at + mark.size() - 5) << '\n';
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const qm::MainQueueHook mainQueue;
    qm::registerDefaultSettings();
    int status = 0;
    {
        bench::LoadedWindow window;
        window.resize(1200, 800);
        window.show();
        const double loadSecs = window.load(file);
        const std::string loadLoad = bench::loadAverage();
        const std::size_t events = window.eventsViewController->filters.allEvents.size();
        std::printf("%.0f MB path: %.3f s from the open to the end of the first drawing, %zu event (load %s)\n",
                    mb, loadSecs, events, loadLoad.c_str());
        if (events != 1) status = 1;
        for (int round = 0; round < 3; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            window.repaint();
            (void)window.grab();
            std::printf("repaint %d: %.3f s (load %s)\n", round + 1, seconds(t0), bench::loadAverage().c_str());
        }
    }
    std::printf("peak RSS %.1f MB\n", bench::peakRSSMB());
    qm::waitForWorkAtExit();
    std::filesystem::remove_all(dir);
    return status;
}
