// Runs the real flowspur on configuration files that a user could leave at its path:
// it refuses each with one line at little cost, ends on SIGTERM however its start went,
// and makes no folder on the way to the file.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

#include "CommandOutput.h"
#include "DeepPropertyList.h"
#include "ExtensionTestSupport.h"
#include "FilterManager.h"
#include "FlowspurHarness.h"
#include "Nft.h"

namespace {

using namespace testsupport;
using flowharness::PrivateNetwork;
namespace fs = std::filesystem;

const std::string kListTable = "list table " + std::string(netext::kNftTable) + "\n";

class FlowspurConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = network.setUp()) {
            GTEST_SKIP() << "this machine allows no private network namespace with a veth link (" << *why
                         << "), so flowspur cannot be run without touching the machine's own network";
        }
        std::optional<bundle::Bundle> extension;
        if (auto problem = flowharness::prepareFlowspur(dir.path(), extension)) FAIL() << *problem;
        executable = extension->executablePath()->string();
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                if (entry.path().extension() != ".log") continue;
                std::ifstream log(entry.path());
                std::cerr << entry.path().filename().string() << ":\n" << log.rdbuf();
            }
        }
        netext::runNft(netext::nftRemovalScript());
    }

    pid_t start(const fs::path& configuration, const fs::path& log) {
        return flowharness::spawn(executable, {std::string(netext::kFilterConfigurationOption), configuration.string()},
                                  log);
    }

    static std::size_t linesContaining(const fs::path& log, const std::string& text) {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }

    static long residentKB(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0;
    }

    // Waits until log holds count lines with text; false when flowspur ended first, or
    // grew past 1 GB (it is killed then: the machine is shared), or the guard passed.
    static bool waitForLines(pid_t pid, const fs::path& log, const std::string& text, std::size_t count) {
        return eventually(
            [&] {
                if (residentKB(pid) > 1024 * 1024) ::kill(pid, SIGKILL);
                siginfo_t ended{};
                ::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
                return linesContaining(log, text) >= count || ended.si_pid != 0;
            },
            60s) &&
               linesContaining(log, text) >= count;
    }

    struct Exit {
        int status = 0;
        double peakMB = 0;  // its peak resident set
    };
    // Sends SIGTERM and waits for flowspur to end; nothing when it has not within the
    // guard (it is killed then).
    static std::optional<Exit> terminate(pid_t pid) {
        ::kill(pid, SIGTERM);
        Exit exit;
        rusage usage{};
        bool ended = eventually([&] { return ::wait4(pid, &exit.status, WNOHANG, &usage) == pid; }, 60s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        exit.peakMB = double(usage.ru_maxrss) / 1024;
        return exit;
    }

    // The inodes of the folders and files that pid's inotify instances watch.
    static std::set<ino_t> watchedInodes(pid_t pid) {
        std::set<ino_t> inodes;
        const fs::path proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
            std::ifstream info(proc / "fdinfo" / fd.path().filename());
            for (std::string line; std::getline(info, line);) {
                auto at = line.find(" ino:");
                if (line.rfind("inotify ", 0) == 0 && at != std::string::npos) {
                    inodes.insert(ino_t(std::stoull(line.substr(at + 5), nullptr, 16)));
                }
            }
        }
        return inodes;
    }

    PrivateNetwork network;
    TempDir dir;
    std::string executable;
};

