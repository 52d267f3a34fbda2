#include "FilterManager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "PkexecUser.h"
#include "Plist.h"
#include "TextForms.h"

namespace netext {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "NEFilterConfiguration.plist";

Error error(int code, std::string text) { return Error{"NEFilterErrorDomain", code, std::move(text)}; }

fs::path userConfigurationPath(const char* home, const char* xdgConfig) {
    fs::path base = xdgConfig && *xdgConfig ? fs::path(xdgConfig) : fs::path(home ? home : "/tmp") / ".config";
    return base / "quillmark" / kFileName;
}

// The path in its printed form: a line break in it cannot start a line of the log.
std::string atPath(const fs::path& path) {
    return "The filter configuration at " + es::quotedText(es::repairedUTF8(path.string()));
}

std::optional<FilterConfiguration> decode(std::string_view bytes, std::string* why = nullptr) {
    auto p = plist::Plist::parse(bytes, why);
    if (!p || !p->root().isDictionary()) return std::nullopt;
    plist::PlistNode root = p->root();
    FilterConfiguration c;
    c.enabled = root["Enabled"].boolean().value_or(false);
    plist::PlistNode provider = root["ProviderConfiguration"];
    if (provider.isDictionary()) {
        c.providerConfiguration = NEFilterProviderConfiguration{provider["FilterSockets"].boolean().value_or(false),
                                                                provider["FilterPackets"].boolean().value_or(false)};
    }
    c.localizedDescription = root["LocalizedDescription"].string();
    return c;
}

// The bytes that write puts in the file: the indented form, or the compact one when
// only that fits; nothing, and why, when neither is read back as it is.
std::optional<std::string> fileBytes(const FilterConfiguration& c, std::string& why) {
    plist::Plist p = plist::Plist::dictionary();
    p.set("Enabled", plist::Plist::boolean(c.enabled));
    if (c.providerConfiguration) {
        plist::Plist provider = plist::Plist::dictionary();
        provider.set("FilterSockets", plist::Plist::boolean(c.providerConfiguration->filterSockets));
        provider.set("FilterPackets", plist::Plist::boolean(c.providerConfiguration->filterPackets));
        p.set("ProviderConfiguration", std::move(provider));
    }
    if (c.localizedDescription) p.set("LocalizedDescription", plist::Plist::string(*c.localizedDescription));
    for (auto layout : {plist::Plist::Layout::indented, plist::Plist::Layout::compact}) {
        std::string xml = p.toXML(layout);
        if (xml.size() > kMaxFilterConfigurationBytes) {
            why = "it would be " + std::to_string(xml.size()) + " bytes, and no more than " +
                  std::to_string(kMaxFilterConfigurationBytes) + " bytes are read";
            continue;
        }
        // A file that read refuses, or reads otherwise, would leave the application and
        // the extension with different configurations.
        if (decode(xml) != c) {
            why = "it would not read back as it is (its description holds a character that the file cannot keep)";
            return std::nullopt;
        }
        return xml;
    }
    return std::nullopt;
}

// This thread's file-system identity becomes a user's while it lives. The kernel keeps
// these ids per thread: the raw system calls change no other thread (the C library's
// setgroups would change them all). Only root may take on another user's.
class ThreadFileIdentity {
public:
    explicit ThreadFileIdentity(const FileIdentity& as) {
        const int count = ::getgroups(0, nullptr);
        savedGroups_.resize(std::size_t(std::max(count, 0)));
        if (count < 0 || ::getgroups(count, savedGroups_.data()) != count) {
            error_ = errno;
            return;
        }
        savedUid_ = uid_t(::syscall(SYS_setfsuid, uid_t(-1)));
        savedGid_ = gid_t(::syscall(SYS_setfsgid, gid_t(-1)));
        if (::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0) {
            error_ = errno;
            return;
        }
        switched_ = true;
        ::syscall(SYS_setfsgid, as.gid);
        ::syscall(SYS_setfsuid, as.uid);
        // Both calls answer with the ids held before: asked again, they tell whether
        // they took.
        if (uid_t(::syscall(SYS_setfsuid, as.uid)) != as.uid || gid_t(::syscall(SYS_setfsgid, as.gid)) != as.gid) {
            error_ = EPERM;
        }
    }
    ~ThreadFileIdentity() {
        if (!switched_) return;
        ::syscall(SYS_setfsuid, savedUid_);  // first: it gives back the rights root has on files
        ::syscall(SYS_setfsgid, savedGid_);
        ::syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data());
    }
    ThreadFileIdentity(const ThreadFileIdentity&) = delete;
    ThreadFileIdentity& operator=(const ThreadFileIdentity&) = delete;

