// Lines for an output that nobody reads: the writer never waits, lines past the bound
// are counted where they were left out, a reader that has gone costs no signal, a
// forked child writes its own lines, and the end of a process waits a bounded time.
#include "LineOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using oslog::LineOutput;

constexpr auto hangGuard = std::chrono::hours(1);

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() { close(read); }
    void closeWrite() { close(write); }
    static void close(int& fd) {
        if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    std::string readAll() const {
        std::string text;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        return text;
    }
};

std::string numbered(int i) { return "line " + std::to_string(i) + "\n"; }

// Fills an empty pipe of the default size, so that it takes nothing more until read;
// the text read from it then begins with the filling, which this takes away.
const std::string filling(1 << 16, 'x');
void fill(const Pipe& pipe) { ASSERT_EQ(::write(pipe.write, filling.data(), filling.size()), ssize_t(filling.size())); }
std::string afterFilling(const std::string& text) {
    EXPECT_TRUE(text.starts_with(filling));
    return text.substr(std::min(filling.size(), text.size()));
}

// Checks that text holds the numbered lines 0 to count - 1 in order, each written or
// counted in a line of left-out lines that stands where they were.
void expectEveryLineWrittenOrCounted(const std::string& text, int count, const std::string& name) {
    static const std::regex numberedLine(R"(line (\d+))");
    const std::regex countLine(R"(\((\d+) lines? left out: )" + name + R"( was not read in time\))");
    int next = 0, counted = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_match(line, match, numberedLine)) {
            const int number = std::stoi(match[1]);
            ASSERT_EQ(number, next + counted) << "after line " << next - 1 << " and " << counted << " counted";
            next = number + 1;
            counted = 0;
        } else {
            ASSERT_TRUE(std::regex_match(line, match, countLine)) << line;
            ASSERT_EQ(counted, 0) << "two counts in a row";
            counted = std::stoi(match[1]);
            ASSERT_GT(counted, 0);
        }
    }
    EXPECT_EQ(start, text.size()) << "an unfinished line at the end";
    EXPECT_EQ(next + counted, count);
}

TEST(LineOutput, AnOutputNobodyReadsHoldsUpNoWriterAndTheLinesLeftOutAreCountedInTheirPlace) {
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    constexpr int lines = 20000;
    fill(pipe);
    std::string text;
    {
        LineOutput output(pipe.write, "the pipe", 4096);
        // More than the bound holds: every write returns all the same.
        for (int i = 0; i < lines; ++i) output.write(numbered(i));
        EXPECT_FALSE(output.drain(std::chrono::milliseconds(0)));
        // Then a reader comes, and the output drains.
        std::thread reader([&] { text = pipe.readAll(); });
        EXPECT_TRUE(output.drain(hangGuard));
        pipe.closeWrite();  // once the output's thread has ended
        reader.join();
    }
    text = afterFilling(text);
    EXPECT_NE(text.find("lines left out"), std::string::npos);
    expectEveryLineWrittenOrCounted(text, lines, "the pipe");
}

TEST(LineOutput, TheLinesAfterACountFollowIt) {
    Pipe pipe;
    std::string text;
    {
        // Room for one line, while the pipe takes nothing: of the three lines, the first
        // is taken by the thread, which waits on the pipe, the second may wait, and the
        // rest are left out.
        fill(pipe);
        LineOutput output(pipe.write, "standard output", numbered(0).size());
        for (int i = 0; i < 3; ++i) output.write(numbered(i));
        std::thread reader([&] { text = pipe.readAll(); });
        EXPECT_TRUE(output.drain(hangGuard));
        output.write(numbered(3));
        EXPECT_TRUE(output.drain(hangGuard));
        pipe.closeWrite();
        reader.join();
    }
    expectEveryLineWrittenOrCounted(afterFilling(text), 4, "standard output");
}

// A write to a pipe without a reader raises SIGPIPE, which ends this process unless
// only the writer's thread can get it.
TEST(LineOutput, LinesForAReaderThatHasGoneAreDroppedWithoutASignal) {
    Pipe pipe;
    pipe.closeRead();
    LineOutput output(pipe.write, "the pipe");
    for (int i = 0; i < 100; ++i) output.write(numbered(i));
    EXPECT_TRUE(output.drain(hangGuard));
}

// The end of a process whose standard output nobody reads: 100,000 lines handed over,
// at most a second for what waits, and the process is gone.
TEST(LineOutput, AProcessWhoseStandardOutputNobodyReadsEnds) {
    Pipe unread;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, unread.write, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(LINE_OUTPUT_PROBE), const_cast<char*>("100000"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    unread.closeWrite();
    EXPECT_TRUE(unread.readAll().starts_with(numbered(0) + numbered(1)));
}

// Lines written while the process ends, after the exit's drain (by exit work registered
// before the first line), are written too: nothing drains them later.
TEST(LineOutput, LinesWrittenAfterTheExitsDrainAreWritten) {
    Pipe output;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(LINE_OUTPUT_PROBE), const_cast<char*>("1"), const_cast<char*>("1000"),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    output.closeWrite();
    const std::string text = output.readAll();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string expected;
    for (int i = 0; i < 1001; ++i) expected += numbered(i);
    EXPECT_EQ(text, expected);
}

// A child forked while the parent's thread runs has no such thread: it starts its own,
// and writes only its own lines (the parent writes what waited at the fork).
TEST(LineOutput, AForkedChildWritesItsOwnLinesOnItsOwnThread) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a fork of a process with threads";
#else
    LineOutput::standardOutput().write("a line before the fork\n");
    ASSERT_TRUE(LineOutput::standardOutput().drain(hangGuard));
    Pipe pipe;
    std::fflush(stdout);  // nothing the C library holds goes to the child's output
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe.write, STDOUT_FILENO);
        LineOutput::standardOutput().write("child\n");
        ::_exit(LineOutput::standardOutput().drain(hangGuard) ? 0 : 1);
    }
    pipe.closeWrite();
    EXPECT_EQ(pipe.readAll(), "child\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

}  // namespace
