// Closing the window while a file loads, then ending the process: no abort, whether the
// close comes at once or later in the load, with one decode thread or several. Closing
// it while a save runs: the process ends once the file is in place.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>

#include "FixtureGenerator.h"
#include "UiTestSupport.h"

extern char** environ;

namespace {

int runChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

TEST(QuitWhileLoading, ClosingTheWindowMidLoadEndsTheProcessNormally) {
    uitest::TempDir dir;
    {
        fixtures::FixtureGenerator generator(41);
        std::ofstream out(dir / "big.jsonl", std::ios::binary);
        for (int i = 0; i < 60000; ++i) out << generator.nextLine() << '\n';
    }
    for (int closeAfter : {0, 100, 300})
        for (int threads : {1, 8})
            for (int round = 0; round < 3; ++round) {
                const int status = runChild({QM_QUIT_CHILD, "load", (dir / "big.jsonl").string(),
                                             std::to_string(closeAfter), std::to_string(threads)});
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "close after " << closeAfter << " ms, " << threads << " decode threads, round " << round
                    << ": status " << status << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
            }
}

// A save of about 100 MB begun 50 ms before the window closes and main returns: main
// waits for it, so the whole file is in place and nothing is left beside it.
TEST(QuitWhileSaving, TheProcessEndsOnceTheSaveIsInPlace) {
    uitest::TempDir dir;
    const auto target = dir / "saved.json";
    constexpr long events = 50000;  // the generator's lines take about 2 KiB each
    const int status = runChild({QM_QUIT_CHILD, "save", target.string(), "50", std::to_string(events)});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"saved.json"});

    // The generator's events in order, each on a line of its own.
    fixtures::FixtureGenerator generator(48);
    std::ifstream in(target, std::ios::binary);
    std::uintmax_t bytes = 0;
    long lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        const std::string expected = generator.nextLine();
        if (line != expected) {
            ADD_FAILURE() << "line " << lines + 1 << " differs";
            break;
        }
        bytes += expected.size() + 1;
    }
    EXPECT_EQ(lines, events);
    EXPECT_EQ(std::filesystem::file_size(target), bytes);
    EXPECT_GT(bytes, std::uintmax_t(100) << 20);
}

}  // namespace
