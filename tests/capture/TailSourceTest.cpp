// The tail source with the real /usr/bin/tail: a growing file followed by name and by
// descriptor, a file replaced or truncated, tail's complaints about a directory, a
// missing file and a file it may not read, and a stop while a long backlog waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <thread>

#include "CaptureTestSupport.h"
#include "ESLoggerTail.h"
#include "Shell.h"

using namespace capturetest;
using es::ESLoggerTail;
using Error = es::ESLogger::Error;

namespace {

bool hasError(const std::vector<Error>& errors, const Error& wanted) {
    return std::find(errors.begin(), errors.end(), wanted) != errors.end();
}

TEST(TailSource, FollowsAGrowingFile) {
    for (bool followFile : {true, false}) {
        SCOPED_TRACE(followFile);
        TempDir dir;
        auto lines = linesWithSequence({1, 2, 3, 4, 5});
        const auto path = dir.write("growing.jsonl", lines[0] + "\n" + lines[1] + "\n");
        LogRecorder logs;
        Collector got;
        ESLoggerTail source(path, got.events(), got.errors(), Level::debug, dispatch::QoS::normal,
                            followFile);
        EXPECT_FALSE(source.isRunning());
        auto command = logs.withMessage("Tail command");
        ASSERT_EQ(command.size(), 1u);
        EXPECT_EQ(command[0].metadata["command"], std::string("[\"/usr/bin/tail\", \"-n\", \"+0\", \"") +
                                                      (followFile ? "-F" : "-f") + "\", \"" +
                                                      path.string() + "\"]");
        EXPECT_EQ(command[0].function, "init(withFileURL:callHandler:errorHandler:withLogLevel:qos:followFile:)");

        source.start();
        EXPECT_TRUE(source.isRunning());
        ASSERT_TRUE(got.waitForEvents(2));
        source.start();
        EXPECT_EQ(logs.count("already running, returning without side-effect"), 1u);

        {
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << lines[2] << "\n" << lines[3].substr(0, 100) << std::flush;
            out << lines[3].substr(100) << "\n" << lines[4] << "\n";
        }
        ASSERT_TRUE(got.waitForEvents(5));
        source.stop();
        EXPECT_FALSE(source.isRunning());

        EXPECT_EQ(got.sequence(), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
        EXPECT_TRUE(got.errorList().empty());
        EXPECT_EQ(source.eventsDropped(), 0);
        for (auto id : got.threads()) EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(logs.count("Executing tail"), 1u);
    }
}

TEST(TailSource, DirectoryIsReportedAsNotAFileOnce) {
    for (bool followFile : {true, false}) {
        SCOPED_TRACE(followFile);
        TempDir dir;
        Collector got;
        ESLoggerTail source(dir.path(), got.events(), got.errors(), Level::info, dispatch::QoS::normal,
                            followFile);
        source.start();
        const Error wanted(Error::Kind::errorReadingFromFile, "reading from directory not a file");
        EXPECT_TRUE(got.waitUntil([&](const auto&, const auto& errors) { return hasError(errors, wanted); }));
        // tail writes its complaint in several writes and then exits: one report.
        while (source.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        source.stop();
        EXPECT_EQ(got.errorList(), std::vector<Error>{wanted});
        EXPECT_TRUE(got.eventList().empty());
    }
}

TEST(TailSource, MissingFileIsOneReportOfTailsOwnText) {
    // A path that does not exist cannot be read by anyone: tail's text matches no rule.
    // Following by name, tail waits for the file; following the descriptor, it adds "no
    // files remaining" and exits. Either way the failure is one report of tail's text,
    // however tail writes it.
    for (bool followFile : {true, false}) {
        SCOPED_TRACE(followFile);
        TempDir dir;
        LogRecorder logs;
        Collector got;
        {
            ESLoggerTail source(dir / "missing.jsonl", got.events(), got.errors(), Level::debug,
                                dispatch::QoS::normal, followFile);
            source.start();
            ASSERT_TRUE(got.waitForErrors(1));
            if (!followFile)
                while (source.isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }  // ends tail and waits for its handlers
        ASSERT_EQ(got.errorList().size(), 1u);
        const Error first = got.errorList().front();
        EXPECT_EQ(first.kind(), Error::Kind::internalError);
        EXPECT_NE(first.payload().find("tail: cannot open"), std::string::npos) << first.payload();
        EXPECT_NE(first.payload().find("No such file or directory\n"), std::string::npos) << first.payload();
        std::string told;
        for (const auto& entry : logs.withMessage("tail stderr")) told += entry.metadata.at("error");
        EXPECT_TRUE(told.starts_with(first.payload())) << told;
        EXPECT_EQ(told.find("no files remaining") != std::string::npos, !followFile) << told;
    }
}

TEST(TailSource, EmptyPathFailsThroughTheErrorCallback) {
    Collector got;
    std::optional<ESLoggerTail> source;
    ASSERT_NO_THROW(source.emplace("", got.events(), got.errors(), Level::info, dispatch::QoS::normal, false));
    source->start();
    ASSERT_TRUE(got.waitForErrors(1));
    source->stop();
    EXPECT_EQ(got.errorList().front().kind(), Error::Kind::internalError);
    EXPECT_TRUE(got.eventList().empty());
}

TEST(TailSource, UnreadableFileIsOneReportOfPermissionDenied) {
    // Root reads every file, so the source runs in a probe process as user nobody; tail,
    // its child, then meets the file's mode 000 as that user.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto path = dir.write("secret.jsonl", lineWithSequence(1) + "\n");
    ::chmod(path.c_str(), 0);
    const auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "capture_tail_probe";
    for (const char* follow : {"-F", "-f"}) {
        SCOPED_TRACE(follow);
        std::vector<std::string> command{probe.string(), path.string(), follow};
        if (::geteuid() == 0)
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        const std::string output = subprocess::Shell(command).execText();
        EXPECT_EQ(output, "errorReadingFromFile(message: \"Permission Denied\")\n");
    }
}

// A failure while the child's output is handled (memory running out in the callback)
// ends the source: one internalError, the child terminated, nothing after it delivered.
TEST(TailSource, AFailureInTheCallbackEndsTheSourceWithOneError) {
    TempDir dir;
    const auto path = dir.write("capture.jsonl", joinLines(linesWithSequence({1, 2, 3, 4})));
    Collector got;
    auto events = got.events();
    ESLoggerTail source(
        path,
        [&](es::ESMessage&& m) {
            if (m.global_seq_num == 2) throw std::bad_alloc();
            events(std::move(m));
        },
        got.errors(), Level::error, dispatch::QoS::normal, true);
    source.start();
    ASSERT_TRUE(got.waitForErrors(1));
    for (auto start = std::chrono::steady_clock::now(); source.isRunning() && std::chrono::steady_clock::now() - start < hangGuard;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(source.isRunning());
    EXPECT_EQ(got.errorList(), std::vector{Error(Kind::internalError, "out of memory")});
    ASSERT_EQ(got.eventList().size(), 1u);
    EXPECT_EQ(got.eventList()[0].global_seq_num, 1);
}

// A followed name that stops naming a file: tail's notice that the file went away is
// logged, and its complaint that a directory took its place is reported.
TEST(TailSource, AFollowedNameThatBecomesADirectoryIsReported) {
    TempDir dir;
    const auto path = dir.write("capture.jsonl", lineWithSequence(1) + "\n");
    LogRecorder logs;
    Collector got;
    ESLoggerTail source(path, got.events(), got.errors(), Level::info, dispatch::QoS::normal, true);
    source.start();
    ASSERT_TRUE(got.waitForEvents(1));
    std::filesystem::remove(path);
    ASSERT_TRUE(pollUntil([&] { return logs.count("The followed file is gone") == 1; }));
    std::filesystem::create_directory(path);
    ASSERT_TRUE(got.waitForErrors(1));
    source.stop();
    ASSERT_EQ(got.errorList().size(), 1u);
    EXPECT_EQ(got.errorList()[0].kind(), Kind::internalError);
    EXPECT_NE(got.errorList()[0].payload().find("has been replaced with an untailable file"), std::string::npos)
        << got.errorList()[0].payload();
    EXPECT_EQ(got.sequence(), std::vector<std::int64_t>{1});
}

// tail speaks the user's language unless told otherwise; the source runs it in the C
// locale, whose texts it recognises.
TEST(TailSource, TailsTextsAreRecognisedWhateverTheUsersLanguage) {
    TempDir dir;
    const auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "capture_tail_probe";
    const std::string output = subprocess::Shell({"/usr/bin/env", "LANGUAGE=de", "LANG=C.UTF-8", probe.string(),
                                                  dir.path().string(), "-f"})
                                   .execText();
    EXPECT_EQ(output, "errorReadingFromFile(message: \"reading from directory not a file\")\n");
}

// Stop while tail has far more to pass on than the handlers have taken: what reaches the
// callbacks after the stop is at most what waited for them (the backlog, what the pipe
// held and the chunk read), not the rest of the file. The first event's callback waits
// until the source's reader (the thread start starts) waits for it and tail waits on
// its full pipe.
TEST(TailSource, StopDuringALongBacklogEndsWithinTheBacklog) {
    constexpr std::size_t chunk = 64 * 1024;
    TempDir dir;
    const auto path = dir / "large.jsonl";
    std::vector<std::size_t> lineBytes{0};  // by global_seq_num
    {
        fixtures::FixtureGenerator generator(3);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t total = 0; total < 4 * subprocess::Subprocess::backlogLimit;) {
            auto message = generator.next();
            message.global_seq_num = static_cast<std::int64_t>(lineBytes.size());
            const std::string line = es::encodeMessage(message) + "\n";
            out << line;
            lineBytes.push_back(line.size());
            total += line.size();
        }
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> delivered = 0;
    CountedTail source(
        path,
        [&, first = true](es::ESMessage&& m) mutable {
            if (std::exchange(first, false)) released.wait();
            delivered += lineBytes.at(static_cast<std::size_t>(m.global_seq_num));
        },
        {}, Level::info, dispatch::QoS::normal, false);
    const auto threads = childprocs::ownThreads();
    source.start();
    const auto reader = childprocs::threadFolder(childprocs::newThread(threads));
    const auto held = [&] { return childprocs::waitsOnLock(reader) && childprocs::waitsWriting(source.child(), 1); };
    const std::size_t fileSize = std::filesystem::file_size(path);
    ASSERT_TRUE(pollUntil([&] { return held() || childprocs::readOffset(source.child(), path) == fileSize; }));
    EXPECT_TRUE(held());
    // The stop comes before the first callback returns (a stop waits for the callbacks,
    // so it runs on a thread of its own): nothing is handled between the two.
    const auto child = source.child();
    std::thread stopper([&] { source.stop(); });
    EXPECT_TRUE(pollUntil([&] { return childprocs::ended(child); }));
    release.set_value();
    stopper.join();
    EXPECT_LE(delivered.load(), subprocess::Subprocess::backlogLimit + 3 * chunk);
    EXPECT_GT(delivered.load(), 0u);
}

}  // namespace