// Each file is refused with one line, at start and when it replaces the file while
// flowspur runs; flowspur's peak memory stays near that of one that refused a short
// text, and SIGTERM ends it. Binary lists whose objects are shared stand for 14^12 and
// 2^24 values (libplist copies a shared object for every reference); a named pipe
// blocks open until a writer comes; /dev/zero never ends.
TEST_F(FlowspurConfiguration, FilesItMustRefuseCostLittleAndSIGTERMEndsIt) {
    const fs::path file = dir.path() / "filter.plist";
    const std::string at = "filter configuration at \"" + file.string() + "\"";
    const std::string unreadable = at + " cannot be read.";
    const std::string shared = at + " cannot be read: it is a binary property list that shares an array or dictionary";
    const std::string notRegular = at + " is not a regular file";
    auto writes = [](std::string bytes) {
        return [bytes](const fs::path& at) { std::ofstream(at, std::ios::binary) << bytes; };
    };
    const auto garbage = writes("not a property list");

    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string line;
    } cases[] = {
        {"shared references, 12 levels of 14", writes(plisttest::sharedReferenceBinaryPropertyList(12, 14)), shared},
        {"shared references, 24 levels of 2", writes(plisttest::sharedReferenceBinaryPropertyList(24, 2)), shared},
        {"a named pipe", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }, notRegular},
        {"a symbolic link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, notRegular},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, notRegular},
    };

    // What flowspur takes when it refuses a short text.
    garbage(file);
    pid_t pid = start(file, dir.path() / "baseline.log");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForLines(pid, dir.path() / "baseline.log", unreadable, 1));
    auto baseline = terminate(pid);
    ASSERT_TRUE(baseline && WIFEXITED(baseline->status) && WEXITSTATUS(baseline->status) == 0);

    for (const auto& c : cases) {
        for (bool whileRunning : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (whileRunning ? ", replacing the file while flowspur runs" : ", at start"));
            const fs::path log = dir.path() / (std::to_string(&c - cases) + (whileRunning ? "-running.log" : "-start.log"));
            fs::remove_all(file);
            std::size_t lines = 1;
            if (whileRunning) {
                // Flowspur has read the file (and watches it) once it has refused it.
                garbage(file);
                pid = start(file, log);
                ASSERT_GT(pid, 0);
                ASSERT_TRUE(waitForLines(pid, log, unreadable, 1));
                const fs::path made = dir.path() / "made";
                fs::remove_all(made);
                c.make(made);
                if (fs::is_directory(fs::symlink_status(made))) fs::remove(file);  // a folder cannot replace a file
                fs::rename(made, file);
                lines += c.line == unreadable;
            } else {
                c.make(file);
                pid = start(file, log);
                ASSERT_GT(pid, 0);
            }
            EXPECT_TRUE(waitForLines(pid, log, c.line, lines)) << "it was not refused";
            auto exit = terminate(pid);
            ASSERT_TRUE(exit) << "flowspur did not end on SIGTERM";
            EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
            EXPECT_LT(exit->peakMB - baseline->peakMB, 16) << "peak " << exit->peakMB << " MB";
            // One line each time it reads the file; the watcher may hear of the removal
            // and of the folder that took the file's place apart, after both happened.
            EXPECT_GE(linesContaining(log, c.line), lines);
            EXPECT_LE(linesContaining(log, c.line), lines + (whileRunning && c.line == notRegular));
        }
    }
}

