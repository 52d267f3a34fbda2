#pragma once
// The content-filter configuration: whether the filter is enabled, its provider
// configuration and description, kept in a small property-list file (system-wide for
// root, per user otherwise; QUILLMARK_FILTER_CONFIG overrides the place). The
// application changes it through NEFilterManager; the extension's host follows it.
// Changes by any process are announced to observers (the configuration-changed
// notification).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Dispatch.h"
#include "NetworkExtension.h"
#include "OSLog.h"

namespace netext {

struct NEFilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    friend bool operator==(const NEFilterProviderConfiguration&, const NEFilterProviderConfiguration&) = default;
};

// The largest configuration file that is read. A valid one is a few hundred bytes; a
// larger one is refused before it is parsed, since the file may belong to a user who
// started the extension through pkexec and the parser nests without limit.
inline constexpr std::size_t kMaxFilterConfigurationBytes = 4096;

// Whose rights the file and the folders on its path are reached with: a user's
// file-system ids and groups.
struct FileIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Whose rights the configuration is reached with.
struct InvokingUser {
    // The user for whom this process runs as root when pkexec started it (PKEXEC_UID),
    // with that user's group and groups; nothing otherwise, and for root itself: then the
    // process reaches the file as itself (a root process started by root reads as root).
    std::optional<FileIdentity> identity;
    // Set when this process runs as root and PKEXEC_UID holds no user id: whose file it
    // reads cannot be told, so it reads nothing and watches nothing on the way.
    std::optional<std::string> problem;
};
InvokingUser invokingUser();

// What the file holds.
struct FilterConfiguration {
    bool enabled = false;
    std::optional<NEFilterProviderConfiguration> providerConfiguration;
    std::optional<std::string> localizedDescription;

    // A missing file is the empty configuration; an unreadable or too large one, or
    // anything but a regular file (the path's last part is not followed), is an error.
    // The file and every folder on the way are reached as invokingUser() could reach
    // them (this thread takes on that user's file-system identity meanwhile), so what
    // that user could not read is refused with the reason, and what it could not see
    // stays unseen; when invokingUser() has a problem, nothing is read, with the reason.
    // Reading never blocks and costs little whatever the file holds.
    static std::optional<FilterConfiguration> read(const std::filesystem::path& path, std::string& error);
    // Writes what read gives back as it is, indented, or compact when only that fits
    // in kMaxFilterConfigurationBytes; else writes nothing and says why.
    std::optional<std::string> write(const std::filesystem::path& path) const;
    // This configuration with its description cut (between characters) to the longest
    // start that write keeps; all of it when it is kept whole.
    FilterConfiguration fitted() const;

    friend bool operator==(const FilterConfiguration&, const FilterConfiguration&) = default;
};

// The file of this process: the override, else for root the system-wide file, for a
// process started through pkexec the file of the user who started it, else the
// user's own.
std::filesystem::path filterConfigurationPath();

// The option with which the application hands an extension the file it uses, so that
// both read one file whatever the environment of the extension (pkexec clears it).
inline constexpr std::string_view kFilterConfigurationOption = "--filter-configuration";
// The file that the option names among a program's arguments, else filterConfigurationPath().
std::filesystem::path filterConfigurationPath(int argc, char** argv);

// Calls back (on a thread of its own) whenever the file is in place anew: written (once
// its writer has closed it), replaced, or removed (once it has stayed away for
// kReplaceGrace: a file removed and made again, as `install` and `cp` after `rm` replace
// it, is told once it is made and closed, not as gone in between), and whenever an entry
// on its way changes: a folder or a link on the path is made, removed, renamed,
// re-pointed or given other permissions. The path is then looked up again: every folder
// the lookup passes through is watched, links followed as the kernel follows them, as
// far as invokingUser() could go; a missing folder's parent is watched until it appears.
// It creates nothing. A failure on its thread (memory running out) is logged once; the
// thread then looks the path up again and calls back every second until that succeeds.
//
// A reader that a call back brings reads the file between heard() and quietSince(): a
// read that a replacement may have met (removed, or made and not yet closed) is not
// quiet, and the replacement's own call back reads again once the file is in place.
class FileWatcher {
public:
    // How long a file that went away may stay away and still count as being replaced.
    static constexpr std::chrono::milliseconds kReplaceGrace{1000};

