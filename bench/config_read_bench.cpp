// What reading a filter configuration costs for files a user could leave at its path:
// processor time, wall time and growth of the peak resident set of one
// FilterConfiguration::read, each in a child process stopped past 1 GB or 30 s; a
// valid one also as the user that PKEXEC_UID names (the reading thread takes on that
// user's file-system identity).
// usage: config_read_bench

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "BenchSupport.h"
#include "ChildCost.h"
#include "DeepPropertyList.h"
#include "FilterManager.h"

namespace fs = std::filesystem;

namespace {

std::string xmlOf(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// Entities that expand into one another, ten times each: if the parser expanded
// them, a kilobyte would stand for 10^8 characters.
std::string entityXML() {
    std::string doctype = "<!DOCTYPE plist [<!ENTITY a0 \"qqqqqqqqqq\">";
    for (int i = 1; i < 9; ++i) {
        doctype += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) doctype += "&a" + std::to_string(i - 1) + ";";
        doctype += "\">";
    }
    doctype += "]>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype +
           "<plist version=\"1.0\"><dict><key>LocalizedDescription</key><string>&a8;</string></dict></plist>\n";
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: config_read_bench\n");
        return 2;
    }
    char tmpl[] = "/tmp/qm-config-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);  // for nobody
    const fs::path file = dir / "filter.plist";
    auto writes = [&](std::string bytes) {
        return [&file, bytes] { std::ofstream(file, std::ios::binary) << bytes; };
    };
    std::string manyNodes;
    while (manyNodes.size() < 4000) manyNodes += "<true/>";
    std::string valid;
    {
        const netext::FilterConfiguration enabled{true, netext::NEFilterProviderConfiguration{true, false},
                                                  "Quillmark"};
        enabled.write(file);
        std::ifstream in(file, std::ios::binary);
        valid.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const struct {
        const char* what;
        std::function<void()> make;
        bool asNobody = false;  // read as flowspur started through pkexec by nobody reads it
    } cases[] = {
        {"a valid configuration", writes(valid)},
        {"a valid configuration, as the user of PKEXEC_UID", writes(valid), true},
        {"binary, shared references, 12 levels of 14", writes(plisttest::sharedReferenceBinaryPropertyList(12, 14))},
        {"binary, shared references, 20 levels of 2", writes(plisttest::sharedReferenceBinaryPropertyList(20, 2))},
        {"binary, shared references, 24 levels of 2", writes(plisttest::sharedReferenceBinaryPropertyList(24, 2))},
        {"binary, one 2,000-byte text referenced 2,000 times",
         writes(plisttest::sharedTextBinaryPropertyList(2000, 2000))},
        {"binary, arrays nested to the size limit", writes(plisttest::deepBinaryPropertyList(4000 / 9))},
        {"XML, arrays nested to the size limit", writes(plisttest::deepXMLPropertyList(4000 / 15))},
        {"XML, 570 values in one array", writes(xmlOf("<array>" + manyNodes + "</array>"))},
        {"XML, entities of entities", writes(entityXML())},
        {"a named pipe", [&] { ::mkfifo(file.c_str(), 0600); }},
        {"a symbolic link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a folder", [&] { fs::create_directory(file); }},
    };
    std::printf("%-52s %-8s %10s %10s %12s  %s\n", "configuration", "bytes", "cpu ms", "wall ms", "growth MB", "result");
    for (const auto& c : cases) {
        fs::remove_all(file);
        c.make();
        std::error_code ec;
        const auto bytes = fs::is_regular_file(fs::symlink_status(file)) ? fs::file_size(file, ec) : 0;
        auto cost = childcost::measure(
            [&] {
                if (c.asNobody) ::setenv("PKEXEC_UID", "65534", 1);  // in the child alone
                std::string error;
                auto read = netext::FilterConfiguration::read(file, error);
                // What follows the path and its closing quote.
                return read ? std::string("read") : error.substr(error.rfind(file.string()) + file.string().size() + 1);
            },
            1024, 30);
        if (cost.returned) {
            std::printf("%-52s %-8ju %10.3f %10.3f %12.2f  %s  (load %s)\n", c.what, std::uintmax_t(bytes), cost.cpuMs,
                        cost.wallMs, cost.growthMB, cost.result.c_str(), bench::loadAverage().c_str());
        } else {
            std::printf("%-52s %-8ju %10s %10.3f %12s  stopped: %s  (load %s)\n", c.what, std::uintmax_t(bytes), "-",
                        cost.wallMs, "-", cost.why.c_str(), bench::loadAverage().c_str());
        }
        std::fflush(stdout);
    }
    fs::remove_all(dir);
}
