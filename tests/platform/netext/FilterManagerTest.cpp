#include "FilterManager.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "ChildCost.h"
#include "CommandOutput.h"
#include "DeepPropertyList.h"
#include "FailingAllocation.h"
#include "OSLog.h"

namespace {

using namespace netext;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilterManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-filter-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir / "conf" / "NEFilterConfiguration.plist";
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::optional<Error> wait(const std::function<void(ErrorCompletion)>& call) {
        std::promise<std::optional<Error>> p;
        call([&](std::optional<Error> e) { p.set_value(std::move(e)); });
        return p.get_future().get();
    }

    // How the configuration's path begins the lines about it.
    static std::string at(const fs::path& path) { return "The filter configuration at \"" + path.string() + "\""; }

    fs::path dir, file;
};

// Sets an environment variable while it lives.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnvironment() { ::unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};

// Counts the calls of a watcher or an observer, and waits for more.
class Calls {
public:
    std::function<void()> counter() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++calls_;
            changed_.notify_all();
        };
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Whether change makes at least one more call (the guard only ends a failing test).
    bool after(const std::function<void()>& change) {
        const int before = count();
        change();
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_ > before; });
    }
    // Whether a call comes within guard, counted from the last one seen by this.
    bool within(std::chrono::milliseconds guard) {
        std::unique_lock lock(mutex_);
        const bool came = changed_.wait_for(lock, guard, [&] { return calls_ > seen_; });
        seen_ = calls_;
        return came;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int seen_ = 0;
};

TEST_F(FilterManagerTest, SavedConfigurationLoadsInAnotherManager) {
    NEFilterManager writer(file);
    EXPECT_FALSE(wait([&](auto done) { writer.loadFromPreferences(done); }));  // no file yet: empty
    EXPECT_FALSE(writer.isEnabled());
    EXPECT_FALSE(writer.providerConfiguration());

    writer.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    writer.setLocalizedDescription("Quillmark");
    writer.setEnabled(true);
    EXPECT_FALSE(wait([&](auto done) { writer.saveToPreferences(done); }));

    NEFilterManager reader(file);
    EXPECT_FALSE(reader.isEnabled());  // nothing is read before a load
    EXPECT_FALSE(wait([&](auto done) { reader.loadFromPreferences(done); }));
    EXPECT_TRUE(reader.isEnabled());
    EXPECT_EQ(reader.providerConfiguration(), (NEFilterProviderConfiguration{true, false}));
    EXPECT_EQ(reader.localizedDescription(), "Quillmark");
}

TEST_F(FilterManagerTest, InvalidAndUnreadableConfigurationsAreErrors) {
    NEFilterManager m(file);
    m.setEnabled(true);  // enabled without a provider configuration
    auto error = wait([&](auto done) { m.saveToPreferences(done); });
    ASSERT_TRUE(error);
    EXPECT_FALSE(fs::exists(file));

    fs::create_directories(file.parent_path());
    std::ofstream(file) << "not a property list";
    EXPECT_TRUE(wait([&](auto done) { m.loadFromPreferences(done); }));
}

// A file larger than a configuration can be, such as arrays nested 200,000 deep, is
// refused before it is parsed (the parser nests without limit).
TEST_F(FilterManagerTest, ConfigurationsLargerThanTheLimitAreRefusedUnparsed) {
    // A valid configuration exactly at the limit, through its description's length.
    FilterConfiguration valid{true, NEFilterProviderConfiguration{true, false}, ""};
    ASSERT_FALSE(valid.write(file));
    valid.localizedDescription = std::string(kMaxFilterConfigurationBytes - fs::file_size(file), 'q');
    ASSERT_FALSE(valid.write(file));
    ASSERT_EQ(fs::file_size(file), kMaxFilterConfigurationBytes);
    std::string error;
    auto read = FilterConfiguration::read(file, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->localizedDescription, valid.localizedDescription);

    std::ifstream in(file, std::ios::binary);
    const std::string atLimit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::pair<const char*, std::string> cases[] = {
        {"one byte past the limit", atLimit + "\n"},
        {"200,000 nested arrays, XML", plisttest::deepXMLPropertyList(200000)},
        {"200,000 nested arrays, binary", plisttest::deepBinaryPropertyList(200000)},
    };
    for (const auto& [what, bytes] : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        error.clear();
        EXPECT_FALSE(FilterConfiguration::read(file, error)) << what;
        EXPECT_EQ(error, at(file) + " is larger than 4096 bytes; it is not read.") << what;
        NEFilterManager manager(file);
        auto loaded = wait([&](auto done) { manager.loadFromPreferences(done); });
        ASSERT_TRUE(loaded) << what;
        EXPECT_EQ(loaded->localizedDescription, error) << what;
    }
}

