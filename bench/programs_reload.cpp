// programs_reload [--beside OTHER] [ROUNDS]: opens two captures of 20,000 events in the
// main window as the application does (offscreen, the process set up as its main), one
// of 25 programs and one of 20,000, and prints for each the time from the open to the
// end of the load's first drawing, the best time of a reload of the events view with its
// drawing (what every refresh of a load runs: the table, the status and the programs
// pane), and the peak resident size. Each load runs in a process of its own, ROUNDS
// times (3), and the best figure counts. With --beside, OTHER (this program built from
// another commit) runs every case too, the two taking turns, and its figures are printed
// beside these. "programs_reload --measure FILE" loads FILE once and prints its figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QPixmap>

#include "BenchSupport.h"
#include "DefaultSettings.h"
#include "Dispatch.h"
#include "ESEvent.h"
#include "ESMessage.h"
#include "ExitWork.h"
#include "FixtureGenerator.h"
#include "LoadedWindow.h"
#include "MainQueueHook.h"
#include "ProcessSetUp.h"
#include "Settings.h"
#include "ViewController.h"

using bench::seconds;

namespace {

constexpr int events = 20000;
constexpr int reloads = 3;

struct Figures {
    double load = std::numeric_limits<double>::infinity();
    double reload = std::numeric_limits<double>::infinity();
    double rss = std::numeric_limits<double>::infinity();
    std::size_t events = 0, programs = 0;
    void keepBest(const Figures& f) {
        load = std::min(load, f.load);
        reload = std::min(reload, f.reload);
        rss = std::min(rss, f.rss);
        events = f.events;
        programs = f.programs;
    }
};

int measure(int argc, char** argv, const std::filesystem::path& file) {
    qm::setUpProcess();  // as the application's main
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qm-programs-reload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The window's network half keeps to a place of its own.
    ::setenv("QUILLMARK_FILTER_CONFIG", (dir / "filter.plist").c_str(), 0);
    ::setenv("QUILLMARK_XPC_DIR", (dir / "xpc").c_str(), 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const qm::MainQueueHook mainQueue;
    qm::installStandardSettings(std::make_unique<qm::InMemorySettings>());
    qm::registerDefaultSettings();
    Figures f;
    {
        bench::LoadedWindow window;
        window.resize(1400, 860);
        window.show();
        f.load = window.load(file);
        qm::ViewController& view = *window.eventsViewController;
        for (int i = 0; i < reloads; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            view.reloadEvents();
            // The reload runs on the main queue, before this.
            dispatch::DispatchQueue::main().async([] { QCoreApplication::quit(); });
            app.exec();
            (void)window.grab();
            f.reload = std::min(f.reload, seconds(t0));
        }
        f.events = view.filters.allEvents.size();
        f.programs = view.filters.allPrograms.size();
    }
    f.rss = bench::peakRSSMB();
    qm::waitForWorkAtExit();
    std::filesystem::remove_all(dir);
    std::printf("load %.4f reload %.4f rss %.1f events %zu programs %zu\n", f.load, f.reload, f.rss, f.events,
                f.programs);
    return 0;
}

// A program path of one of the shapes of real captures, distinct for each i.
std::string programPath(int i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0: return "/Applications/Tool" + n + ".app/Contents/MacOS/Tool" + n;
        case 1: return "/usr/local/bin/tool" + n;
        case 2: return "/System/Library/PrivateFrameworks/Kit" + n + ".framework/Versions/A/Resources/helper" + n;
        default: return "/opt/homebrew/Cellar/pkg" + n + "/1.0/bin/pkg" + n;
    }
}

// events lines of file events whose acting processes run `programs` programs in turn.
void writeCapture(const std::filesystem::path& file, int programs) {
    fixtures::FixtureGenerator generator(7);
    std::vector<std::size_t> tags;
    for (const char* key : {"open", "close", "write", "create", "rename", "unlink", "mmap", "stat"})
        if (auto tag = es::eventTagOfKey(key)) tags.push_back(*tag);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < events; ++i) {
        es::ESMessage event = generator.next(tags[std::size_t(i) % tags.size()]);
        event.process.executable.path = programPath(i % programs);
        out << es::encodeMessage(event) << '\n';
    }
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs `binary --measure file` and reads its figures; none when it failed.
std::optional<Figures> run(const std::string& binary, const std::filesystem::path& file) {
    const std::string command = quoted(binary) + " --measure " + quoted(file.string());
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    Figures f;
    const int read = std::fscanf(out, "load %lf reload %lf rss %lf events %zu programs %zu", &f.load, &f.reload,
                                 &f.rss, &f.events, &f.programs);
    const int status = ::pclose(out);
    if (read != 5 || status != 0) return std::nullopt;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argc, argv, argv[2]);
    std::string beside;
    int arg = 1;
    if (arg + 1 < argc && std::string(argv[arg]) == "--beside") {
        beside = argv[arg + 1];
        arg += 2;
    }
    const int rounds = arg < argc ? std::atoi(argv[arg++]) : 3;
    if (arg != argc || rounds < 1) {
        std::fprintf(stderr, "usage: programs_reload [--beside OTHER] [ROUNDS]\n");
        return 2;
    }
    const std::string loadAtStart = bench::loadAverage();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qm-programs-captures-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const int programCounts[] = {25, 20000};
    for (int programs : programCounts) writeCapture(dir / (std::to_string(programs) + ".json"), programs);

    std::vector<std::string> binaries = {std::filesystem::canonical("/proc/self/exe").string()};
    if (!beside.empty()) binaries.push_back(beside);
    // [case][binary]
    std::vector<std::vector<Figures>> best(std::size(programCounts), std::vector<Figures>(binaries.size()));
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < std::size(programCounts); ++c) {
            for (std::size_t k = 0; k < binaries.size(); ++k) {
                // Each round the other binary goes first.
                const std::size_t b = (k + std::size_t(round)) % binaries.size();
                const auto f = run(binaries[b], dir / (std::to_string(programCounts[c]) + ".json"));
                if (!f || f->events != std::size_t(events) || f->programs != std::size_t(programCounts[c])) {
                    std::fprintf(stderr, "programs_reload: %s failed on %d programs\n", binaries[b].c_str(),
                                 programCounts[c]);
                    status = 1;
                    continue;
                }
                best[c][b].keepBest(*f);
            }
        }
    }
    std::filesystem::remove_all(dir);

    const auto print = [&](const char* what, auto field, const char* format) {
        for (std::size_t c = 0; c < std::size(programCounts); ++c) {
            std::printf("%-8s %6d programs: ", what, programCounts[c]);
            for (std::size_t b = 0; b < binaries.size(); ++b) {
                std::printf(b == 0 ? "this " : "   beside ");
                std::printf(format, best[c][b].*field);
            }
            std::printf("\n");
        }
    };
    std::printf("%d events, best of %d rounds%s\n", events, rounds, beside.empty() ? "" : (" beside " + beside).c_str());
    print("load", &Figures::load, "%8.3f s");
    print("reload", &Figures::reload, "%8.4f s");
    print("peak RSS", &Figures::rss, "%8.1f MB");
    for (std::size_t b = 0; b < binaries.size(); ++b)
        std::printf("%s: a reload of 20,000 programs / of 25: %.2f\n", b == 0 ? "this" : "beside",
                    best[1][b].reload / best[0][b].reload);
    std::printf("load average at the start %s, at the end %s\n", loadAtStart.c_str(), bench::loadAverage().c_str());
    return status;
}
