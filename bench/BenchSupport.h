#pragma once
// What the benchmarks share: timing and reading a JSON Lines file into memory.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// The load averages of the last 1, 5 and 15 minutes as /proc/loadavg gives them ("?"
// when it cannot be read), to print beside every figure: the machine is shared.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "?";
    return one + " " + five + " " + fifteen;
}

// A size that /proc/self/status gives for this process (a key such as "VmHWM:"), in MB;
// nothing when it has no such line.
inline std::optional<double> statusMB(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        if (key != wanted) continue;
        double kib = 0;
        status >> kib;
        return kib * 1024 / 1e6;
    }
    return std::nullopt;
}

// The peak resident set of this process so far, in MB: of this program image (VmHWM),
// since the peak that getrusage gives outlives exec, so a child run again from a large
// parent would report the parent's.
inline double peakRSSMB() {
    if (const auto mb = statusMB("VmHWM:")) return *mb;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024 / 1e6;  // ru_maxrss is in KiB
}

inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Lines {
    std::vector<std::string> lines;  // the non-empty lines
    std::size_t bytes = 0;           // every line with its line feed
};

// Reads path into memory (which also brings it into the page cache); reports to
// standard error and gives nothing when it cannot be read.
inline std::optional<Lines> readLines(const char* tool, const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", tool, path);
        return std::nullopt;
    }
    Lines out;
    for (std::string line; std::getline(in, line);) {
        out.bytes += line.size() + 1;
        if (!line.empty()) out.lines.push_back(std::move(line));
    }
    return out;
}

}  // namespace bench
