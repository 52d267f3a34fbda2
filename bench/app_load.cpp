// app_load FILE: opens FILE in the events view as the application does (offscreen),
// through the file source, the add-event path, the store and the table, and prints the
// time until the last event is in the table, the process's peak resident size and
// address space; beside it, in the same run and first, what makes the figure a ratio on
// any machine: the time of reading the file alone (the I/O floor), of simdjson's parse
// of every line on as many threads as the file source decodes on, and of the file
// source alone with a callback that only counts.
// The process is set up as the application's (qm::setUpProcess).
//
// app_load FILE NEXT...: then, in the same window, as a user who opens one file after
// another, each NEXT in turn: a file to open once the load before it has ended, or
// --delete for Delete Events. The first load may then stop early (run under an address
// limit, it runs out of memory); each NEXT file must join the store in full. A line per
// step gives its events in the store, the alerts it raised and the address space at its
// start; the status is 1 when a NEXT file did not load in full.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>

#include <QApplication>

#include "AlertPresenter.h"
#include "BenchSupport.h"
#include "DefaultSettings.h"
#include "Dispatch.h"
#include "ESLoggerFile.h"
#include "EventViewDelegate.h"
#include "MainQueueHook.h"
#include "ProcessSetUp.h"
#include "SourceControl.h"
#include "ViewController.h"

using bench::seconds;

namespace {
// Minor page faults of this process so far.
long minorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Reads the whole file in blocks of 1 MiB and drops them, as cat to /dev/null does,
// handing each to look when given; false when it cannot be read.
bool readAlone(const std::filesystem::path& file, const std::function<void(std::string_view)>& look = {}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> block(std::size_t(1) << 20);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0)
        if (look) look(std::string_view(block.data(), std::size_t(n)));
    ::close(fd);
    return n == 0;
}

// The lines of the file, a last one without a line feed included; none when it cannot
// be read.
std::optional<std::size_t> countLines(const std::filesystem::path& file) {
    std::size_t lines = 0;
    char last = '\n';
    if (!readAlone(file, [&](std::string_view block) {
            lines += std::size_t(std::count(block.begin(), block.end(), '\n'));
            last = block.back();
        }))
        return std::nullopt;
    return lines + (last != '\n');
}

// simdjson's DOM parse of the lines of fd that begin in [begin, end), read in blocks,
// each line from a padded copy as decoding makes; the lines that parse.
std::size_t parseLinesIn(int fd, off_t begin, off_t end) {
    simdjson::dom::parser parser;
    std::vector<char> block(std::size_t(1) << 20);
    std::string line;
    std::size_t parsed = 0;
    auto parse = [&] {
        if (line.empty()) return;
        line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
        parsed += !parser.parse(line.data(), line.size(), false).error();
        line.clear();
    };
    // A range after the first begins after the line feed at or after the byte before it:
    // the line that holds that byte is the range before's.
    off_t at = begin > 0 ? begin - 1 : 0;
    bool skipping = begin > 0, done = begin >= end;
    while (!done) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), at);
        if (n <= 0) break;
        for (const char *p = block.data(), *stop = p + n; p < stop && !done;) {
            const auto* feed = static_cast<const char*>(std::memchr(p, '\n', std::size_t(stop - p)));
            if (!skipping) line.append(p, feed ? feed : stop);
            if (!feed) break;
            if (!skipping) parse();
            skipping = false;
            p = feed + 1;
            done = at + (p - block.data()) >= end;
        }
        at += n;
    }
    if (!skipping) parse();  // a last line without a line feed
    return parsed;
}

// simdjson's parse of every line of the file, its bytes shared out among threads;
// nothing when the file cannot be read or a thread could not do its part (memory or
// threads ran out).
std::optional<std::size_t> parseEveryLine(const std::filesystem::path& file, unsigned threads) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<std::size_t> parsed(threads);
    std::atomic<bool> failed{false};
    {
        std::vector<std::jthread> parsers;
        try {
            for (unsigned i = 0; i < threads; ++i)
                parsers.emplace_back([&, i] {
                    try {
                        parsed[i] = parseLinesIn(fd, size * i / threads, size * (i + 1) / threads);
                    } catch (...) {
                        failed = true;
                    }
                });
        } catch (...) {
            failed = true;
        }
    }
    ::close(fd);
    if (failed) return std::nullopt;
    std::size_t all = 0;
    for (std::size_t n : parsed) all += n;
    return all;
}

}  // namespace