    // 0 when the identity was taken on, else why not.
    int error() const { return error_; }

private:
    std::vector<gid_t> savedGroups_;
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    bool switched_ = false;
    int error_ = 0;
};

}  // namespace

InvokingUser invokingUser() {
    if (::geteuid() != 0) return {};
    proc::PkexecUser pkexec = proc::pkexecUser();
    if (pkexec.problem) return {std::nullopt, std::move(pkexec.problem)};
    if (!pkexec.uid || *pkexec.uid == 0) return {};
    // A user without an entry gets the group of nobody and no other.
    FileIdentity identity{*pkexec.uid, gid_t(65534), {}};
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(identity.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return {std::move(identity), std::nullopt};
    }
    identity.gid = entry.pw_gid;
    int count = 0;
    ::getgrouplist(entry.pw_name, entry.pw_gid, nullptr, &count);  // tells how many there are
    identity.groups.resize(std::size_t(std::max(count, 0)));
    if (::getgrouplist(entry.pw_name, entry.pw_gid, identity.groups.data(), &count) < 0) {
        identity.groups = {entry.pw_gid};  // the groups changed meanwhile: the user's own group alone
    } else {
        identity.groups.resize(std::size_t(count));
    }
    return {std::move(identity), std::nullopt};
}

std::optional<FilterConfiguration> FilterConfiguration::read(const fs::path& path, std::string& err) {
    // Only a regular file is read, and the last part of the path is not followed: opening
    // a named pipe blocks until someone writes to it, a device may never end or may do
    // something when opened, and the file may belong to a user who started the extension
    // through pkexec: it is reached with that user's rights. The file is opened without
    // blocking, in case it turned into a pipe since it was looked at.
    const InvokingUser invoker = invokingUser();
    const std::optional<FileIdentity>& as = invoker.identity;
    auto fail = [&](const std::string& why) {
        err = atPath(path) + why;
        return std::nullopt;
    };
    if (invoker.problem) return fail(" is not read: " + *invoker.problem + ".");
    const std::string by = as ? " by uid " + std::to_string(as->uid) : std::string();
    auto cannotRead = [&](int code) { return fail(" cannot be read" + by + ": " + std::strerror(code) + "."); };
    const std::string notRegular = " is not a regular file; it is not read.";
    // One byte more than allowed tells a file that is too large, whatever its size.
    std::string bytes(kMaxFilterConfigurationBytes + 1, '\0');
    std::size_t got = 0;
    {
        std::optional<ThreadFileIdentity> identity;
        if (as) {
            identity.emplace(*as);
            if (int code = identity->error()) {
                return fail(" is not read: this thread cannot take on the rights of uid " + std::to_string(as->uid) +
                            " (" + std::strerror(code) + ").");
            }
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return FilterConfiguration{};
            return cannotRead(errno);
        }
        if (!S_ISREG(st.st_mode)) return fail(notRegular);
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return FilterConfiguration{};
            return errno == ELOOP ? fail(notRegular) : cannotRead(errno);
        }
        int readError = ::fstat(fd, &st) != 0 ? errno : 0;
        const bool regular = !readError && S_ISREG(st.st_mode);
        while (regular && !readError && got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n == 0) break;
            if (n > 0) got += std::size_t(n);
            else if (errno != EINTR) readError = errno;
        }
        ::close(fd);
        if (readError) return cannotRead(readError);
        if (!regular) return fail(notRegular);
    }
    if (got > kMaxFilterConfigurationBytes) {
        return fail(" is larger than " + std::to_string(kMaxFilterConfigurationBytes) + " bytes; it is not read.");
    }
    bytes.resize(got);
    std::string why;
    auto c = decode(bytes, &why);
    if (!c) return fail(why.empty() ? " cannot be read." : " cannot be read: " + why + ".");
    return c;
}