// Whatever is at the path, reading it is refused with one line that says why, at once,
// in little memory: binary lists whose objects are shared (libplist copies a shared
// object for every reference, so these few kilobytes stand for 14^12 and 2^24 values,
// or for 4 MB of text), and what is no regular file (a named pipe blocks open until a
// writer comes).
TEST_F(FilterManagerTest, ReadingAnyFileIsBoundedInTimeAndMemory) {
    const std::string notRegular = at(file) + " is not a regular file; it is not read.";
    const std::string sharesContainers = at(file) +
                                         " cannot be read: it is a binary property list that shares an array or "
                                         "dictionary between references.";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
    };
    auto contents = [&](std::string bytes) {
        return [this, bytes] { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; };
    };
    const Case cases[] = {
        {"shared references, 12 levels of 14", contents(plisttest::sharedReferenceBinaryPropertyList(12, 14)),
         sharesContainers},
        {"shared references, 24 levels of 2", contents(plisttest::sharedReferenceBinaryPropertyList(24, 2)),
         sharesContainers},
        {"one 2,000-byte text referenced 2,000 times", contents(plisttest::sharedTextBinaryPropertyList(2000, 2000)),
         at(file) + " cannot be read: it is a binary property list whose shared values would take more than 32 times "
                    "its size in memory."},
        {"not a property list", contents("not a property list"), at(file) + " cannot be read."},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno); }, notRegular},
        {"a symbolic link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, notRegular},
        {"a folder", [&] { fs::create_directory(file); }, notRegular},
    };
    fs::create_directories(file.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        c.make();
        auto cost = childcost::measure(
            [&] {
                std::string error;
                return FilterConfiguration::read(file, error) ? "read" : error;
            },
            512, 60);
        EXPECT_TRUE(cost.returned) << cost.why;
        if (!cost.returned) continue;
        EXPECT_EQ(cost.result, c.error);
        // Generous bounds: a bounded read takes microseconds and a few kilobytes.
        EXPECT_LT(cost.cpuMs, 500);
        EXPECT_LT(cost.growthMB, 16);
    }
}

// The path is written in its printed form, so that a line break in it cannot forge a
// line of the log.
TEST_F(FilterManagerTest, ThePathIsPrintedInItsPrintedForm) {
    const fs::path odd = dir / "a\nThe filter configuration at /etc is enabled" / "x.plist";
    fs::create_directories(odd.parent_path());
    std::ofstream(odd) << "not a property list";
    std::string error;
    EXPECT_FALSE(FilterConfiguration::read(odd, error));
    EXPECT_EQ(error, "The filter configuration at \"" + dir.string() +
                         "/a\\nThe filter configuration at /etc is enabled/x.plist\" cannot be read.");
}