namespace {

// Quits the event loop once everything the load queued on the main queue has run.
class LoadWatcher final : public qm::EventViewDelegate {
public:
    void eventsDidLoad() override {
        // The load's last batch and reload were queued before this call.
        dispatch::DispatchQueue::main().async([] { QCoreApplication::quit(); });
    }
    void saveDidComplete() override {}
};

// Alerts (a load that ran out of memory) are written to standard error and answered
// at once, so that each shows and none holds the run up.
class AlertWriter final : public qm::AlertPresenter {
public:
    std::atomic<int> shown{0};

    qm::AlertResponse runModal(const qm::Alert& alert) override {
        ++shown;
        std::fprintf(stderr, "app_load: alert \"%s\": %s\n", alert.messageText.toLocal8Bit().constData(),
                     alert.informativeText.toLocal8Bit().constData());
        return {};
    }
};

// printf's text as a string.
template <class... Args>
std::string formatted(const char* format, Args... args) {
    std::string text(std::size_t(std::snprintf(nullptr, 0, format, args...)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// One step after the first load: a file to open, or Delete Events.
struct Step {
    std::filesystem::path file;  // empty: Delete Events
    std::size_t events = 0;      // its lines, each an event in a capture without bad lines
};

// Once the event loop has run to a load's end: until its sources' work has ended and
// what that queued on the main queue has run, since a load stopped for want of memory
// tells its end twice (its stop's and its load's).
void settle() {
    qm::SourceControl::waitForSourceWork();
    QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    // As the application's main sets up its process: what follows measures what it does.
    qm::setUpProcess();
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_load FILE [NEXT FILE | --delete]...\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    std::error_code error;
    const double mb = double(std::filesystem::file_size(file, error)) / 1e6;
    if (error) {
        std::fprintf(stderr, "app_load: cannot read %s\n", argv[1]);
        return 1;
    }
    // With next files, what the process holds is that of the application's window
    // alone: no figure of speed is made, and the files' lines are counted for events.
    std::vector<Step> steps;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--delete") == 0) {
            steps.push_back({});
            continue;
        }
        const std::optional<std::size_t> lines = countLines(argv[i]);
        if (!lines) {
            std::fprintf(stderr, "app_load: cannot read %s\n", argv[i]);
            return 1;
        }
        steps.push_back({argv[i], *lines});
    }
    std::size_t counted = 0;
    double readSecs = 0, parseSecs = 0, aloneSecs = 0, aloneRSS = 0;
    std::size_t parsed = 0;
    std::string floorLoad, aloneLoad;
    long aloneFaults = 0;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    auto t0 = std::chrono::steady_clock::now();
    if (!steps.empty()) {
        const std::optional<std::size_t> lines = countLines(file);
        if (!lines) {
            std::fprintf(stderr, "app_load: cannot read %s\n", argv[1]);
            return 1;
        }
        counted = *lines;
    } else {
        // The floors: reading alone, then parsing on the file source's number of threads.
        if (!readAlone(file)) {
            std::fprintf(stderr, "app_load: cannot read %s\n", argv[1]);
            return 1;
        }
        readSecs = seconds(t0);
        t0 = std::chrono::steady_clock::now();
        const std::optional<std::size_t> parsedLines = parseEveryLine(file, threads);
        parseSecs = seconds(t0);
        if (!parsedLines) {
            std::fprintf(stderr, "app_load: simdjson's parse of %s did not finish\n", argv[1]);
            return 1;
        }
        parsed = *parsedLines;
        floorLoad = bench::loadAverage();

        // The file source alone, as the application makes it (log level info).
        es::ESLoggerFile alone(
            file, [&](es::ESMessage) { ++counted; }, [](const es::ESLogger::Error&) {}, logging::Logger::Level::info);
        const long faults0 = minorFaults();
        t0 = std::chrono::steady_clock::now();
        alone.start();
        aloneSecs = seconds(t0);
        aloneRSS = bench::peakRSSMB();
        aloneLoad = bench::loadAverage();
        aloneFaults = minorFaults() - faults0;
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const qm::MainQueueHook mainQueue;
    const auto alerts = std::make_shared<AlertWriter>();
    qm::setAlertPresenter(alerts);
    qm::registerDefaultSettings();
    double appSecs = 0;
    long appFaults = 0;
    std::string appLoad;
    std::size_t rows = 0, all = 0;
    std::vector<std::string> stepLines;
    bool nextInFull = true;
    int firstAlerts = 0;
    {
        qm::ViewController view;
        LoadWatcher watcher;
        view.setDelegate(&watcher);
        view.resize(1200, 800);
        view.show();
        const long faults0 = minorFaults();
        t0 = std::chrono::steady_clock::now();
        view.openEventFiles(file);
        app.exec();
        appSecs = seconds(t0);
        appFaults = minorFaults() - faults0;
        appLoad = bench::loadAverage();
        rows = std::size_t(view.shownEvents().size());
        all = view.filters.allEvents.size();
        if (!steps.empty()) settle();
        firstAlerts = alerts->shown;
        for (const Step& step : steps) {
            const double space = bench::statusMB("VmSize:").value_or(0);
            const int alertsBefore = alerts->shown;
            const std::size_t before = view.filters.allEvents.size();
            if (step.file.empty()) {
                view.clearEvents();
                settle();
                stepLines.push_back(formatted("then Delete Events: %zu events before, %zu after, address space %.1f MB"
                                              " before",
                                              before, view.filters.allEvents.size(), space));
                continue;
            }
            t0 = std::chrono::steady_clock::now();
            view.openEventFiles(step.file);
            app.exec();
            const double secs = seconds(t0);
            settle();
            const std::size_t joined = view.filters.allEvents.size() - before;
            nextInFull = nextInFull && joined == step.events;
            stepLines.push_back(formatted("then %s: %zu of its %zu events joined the store (%s), %d alerts, %.3f s,"
                                          " address space %.1f MB at its start (load %s)",
                                          step.file.c_str(), joined, step.events,
                                          joined == step.events ? "in full" : "NOT in full", alerts->shown - alertsBefore,
                                          secs, space, bench::loadAverage().c_str()));
        }
        view.setDelegate(nullptr);
    }
    qm::SourceControl::waitForSourceWork();
    const double rss = bench::peakRSSMB();
    const double addressSpace = bench::statusMB("VmPeak:").value_or(0);

    if (!steps.empty()) {
        std::printf("app: the first load put %zu of the %zu events of %s in the store, %d alerts, %.3f s (load %s)\n", all,
                    counted, argv[1], firstAlerts, appSecs, appLoad.c_str());
        for (const std::string& line : stepLines) std::printf("%s\n", line.c_str());
        std::printf("peak address space %.1f MB, peak RSS %.1f MB; %s\n", addressSpace, rss,
                    nextInFull ? "every next file loaded in full" : "a next file did NOT load in full");
        return nextInFull ? 0 : 1;
    }
    // A load that stopped early (an alert, memory running out) is no figure of speed.
    if (all != counted) {
        std::printf("app: the load stopped after %zu of the %zu events the file source alone counted, %.3f s"
                    " (load %s); no figure\n",
                    all, counted, appSecs, appLoad.c_str());
        return 1;
    }
    std::printf("app: %.3f s to the last of %zu events in the table (%zu rows), %.1f MB/s, peak RSS %.1f MB = %.3f x file,"
                " peak address space %.1f MB, %ld minor page faults (load %s)\n",
                appSecs, all, rows, mb / appSecs, rss, rss / mb, addressSpace, appFaults, appLoad.c_str());
    std::printf("file source alone: %.3f s for %zu events, %.1f MB/s, peak RSS after it %.1f MB, %ld minor page faults"
                " (load %s)\n",
                aloneSecs, counted, mb / aloneSecs, aloneRSS, aloneFaults, aloneLoad.c_str());
    std::printf("reading the file alone: %.3f s, %.1f MB/s; simdjson's parse of every line on %u threads: %.3f s, %.1f MB/s,"
                " %zu lines (load %s)\n",
                readSecs, mb / readSecs, threads, parseSecs, mb / parseSecs, parsed, floorLoad.c_str());
    std::printf("file %.1f MB; app / file source alone %.2f, app / reading %.2f, app / parse %.2f,"
                " file source alone / parse %.2f\n",
                mb, appSecs / aloneSecs, appSecs / readSecs, appSecs / parseSecs, aloneSecs / parseSecs);
    return 0;
}