std::optional<std::string> FilterConfiguration::write(const fs::path& path) const {
    std::string why;
    auto bytes = fileBytes(*this, why);
    if (!bytes) return why;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return plist::Plist::replaceFile(path, *bytes);
}

FilterConfiguration FilterConfiguration::fitted() const {
    std::string why;
    if (!localizedDescription || fileBytes(*this, why)) return *this;
    // The starts of the description that end between characters; the empty one is kept.
    const std::string& whole = *localizedDescription;
    std::vector<std::size_t> ends{0};
    for (std::size_t i = 1; i < whole.size(); ++i) {
        if ((static_cast<unsigned char>(whole[i]) & 0xC0) != 0x80) ends.push_back(i);
    }
    FilterConfiguration c = *this;
    std::size_t kept = 0, notKept = ends.size();  // indexes into ends; ends.size(): the whole
    while (notKept - kept > 1) {
        const std::size_t middle = kept + (notKept - kept) / 2;
        c.localizedDescription = whole.substr(0, ends[middle]);
        (fileBytes(c, why) ? kept : notKept) = middle;
    }
    c.localizedDescription = whole.substr(0, ends[kept]);
    return c;
}

fs::path filterConfigurationPath() {
    if (const char* over = std::getenv("QUILLMARK_FILTER_CONFIG"); over && *over) return over;
    if (const std::optional<uid_t> invoker = proc::pkexecUser().uid) {
        if (passwd* pw = ::getpwuid(*invoker)) return userConfigurationPath(pw->pw_dir, nullptr);
    }
    if (::geteuid() == 0) return fs::path("/var/lib/quillmark") / kFileName;
    return userConfigurationPath(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"));
}

fs::path filterConfigurationPath(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == kFilterConfigurationOption && *argv[i + 1]) return argv[i + 1];
    }
    return filterConfigurationPath();
}

// ---- FileWatcher ---------------------------------------------------------------------

namespace {

// What is heard in every folder on the way (only events that name a step count), and
// in the file's folder also the close of a writer.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kPathChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
// As the kernel: a lookup that meets more links than this fails.
constexpr int kMaxLinks = 40;

}  // namespace

std::vector<FileWatcher::Step> FileWatcher::lookUp() const {
    std::vector<Step> steps;
    std::deque<std::string> rest;
    for (const auto& part : path_.relative_path()) rest.push_back(part.string());
    std::optional<ThreadFileIdentity> identity;
    if (as_.identity) identity.emplace(*as_.identity);
    if (as_.problem || (identity && identity->error())) {
        return {{"/", rest.empty() ? std::string() : rest.front(), rest.size() == 1}};
    }
    fs::path folder = "/";  // holds no link: each part of it was seen to be a folder
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            folder = folder.parent_path();
            continue;
        }
        const fs::path at = folder / name;
        struct stat st {};
        const bool found = ::lstat(at.c_str(), &st) == 0;
        // A folder that as_ may not look into is not watched either: its parent's watch
        // hears when its permissions change.
        if (!found && errno == EACCES) break;
        steps.push_back({folder, name, rest.empty()});
        if (!found || rest.empty()) break;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(at.c_str(), target, sizeof target);
            if (n <= 0 || std::size_t(n) == sizeof target || ++links > kMaxLinks) break;
            const fs::path to(std::string(target, std::size_t(n)));
            const fs::path relative = to.relative_path();
            for (auto part = relative.end(); part != relative.begin();) rest.push_front((--part)->string());
            if (to.is_absolute()) folder = "/";
            continue;
        }
        if (!S_ISDIR(st.st_mode)) break;
        folder = at;
    }
    return steps;
}

namespace {
fs::path absolutePath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}
}  // namespace

FileWatcher::FileWatcher(fs::path path, std::function<void()> changed)
    : path_(absolutePath(path)),
      as_(invokingUser()),
      log_("com.quillmark.netext", "FilterManager"),
      changed_(std::move(changed)) {
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    nudge_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ < 0 || wake_ < 0 || nudge_ < 0) return;
    arm();
    thread_ = std::thread([this] { watch(); });
}

std::uint64_t FileWatcher::heard() {
    std::lock_guard lock(mutex_);
    return heard_;
}

