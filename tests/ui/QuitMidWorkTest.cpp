// Closing the window while a file loads, then ending the process: no abort, whether the
// close comes at once or later in the load, with one decode thread or several. Closing
// it while a save runs: the process ends once the file is in place, and a save that
// fails then is told on standard error and in the exit status. A standard output that
// nobody reads holds up no load, stop or end of the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "FixtureGenerator.h"
#include "UiTestSupport.h"

extern char** environ;

namespace {

// Runs the child to its end; its standard output goes to output (a descriptor) and its
// standard error to the file errors, when given.
int runChild(const std::vector<std::string>& args, int output = -1, const std::filesystem::path& errors = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    if (!errors.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::string describe(int status) {
    return "status " + std::to_string(status) +
           (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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
                    << ": " << describe(status);
            }
}

// A save of about 100 MB begun 50 ms before the window closes and main returns: main
// waits for it, so the whole file is in place and nothing is left beside it.
TEST(QuitWhileSaving, TheProcessEndsOnceTheSaveIsInPlace) {
    uitest::TempDir dir;
    const auto target = dir / "saved.json";
    constexpr long events = 50000;  // the generator's lines take about 2 KiB each
    const int status = runChild({QM_QUIT_CHILD, "save", target.string(), "50", std::to_string(events)});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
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

// The save goes on once the window has gone and fails there: the process may write no
// more than 1 MiB to a file. No alert can tell it: standard error does, and the status.
TEST(QuitWhileSaving, ASaveThatFailsOnceTheWindowHasGoneIsToldOnStandardErrorAndInTheStatus) {
    uitest::TempDir dir;
    const auto target = dir / "saved.json";
    std::ofstream(target, std::ios::binary) << "earlier\n";
    const int status = runChild({QM_QUIT_CHILD, "failing-save", target.string(), "0", "2000"}, -1, dir / "errors");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
    const std::string errors = contents(dir / "errors");
    EXPECT_NE(errors.find("Saving events to \"" + target.string() + "\" failed: writing: File too large\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(contents(target), "earlier\n");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"errors", "saved.json"}));
}

// 1,500 events, 100,000 dropped lines, 1,500 events, with the first alert left open: each
// dropped line after it is written on standard output, a pipe that nobody reads. The
// load ends with every event, Stop and a second load end, and so does the process (the
// child checks the steps, the exit status says they held).
TEST(UnreadStandardOutput, HoldsUpNoLoadStopOrEndOfTheProcess) {
    uitest::TempDir dir;
    {
        fixtures::FixtureGenerator generator(53);
        std::ofstream out(dir / "bad.jsonl", std::ios::binary);
        for (int i = 0; i < 1500; ++i) out << generator.nextLine() << '\n';
        for (int i = 0; i < 100000; ++i) out << "{\"schema_version\":1}\n";
        for (int i = 0; i < 1500; ++i) out << generator.nextLine() << '\n';
    }
    int unread[2];
    ASSERT_EQ(::pipe2(unread, O_CLOEXEC), 0);
    const int status = runChild({QM_QUIT_CHILD, "unread", (dir / "bad.jsonl").string(), "0", "3000"}, unread[1]);
    ::close(unread[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    // What the pipe took begins with the line about the second dropped line.
    std::string taken(1 << 16, '\0');
    const ssize_t n = ::read(unread[0], taken.data(), taken.size());
    ::close(unread[0]);
    ASSERT_GT(n, 0);
    taken.resize(std::size_t(n));
    const std::string line =
        "Event was missing JSON key \"version\" and therefore is not included in the processed events\n";
    EXPECT_TRUE(taken.starts_with(line)) << taken.substr(0, 200);
}

}  // namespace