// Started on a path through a symbolic link into a folder that is not the user's,
// flowspur makes no folder there: it watches every folder on the way up to the nearest
// one that exists, and picks the file up once its folders appear.
TEST_F(FlowspurConfiguration, MakesNoFolderOnThePathAndFindsTheFileWhenItsFoldersAppear) {
    const fs::path rootOnly = dir.path() / "root-only";
    fs::create_directory(rootOnly);
    fs::permissions(rootOnly, fs::perms::owner_all);
    fs::create_directories(dir.path() / "home");
    fs::create_directory_symlink(rootOnly, dir.path() / "home" / ".config");
    const fs::path file = dir.path() / "home" / ".config" / "quillmark" / "deeper" / "filter.plist";

    pid_t pid = start(file, dir.path() / "flowspur.log");
    ASSERT_GT(pid, 0);
    struct stat folder {};
    ASSERT_EQ(::stat(rootOnly.c_str(), &folder), 0);
    std::set<ino_t> onTheWay;
    for (const fs::path& f : {fs::path("/"), dir.path().parent_path(), dir.path(), dir.path() / "home", rootOnly}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        onTheWay.insert(st.st_ino);
    }
    EXPECT_TRUE(eventually([&] { return watchedInodes(pid).contains(folder.st_ino); }))
        << "flowspur does not watch the nearest folder that exists";
    EXPECT_EQ(watchedInodes(pid), onTheWay) << "it watches the folders on the way to it";
    EXPECT_FALSE(fs::exists(rootOnly / "quillmark")) << "it made a folder on the path";

    netext::FilterConfiguration enabled{true, netext::NEFilterProviderConfiguration{true, false}, "Quillmark"};
    ASSERT_FALSE(enabled.write(file));  // makes the folders, then the file
    EXPECT_TRUE(eventually([] { return !netext::runNft(kListTable); }, 60s)) << "flowspur never started the filter";

    auto exit = terminate(pid);
    ASSERT_TRUE(exit) << "flowspur did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
    EXPECT_TRUE(netext::runNft(kListTable)) << "its table went with it";
}