    FileWatcher(std::filesystem::path path, std::function<void()> changed);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // How many changes it has heard so far; each one is called back.
    std::uint64_t heard();
    // Whether nothing was heard since heard() gave since and the file is not being
    // replaced; events the kernel holds already are taken in first (their call back
    // comes from the watching thread).
    bool quietSince(std::uint64_t since);

private:
    using Clock = std::chrono::steady_clock;
    // One name looked up in one folder on the way; last: the file's own name.
    struct Step {
        std::filesystem::path folder;
        std::string name;
        bool last = false;
        friend bool operator==(const Step&, const Step&) = default;
    };
    // What is heard of the file itself between its going or being made and its being in
    // place again.
    enum class Replacing { no, gone, beingWritten };

    // The lookups of the path, in order, as as_ could make them: they end at the file's
    // name, or at a name that is missing, is no folder, or that as_ may not look at.
    std::vector<Step> lookUp() const;
    void watch();  // the watching thread
    // The rest with mutex_ held (the constructor arms without it, before the thread).
    void arm();
    // Takes in the events the kernel holds, and a grace that has passed; a change that
    // asks for a call back counts in heard_ and sets untold_.
    void take();
    // Whether the events ask for a call back, and for the path to be looked up again.
    void scan(const char* events, std::size_t size, bool& changed, bool& rearm);
    void heardOfFile(std::uint32_t mask, const Step& step, bool& changed, bool& rearm);
    // How long the watching thread may wait for events: -1 for ever.
    int waitMs() const;
    // Waits until a change under way in the file's folder (the file made, removed or
    // renamed there) has ended. A reader may see such a change a moment before the
    // kernel queues its event, but the kernel queues it before it lets the folder go,
    // and listing the folder waits for that: the events taken after this tell of every
    // change a read before it met.
    void settleFolder() const;

    const std::filesystem::path path_;
    const InvokingUser as_;
    const oslog::Logger log_;
    const std::function<void()> changed_;
    int inotify_ = -1;
    int wake_ = -1;   // ends the watching thread
    int nudge_ = -1;  // has it call back what quietSince took in
    std::mutex mutex_;  // the events' reading, and all below but the thread
    std::vector<Step> steps_;
    std::map<int, std::vector<std::size_t>> watches_;  // watch -> the steps in its folder
    Replacing replacing_ = Replacing::no;
    Clock::time_point goneAt_;
    std::uint64_t heard_ = 0;
    bool untold_ = false;  // a change heard that is not called back yet
    bool again_ = false;   // after a failure: look the path up again and call back
    std::thread thread_;
};

class NEFilterManager {
public:
    // The instance of the process, on the configuration file of the process.
    static NEFilterManager& shared();

    explicit NEFilterManager(std::filesystem::path path);
    ~NEFilterManager();

    // Reads the saved configuration into this manager; the completion runs on a
    // global queue with an error when the file cannot be read.
    void loadFromPreferences(ErrorCompletion completionHandler);
    // Saves this manager's configuration; an enabled one needs a provider
    // configuration. A description too long for the file is cut to what fits
    // (FilterConfiguration::fitted), in the file and in this manager. The completion
    // runs on a global queue.
    void saveToPreferences(ErrorCompletion completionHandler);

    bool isEnabled() const;
    void setEnabled(bool enabled);
    std::optional<NEFilterProviderConfiguration> providerConfiguration() const;
    void setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration);
    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);

    // NEFilterConfigurationDidChangeNotification: block runs on queue after every
    // change of the saved configuration, by this or any other process. The token
    // removes the observer.
    std::uint64_t addConfigurationObserver(dispatch::DispatchQueue queue, std::function<void()> block);
    void removeConfigurationObserver(std::uint64_t token);

    const std::filesystem::path& path() const { return path_; }

private:
    void notifyObservers();

    const std::filesystem::path path_;
    mutable std::mutex mutex_;
    FilterConfiguration configuration_;
    std::map<std::uint64_t, std::pair<dispatch::DispatchQueue, std::function<void()>>> observers_;
    std::uint64_t nextToken_ = 1;
    std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace netext