void FileWatcher::settleFolder() const {
    if (steps_.empty() || !steps_.back().last) return;
    const int fd = ::open(steps_.back().folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char entries[1024];
    [[maybe_unused]] const long n = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
    ::close(fd);
}

bool FileWatcher::quietSince(std::uint64_t since) {
    std::lock_guard lock(mutex_);
    settleFolder();
    try {
        take();
    } catch (...) {
        again_ = true;  // the watching thread looks up and calls back
    }
    if (untold_ || again_) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(nudge_, &one, sizeof one);
    }
    return heard_ == since && replacing_ == Replacing::no && !again_;
}

int FileWatcher::waitMs() const {
    if (again_) return 1000;
    if (replacing_ != Replacing::gone) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(goneAt_ + kReplaceGrace - Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void FileWatcher::watch() {
    // After a failure the path is looked up again and the call back made again, every
    // second until that goes through; the failure is logged once.
    bool logged = false;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            timeout = waitMs();
        }
        pollfd fds[3] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}, {nudge_, POLLIN, 0}};
        if (::poll(fds, 3, timeout) < 0) continue;
        if (fds[1].revents) return;
        if (fds[2].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(nudge_, &count, sizeof count);
        }
        try {
            bool tell = false;
            {
                std::lock_guard lock(mutex_);
                take();
                tell = std::exchange(untold_, false);
            }
            if (tell) changed_();
            logged = false;
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(mutex_);
                again_ = true;
            }
            if (!std::exchange(logged, true)) {
                try {
                    log_.error("Watching the filter configuration failed (%{public}s); it is looked up again every "
                               "second until that succeeds.",
                               e.what());
                } catch (...) {
                }
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            again_ = true;
        }
    }
}

void FileWatcher::take() {
    bool hit = again_, rearm = again_;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(inotify_, buf, sizeof buf)) > 0;) scan(buf, std::size_t(n), hit, rearm);
    if (replacing_ == Replacing::gone && Clock::now() >= goneAt_ + kReplaceGrace) {
        replacing_ = Replacing::no;  // it stayed away: it was removed
        hit = true;
    }
    if (rearm) arm();
    again_ = false;
    if (hit) {
        ++heard_;
        untold_ = true;
    }
}

void FileWatcher::scan(const char* events, std::size_t size, bool& hit, bool& rearm) {
    for (std::size_t i = 0; i + sizeof(inotify_event) <= size;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + i);
        i += sizeof(inotify_event) + e->len;
        // The path changed on the way to the file, or events were lost: whatever was
        // heard of the file before, it is looked at anew.
        auto lookAgain = [&] {
            hit = rearm = true;
            replacing_ = Replacing::no;
        };
        if (e->mask & IN_Q_OVERFLOW) {
            lookAgain();
            continue;
        }
        auto watch = watches_.find(e->wd);
        if (watch == watches_.end()) continue;  // of a folder watched before
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            lookAgain();
            continue;
        }
        if (e->len == 0) continue;
        for (std::size_t index : watch->second) {
            const Step& step = steps_[index];
            if (step.name != e->name) continue;
            if (step.last) heardOfFile(e->mask, step, hit, rearm);
            else if (e->mask & kPathChanges) lookAgain();
        }
    }
}

void FileWatcher::heardOfFile(std::uint32_t mask, const Step& step, bool& hit, bool& rearm) {
    struct stat st {};
    auto present = [&] { return ::lstat((step.folder / step.name).c_str(), &st) == 0; };
    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        // Gone, for now: a replacement is made within the grace, a removal stays away.
        replacing_ = Replacing::gone;
        goneAt_ = Clock::now();
    } else if (mask & IN_CREATE) {
        // A regular file with one name was made by an open for writing: it is read once
        // that writer closes it (a reader meanwhile could see it half written). Anything
        // else is in place now.
        if (present() && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            replacing_ = Replacing::beingWritten;
        } else {
            replacing_ = Replacing::no;
            hit = rearm = true;
        }
    } else if (mask & IN_CLOSE_WRITE) {
        // While it is gone, a writer of the removed file may close it still.
        if (replacing_ != Replacing::gone || present()) {
            replacing_ = Replacing::no;
            hit = true;
        }
    } else if (mask & IN_MOVED_TO) {
        replacing_ = Replacing::no;
        hit = rearm = true;
    } else if ((mask & IN_ATTRIB) && replacing_ != Replacing::beingWritten) {
        hit = rearm = true;
    }
}