// Started through pkexec by a user (PKEXEC_UID), flowspur reads the configuration as
// that user could: through the user's link into a folder that only root can read, it
// is refused with the reason, the filter stays off, and nothing in that folder is
// watched; once the user may read the folder, the configuration is read and the filter
// goes on.
TEST_F(FlowspurConfiguration, ReadsTheConfigurationAsTheUserWhoStartedIt) {
    constexpr uid_t kNobody = 65534;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir.path() / "home", secret = dir.path() / "secret";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    fs::create_directory(secret);
    fs::permissions(secret, fs::perms::owner_all);
    fs::create_directory_symlink(secret, home / "config");
    const netext::FilterConfiguration enabled{true, netext::NEFilterProviderConfiguration{true, false}, "Quillmark"};
    ASSERT_FALSE(enabled.write(secret / "filter.plist"));
    const fs::path file = home / "config" / "filter.plist";
    const fs::path log = dir.path() / "flowspur.log";

    ::setenv("PKEXEC_UID", "65534", 1);
    pid_t pid = start(file, log);
    ::unsetenv("PKEXEC_UID");
    ASSERT_GT(pid, 0);
    const std::string refused =
        "filter configuration at \"" + file.string() + "\" cannot be read by uid 65534: Permission denied.";
    EXPECT_TRUE(waitForLines(pid, log, refused, 1)) << "it was not refused";
    EXPECT_TRUE(netext::runNft(kListTable)) << "the filter is on";
    struct stat folder {};
    ASSERT_EQ(::stat(secret.c_str(), &folder), 0);
    EXPECT_FALSE(watchedInodes(pid).contains(folder.st_ino)) << "it watches the folder the user cannot read";

    fs::permissions(secret, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_TRUE(eventually([] { return !netext::runNft(kListTable); }, 60s))
        << "the configuration the user may read was not read";

    auto exit = terminate(pid);
    ASSERT_TRUE(exit) << "flowspur did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
}

// Flowspur follows the path when a folder on it is renamed and made again with a
// configuration that says off, or when a link on it is pointed at one that says off:
// the filter goes off; and it goes on again when the file the path now leads to says
// so.
TEST_F(FlowspurConfiguration, FollowsAFolderOrALinkOnThePathThatChanges) {
    const netext::FilterConfiguration on{true, netext::NEFilterProviderConfiguration{true, false}, "Quillmark"};
    netext::FilterConfiguration off = on;
    off.enabled = false;
    const fs::path root = dir.path() / "configs";
    const struct {
        const char* what;
        fs::path file;
        std::function<void()> arrange, change;
        fs::path leadsTo;  // where the path leads after the change
    } cases[] = {
        {"mv a a.old, then a new a/b/x.plist", root / "a" / "b" / "x.plist",
         [&] { ASSERT_FALSE(on.write(root / "a" / "b" / "x.plist")); },
         [&] {
             fs::rename(root / "a", root / "a.old");
             ASSERT_FALSE(off.write(root / "a" / "b" / "x.plist"));
         },
         root / "a" / "b" / "x.plist"},
        {"a link on the path pointed elsewhere", root / "current" / "x.plist",
         [&] {
             ASSERT_FALSE(on.write(root / "on" / "x.plist"));
             ASSERT_FALSE(off.write(root / "off" / "x.plist"));
             fs::create_directory_symlink(root / "on", root / "current");
         },
         [&] {
             fs::create_directory_symlink(root / "off", root / "next");
             fs::rename(root / "next", root / "current");
         },
         root / "off" / "x.plist"},
    };
    auto filterOn = [] { return !netext::runNft(kListTable); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        c.arrange();
        pid_t pid = start(c.file, dir.path() / (std::to_string(&c - cases) + ".log"));
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(eventually(filterOn, 60s)) << "the filter did not go on";
        c.change();
        EXPECT_TRUE(eventually([&] { return !filterOn(); }, 60s)) << "the filter stayed on";
        ASSERT_FALSE(on.write(c.leadsTo));
        EXPECT_TRUE(eventually(filterOn, 60s)) << "the file the path leads to now was not read";
        auto exit = terminate(pid);
        ASSERT_TRUE(exit) << "flowspur did not end on SIGTERM";
        EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
    }
}

// A configuration replaced by unlink and create with the same state, 40 times, is read
// once it is in place and closed: the filter neither stops nor starts again and nothing
// is refused. Replaced with one that says off, the filter stops, once; then with one
// that cannot be read, which is refused once.
TEST_F(FlowspurConfiguration, AConfigurationReplacedByUnlinkAndCreateIsReadOnceInPlace) {
    const netext::FilterConfiguration on{true, netext::NEFilterProviderConfiguration{true, false}, "Quillmark"};
    netext::FilterConfiguration off = on;
    off.enabled = false;
    const fs::path onFile = dir.path() / "on.plist", offFile = dir.path() / "off.plist";
    const fs::path unreadable = dir.path() / "unreadable.plist";
    ASSERT_FALSE(on.write(onFile));
    ASSERT_FALSE(off.write(offFile));
    std::ofstream(unreadable) << "not a property list";
    const fs::path file = dir.path() / "filter.plist", log = dir.path() / "flowspur.log";
    // As a user replaces a file: removed, made again, written, closed, given its mode.
    auto install = [&](const fs::path& from) {
        return commandout::run("install -m 644 " + from.string() + " " + file.string()).status == 0;
    };
    ASSERT_TRUE(install(onFile));
    pid_t pid = start(file, log);
    ASSERT_GT(pid, 0);
    auto filterOn = [] { return !netext::runNft(kListTable); };
    EXPECT_TRUE(eventually(filterOn, 60s)) << "the filter did not go on";
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(install(onFile)) << i;
    ASSERT_TRUE(install(offFile));
    ASSERT_TRUE(install(unreadable));
    // Read in order: once the last one is read, so are all before it.
    const std::string refused = "filter configuration at \"" + file.string() + "\" cannot be read.";
    EXPECT_TRUE(waitForLines(pid, log, refused, 1)) << "the last one was not read";
    // The filter stops after the line about its configuration.
    EXPECT_TRUE(eventually([&] { return !filterOn(); }, 60s)) << "the filter stayed on";
    auto exit = terminate(pid);
    ASSERT_TRUE(exit) << "flowspur did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0) << exit->status;
    EXPECT_EQ(linesContaining(log, "starting the filter"), 1u);
    EXPECT_EQ(linesContaining(log, "stopping the filter"), 1u);
    EXPECT_EQ(linesContaining(log, "filter configuration at"), 1u) << "a configuration was refused";
}

}  // namespace