// Run as root for a user (pkexec names the user in PKEXEC_UID), the reader reaches the
// file and every folder on the way as that user could: a link of the user's into a
// folder the user cannot read, or another user's file, is refused with the reason, and
// a file missing from such a folder is refused alike (its absence is not told). Root
// reads as root. A PKEXEC_UID that is not a user id names nobody to read as: nothing is
// read, not even what root could.
TEST_F(FilterManagerTest, ReadsOnlyWhatTheUserWhoStartedItCouldRead) {
    constexpr uid_t kNobody = 65534;
    const FilterConfiguration enabled{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir / "home", secret = dir / "secret", open = dir / "open";
    for (const fs::path& folder : {home, secret, open}) fs::create_directory(folder);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    fs::permissions(secret, fs::perms::owner_all);
    ASSERT_FALSE(enabled.write(secret / "filter.plist"));
    ASSERT_FALSE(enabled.write(open / "filter.plist"));
    ASSERT_FALSE(enabled.write(home / "root.plist"));
    fs::permissions(home / "root.plist", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(enabled.write(home / "own.plist"));
    ASSERT_EQ(::chown((home / "own.plist").c_str(), kNobody, kNobody), 0);
    fs::permissions(home / "own.plist", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory_symlink(secret, home / "secret");
    fs::create_directory_symlink(open, home / "open");

    const std::string denied = " cannot be read by uid 65534: Permission denied.";
    const fs::path secretFile = home / "secret" / "filter.plist";
    auto notAUserId = [&](const char* value) {
        return at(secretFile) + " is not read: PKEXEC_UID (\"" + value + "\") is not a user id.";
    };
    const struct {
        const char* what;
        fs::path path;
        const char* pkexecUid;  // nothing: not set
        std::string error;      // empty: read, and enabled
    } cases[] = {
        {"a link into a folder the user cannot read", secretFile, "65534", at(secretFile) + denied},
        {"a missing file in that folder", home / "secret" / "missing.plist", "65534",
         at(home / "secret" / "missing.plist") + denied},
        {"a file of root's, mode 600, in the user's folder", home / "root.plist", "65534",
         at(home / "root.plist") + denied},
        {"the user's own file, mode 600", home / "own.plist", "65534", ""},
        {"a link into a folder the user can read", home / "open" / "filter.plist", "65534", ""},
        {"root, through the link the user cannot follow", secretFile, nullptr, ""},
        {"PKEXEC_UID with a letter after the id", secretFile, "65534x", notAUserId("65534x")},
        {"PKEXEC_UID with a blank after the id", secretFile, "65534 ", notAUserId("65534 ")},
        {"PKEXEC_UID past the largest user id", secretFile, "4295032830", notAUserId("4295032830")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedEnvironment> pkexec;
        if (c.pkexecUid) pkexec.emplace("PKEXEC_UID", c.pkexecUid);
        std::string error;
        auto read = FilterConfiguration::read(c.path, error);
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(read, enabled);
        }
    }
}

// write writes only what read gives back as it is, indented, or compact when only that
// fits the size that read takes: a description too long even then, or one that the
// file cannot keep, is refused with the reason and the file stays as it was.
TEST_F(FilterManagerTest, WhatIsWrittenReadsBackOrIsNotWritten) {
    FilterConfiguration saved{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    // The longest descriptions that fit indented, and compact (once indented is too long).
    ASSERT_FALSE(saved.write(file));
    const std::size_t indented =
        kMaxFilterConfigurationBytes - fs::file_size(file) + saved.localizedDescription->size();
    FilterConfiguration probe = saved;
    probe.localizedDescription = std::string(indented + 1, 'q');
    ASSERT_FALSE(probe.write(file));
    const std::size_t compact = kMaxFilterConfigurationBytes - fs::file_size(file) + indented + 1;
    ASSERT_LT(indented, 3718u);
    ASSERT_GE(compact, 3718u);
    const struct {
        const char* what;
        std::string description;
        std::string error;  // empty: written
    } cases[] = {
        {"the longest that fits indented", std::string(indented, 'q'), ""},
        {"3,718 bytes: only compact", std::string(3718, 'q'), ""},
        {"the longest that fits compact", std::string(compact, 'q'), ""},
        {"one byte more", std::string(compact + 1, 'q'),
         "it would be 4097 bytes, and no more than 4096 bytes are read"},
        {"one with a NUL character", std::string("Quill\0mark", 10),
         "it would not read back as it is (its description holds a character that the file cannot keep)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(saved.write(file));
        FilterConfiguration changed = saved;
        changed.localizedDescription = c.description;
        auto error = changed.write(file);
        EXPECT_EQ(error.value_or(""), c.error);
        std::string readError;
        auto back = FilterConfiguration::read(file, readError);
        ASSERT_TRUE(back) << readError;
        EXPECT_EQ(*back, c.error.empty() ? changed : saved);
    }
}

// What the application writes always fits: a configuration that reads fine is saved
// back with the filter switched off, also when its description needs the compact form
// (3,718 bytes read from a compact file), and when it fits no file read takes (read
// from a binary list, where an & takes one byte, not five) or holds a character that
// the file cannot keep: then the description is cut to what is kept, in the file and
// in the manager.
TEST_F(FilterManagerTest, AConfigurationThatReadsFineIsSavedBackSwitchedOff) {
    auto binary = [](const std::string& description) {
        return plisttest::binaryPropertyList({
            {char(0xD3), char(1), char(2), char(3), char(4), char(5), char(6)},
            "\x57" "Enabled",
            "\x5F\x10\x15" "ProviderConfiguration",
            "\x5F\x10\x14" "LocalizedDescription",
            {char(0x09)},
            {char(0xD2), char(7), char(8), char(4), char(9)},  // {FilterSockets: true, FilterPackets: false}
            plisttest::binaryText(description),
            "\x5D" "FilterSockets",
            "\x5D" "FilterPackets",
            {char(0x08)},
        });
    };
    const std::string compact3718 =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict><key>Enabled</key><true/>"
        "<key>ProviderConfiguration</key><dict><key>FilterSockets</key><true/><key>FilterPackets</key><false/></dict>"
        "<key>LocalizedDescription</key><string>" +
        std::string(3718, 'q') + "</string></dict></plist>\n";
    const struct {
        const char* what;
        std::string bytes;
        std::function<bool(const std::string&)> savedDescription;
    } cases[] = {
        {"3,718 bytes, compact", compact3718, [](const std::string& d) { return d == std::string(3718, 'q'); }},
        {"3,900 ampersands, binary", binary(std::string(3900, '&')),
         [](const std::string& d) { return d.size() > 600 && d == std::string(d.size(), '&'); }},
        {"a NUL character, binary", binary(std::string("Quill\0mark", 10)),
         [](const std::string& d) { return d == "Quill"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        ASSERT_LE(c.bytes.size(), kMaxFilterConfigurationBytes);
        NEFilterManager manager(file);
        ASSERT_FALSE(wait([&](auto done) { manager.loadFromPreferences(done); }));
        ASSERT_TRUE(manager.isEnabled());
        manager.setEnabled(false);
        auto error = wait([&](auto done) { manager.saveToPreferences(done); });
        ASSERT_FALSE(error) << error->localizedDescription;
        std::string readError;
        auto back = FilterConfiguration::read(file, readError);
        ASSERT_TRUE(back) << readError;
        EXPECT_FALSE(back->enabled);
        EXPECT_EQ(back->providerConfiguration, (NEFilterProviderConfiguration{true, false}));
        EXPECT_TRUE(c.savedDescription(back->localizedDescription.value_or("")))
            << back->localizedDescription.value_or("").size() << " bytes";
        EXPECT_EQ(manager.localizedDescription(), back->localizedDescription);
    }
}

// The watcher creates no folder on the way to the file (the path may be a user's and
// the watcher root); it hears of the file once its folders appear, one by one or at
// once, and of its folder going away.
TEST_F(FilterManagerTest, TheWatcherMakesNoFolderAndFindsTheFileWhenItsFoldersAppear) {
    const fs::path deep = dir / "a" / "b" / "c" / "NEFilterConfiguration.plist";
    Calls calls;
    FileWatcher watcher(deep, calls.counter());
    EXPECT_FALSE(fs::exists(dir / "a"));
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "a" / "b");
    fs::create_directory(dir / "a" / "b" / "c");
    EXPECT_TRUE(calls.after([&] { std::ofstream(deep) << "x"; })) << "the file in folders made one by one";
    EXPECT_TRUE(calls.after([&] { fs::remove_all(dir / "a"); })) << "its folders removed";
    // Made at once, with the file, and moved into place.
    fs::create_directories(dir / "new" / "b" / "c");
    std::ofstream(dir / "new" / "b" / "c" / deep.filename()) << "x";
    EXPECT_TRUE(calls.after([&] { fs::rename(dir / "new", dir / "a"); })) << "folders moved into place with the file";
    EXPECT_TRUE(calls.after([&] { std::ofstream(deep) << "y"; })) << "then written again";
}

// Every folder on the way is watched, and the path looked up again when one of them,
// or a link on it, changes: a folder renamed and made again with a new file, a link
// pointed elsewhere. Each change is heard, and so is a write of the file the path
// leads to now.
TEST_F(FilterManagerTest, TheWatcherFollowsAFolderOrALinkOnThePathThatChanges) {
    const FilterConfiguration on{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    FilterConfiguration off = on;
    off.enabled = false;
    const struct {
        const char* what;
        fs::path watched;
        std::function<void()> arrange, change, writeAfter;
    } cases[] = {
        {"a folder on the way renamed, then made again with the file", dir / "a" / "b" / "x.plist",
         [&] { ASSERT_FALSE(on.write(dir / "a" / "b" / "x.plist")); },
         [&] { fs::rename(dir / "a", dir / "a.old"); },
         [&] { ASSERT_FALSE(off.write(dir / "a" / "b" / "x.plist")); }},
        {"a link on the way pointed elsewhere", dir / "link" / "x.plist",
         [&] {
             ASSERT_FALSE(on.write(dir / "on" / "x.plist"));
             ASSERT_FALSE(off.write(dir / "off" / "x.plist"));
             fs::create_directory_symlink(dir / "on", dir / "link");
         },
         [&] {
             fs::create_directory_symlink("off", dir / "link.new");  // relative to the link's folder
             fs::rename(dir / "link.new", dir / "link");
         },
         [&] { ASSERT_FALSE(on.write(dir / "off" / "x.plist")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
        c.arrange();
        Calls calls;
        FileWatcher watcher(c.watched, calls.counter());
        EXPECT_TRUE(calls.after(c.change)) << "the change on the way";
        EXPECT_TRUE(calls.after(c.writeAfter)) << "the file the path leads to now";
    }
}

// A file is read once its writer has closed it: a copy into place (made, then written)
// is not heard half written.
TEST_F(FilterManagerTest, TheWatcherHearsOfAFileBeingWrittenOnceItsWriterClosesIt) {
    const FilterConfiguration on{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    ASSERT_FALSE(on.write(dir / "source.plist"));
    std::ifstream in(dir / "source.plist");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::create_directories(file.parent_path());
    std::mutex mutex;
    std::vector<std::string> seen;  // what each call read: "" for the whole configuration
    Calls calls;
    FileWatcher watcher(file, [&, count = calls.counter()] {
        std::string error;
        auto read = FilterConfiguration::read(file, error);
        {
            std::lock_guard lock(mutex);
            seen.push_back(read == on ? "" : error.empty() ? "another configuration" : error);
        }
        count();
    });
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes.substr(0, bytes.size() / 2) << std::flush;
        // A watcher that heard the file made would read it now, half written.
        EXPECT_FALSE(calls.within(1s)) << "heard while the writer holds the file";
        out << bytes.substr(bytes.size() / 2);
    }
    EXPECT_TRUE(calls.within(10s)) << "not heard when the writer closed the file";
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>(seen.size(), "")) << seen.front();
}

// A reader that a call back brings, reading as the filter's host does (between heard()
// and quietSince()), acts on no read of a file being replaced: a file replaced by unlink
// and create 40 times (install: removed, made, written, closed, given its mode) is acted
// on only as the whole configuration. A file removed for good is told once it has stayed
// away.
TEST_F(FilterManagerTest, AReaderActsOnlyOnAFileInPlace) {
    const FilterConfiguration on{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    const fs::path source = dir / "source.plist";
    ASSERT_FALSE(on.write(source));
    fs::create_directories(file.parent_path());
    const std::string install = "install -m 644 " + source.string() + " " + file.string();
    std::mutex mutex;
    std::condition_variable actedOn;
    std::vector<std::string> acted;  // "on", "none" (no file), or what else was read
    auto last = [&](const std::string& what) {
        std::unique_lock lock(mutex);
        return actedOn.wait_for(lock, 60s, [&] { return !acted.empty() && acted.back() == what; });
    };
    std::atomic<FileWatcher*> watcher = nullptr;  // set before the first change
    FileWatcher watching(file, [&] {
        const std::uint64_t heard = watcher.load()->heard();
        std::string error;
        auto c = FilterConfiguration::read(file, error);
        if (!watcher.load()->quietSince(heard)) return;
        std::lock_guard lock(mutex);
        acted.push_back(c == on ? "on" : c == FilterConfiguration{} ? "none" : c ? "another" : error);
        actedOn.notify_all();
    });
    watcher = &watching;
    ASSERT_EQ(commandout::run(install).status, 0);
    ASSERT_TRUE(last("on"));
    for (int i = 0; i < 40; ++i) ASSERT_EQ(commandout::run(install).status, 0) << i;
    fs::remove(file);
    EXPECT_TRUE(last("none")) << "the removal was not told";
    std::lock_guard lock(mutex);
    acted.pop_back();
    EXPECT_EQ(acted, std::vector<std::string>(acted.size(), "on"));
}

// A change heard while memory runs out (here: a notice's copy of the observer's block
// fails) ends neither the process nor the watching: the failure is logged once, and
// the change is told once memory is back, then later changes as before.
TEST_F(FilterManagerTest, AChangeHeardWhileMemoryRunsOutIsToldOnceMemoryIsBack) {
    oslog::LogCapture logs;
    auto watcherLines = [&] {
        std::size_t n = 0;
        for (const auto& m : logs.messages("FilterManager")) {
            n += m.starts_with("Watching the filter configuration failed");
        }
        return n;
    };
    NEFilterManager manager(file);
    Calls calls;
    // Each copy of this block copies its 768 KiB.
    manager.addConfigurationObserver(dispatch::DispatchQueue("test.observer"),
                                     [large = std::vector<char>(768 * 1024), count = calls.counter()] { count(); });
    const FilterConfiguration on{true, NEFilterProviderConfiguration{true, false}, "Quillmark"};
    {
        failalloc::FromSize failing(512 * 1024);
        ASSERT_FALSE(on.write(file));
        for (int i = 0; i < 6000 && watcherLines() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(watcherLines(), 1u);
        EXPECT_EQ(logs.messages("FilterManager").front(),
                  "Watching the filter configuration failed (std::bad_alloc); it is looked up again every second "
                  "until that succeeds.");
    }
    EXPECT_TRUE(calls.within(10s)) << "the change was not told once memory was back";
    EXPECT_TRUE(calls.after([&] { ASSERT_FALSE(FilterConfiguration{}.write(file)); })) << "a later change";
    EXPECT_EQ(watcherLines(), 1u);
}

// A binary configuration as writers make them, with one object for equal values (both
// trues here), is read.
TEST_F(FilterManagerTest, ABinaryConfigurationWithSharedValuesIsRead) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << plisttest::binaryPropertyList({
        {char(0xD2), char(1), char(2), char(3), char(4)},  // {Enabled: true, ProviderConfiguration: {...}}
        "\x57" "Enabled",
        "\x5F\x10\x15" "ProviderConfiguration",
        {char(0x09)},
        {char(0xD2), char(5), char(6), char(3), char(7)},  // {FilterSockets: true, FilterPackets: false}
        "\x5D" "FilterSockets",
        "\x5D" "FilterPackets",
        {char(0x08)},
    });
    std::string error;
    auto read = FilterConfiguration::read(file, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, (FilterConfiguration{true, NEFilterProviderConfiguration{true, false}, std::nullopt}));
}

TEST_F(FilterManagerTest, ObserversHearOfChangesByAnyWriter) {
    NEFilterManager observer(file);
    Calls calls;
    std::uint64_t token = observer.addConfigurationObserver(dispatch::DispatchQueue("test.observer"), calls.counter());
    NEFilterManager other(file);
    other.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    EXPECT_TRUE(calls.after([&] { EXPECT_FALSE(wait([&](auto done) { other.saveToPreferences(done); })); }));
    observer.removeConfigurationObserver(token);
}

TEST(FilterConfigurationPath, OverrideWins) {
    ::setenv("QUILLMARK_FILTER_CONFIG", "/tmp/somewhere.plist", 1);
    EXPECT_EQ(filterConfigurationPath(), "/tmp/somewhere.plist");
    ::unsetenv("QUILLMARK_FILTER_CONFIG");
    if (::geteuid() == 0 && !std::getenv("PKEXEC_UID")) {
        EXPECT_EQ(filterConfigurationPath(), "/var/lib/quillmark/NEFilterConfiguration.plist");
    }
}

// Root started through pkexec takes the file of the user that PKEXEC_UID names, and only
// when it names one: a value that is not a user id leads to no user's file.
TEST(FilterConfigurationPath, OnlyAUserIdInPKEXEC_UIDLeadsToThatUsersFile) {
    const passwd* nobody = ::getpwuid(65534);
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a user 65534";
    const fs::path nobodys = fs::path(nobody->pw_dir) / ".config" / "quillmark" / "NEFilterConfiguration.plist";
    const fs::path roots = "/var/lib/quillmark/NEFilterConfiguration.plist";
    for (const auto& [value, path] : {std::pair{"65534", nobodys}, std::pair{"65534x", roots},
                                      std::pair{"65534 ", roots}, std::pair{"4295032830", roots}}) {
        ScopedEnvironment pkexec("PKEXEC_UID", value);
        EXPECT_EQ(filterConfigurationPath(), path) << value;
    }
}

}  // namespace