void FileWatcher::arm() {
    // A change between a lookup and its watches would go unheard: look up again until
    // the watches stand for what is there (a change after they stand is heard).
    for (int round = 0; round < 16; ++round) {
        std::vector<Step> steps = lookUp();
        if (round > 0 && steps == steps_) return;
        std::map<fs::path, std::uint32_t> folders;
        for (const Step& step : steps) folders[step.folder] |= kFolderEvents | (step.last ? IN_CLOSE_WRITE : 0);
        std::map<int, std::vector<std::size_t>> watches;
        std::map<fs::path, int> added;
        for (const auto& [folder, events] : folders) {
            const int wd = ::inotify_add_watch(inotify_, folder.c_str(), events);
            if (wd >= 0) added[folder] = wd;
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto wd = added.find(steps[i].folder);
            if (wd != added.end()) watches[wd->second].push_back(i);
        }
        for (const auto& [wd, unused] : watches_) {
            if (!watches.contains(wd)) ::inotify_rm_watch(inotify_, wd);
        }
        steps_ = std::move(steps);
        watches_ = std::move(watches);
    }
}

FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {inotify_, wake_, nudge_}) {
        if (fd >= 0) ::close(fd);
    }
}

// ---- NEFilterManager -----------------------------------------------------------------

NEFilterManager& NEFilterManager::shared() {
    static NEFilterManager* manager = new NEFilterManager(filterConfigurationPath());
    return *manager;
}

NEFilterManager::NEFilterManager(fs::path path) : path_(std::move(path)) {}

NEFilterManager::~NEFilterManager() {
    std::unique_ptr<FileWatcher> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
    }
}

void NEFilterManager::loadFromPreferences(ErrorCompletion completionHandler) {
    dispatch::DispatchQueue::global().async([this, completionHandler = std::move(completionHandler)] {
        std::string err;
        auto c = FilterConfiguration::read(path_, err);
        if (!c) {
            completionHandler(error(5, err));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            configuration_ = std::move(*c);
        }
        completionHandler(std::nullopt);
    });
}

void NEFilterManager::saveToPreferences(ErrorCompletion completionHandler) {
    dispatch::DispatchQueue::global().async([this, completionHandler = std::move(completionHandler)] {
        FilterConfiguration c;
        {
            std::lock_guard lock(mutex_);
            c = configuration_;
        }
        if (c.enabled && !c.providerConfiguration) {
            completionHandler(error(1, "The filter configuration is invalid: it has no provider configuration."));
            return;
        }
        // What the application writes always fits: a description too long for the
        // file is cut, here and in this manager.
        const FilterConfiguration fitted = c.fitted();
        if (auto err = fitted.write(path_)) {
            completionHandler(error(5, "The filter configuration cannot be saved: " + *err));
            return;
        }
        if (fitted.localizedDescription != c.localizedDescription) {
            std::lock_guard lock(mutex_);
            if (configuration_.localizedDescription == c.localizedDescription) {
                configuration_.localizedDescription = fitted.localizedDescription;
            }
        }
        completionHandler(std::nullopt);
    });
}

bool NEFilterManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return configuration_.enabled;
}

void NEFilterManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    configuration_.enabled = enabled;
}

std::optional<NEFilterProviderConfiguration> NEFilterManager::providerConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_.providerConfiguration;
}

void NEFilterManager::setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    configuration_.providerConfiguration = configuration;
}

std::optional<std::string> NEFilterManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return configuration_.localizedDescription;
}

void NEFilterManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    configuration_.localizedDescription = std::move(description);
}

std::uint64_t NEFilterManager::addConfigurationObserver(dispatch::DispatchQueue queue, std::function<void()> block) {
    std::lock_guard lock(mutex_);
    if (!watcher_) watcher_ = std::make_unique<FileWatcher>(path_, [this] { notifyObservers(); });
    std::uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_pair(std::move(queue), std::move(block)));
    return token;
}

void NEFilterManager::removeConfigurationObserver(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NEFilterManager::notifyObservers() {
    std::vector<std::pair<dispatch::DispatchQueue, std::function<void()>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) targets.push_back(observer);
    }
    for (auto& [queue, block] : targets) queue.async(block);
}

}  // namespace netext
