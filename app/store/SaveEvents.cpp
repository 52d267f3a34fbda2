#include "SaveEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Dispatch.h"
#include "EventItem.h"
#include "LineOutput.h"

namespace qm {

namespace {

// The target's path, folder and name as texts: the library's path operations do not
// all survive memory running out (some end the process, one loops).
struct Target {
    std::string path, folder, name;
    explicit Target(const std::string& full) : path(full) {
        const std::size_t slash = full.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
        name = slash == std::string::npos ? full : full.substr(slash + 1);
    }
    // A file written beside it: "." its name "." a number ".tmp".
    std::string beside(unsigned number) const {
        return folder + "/." + name + "." + std::to_string(number) + ".tmp";
    }
};

// The system's reason for an error number ("No space left on device").
std::string reasonOf(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Where a save to path writes: each symbolic link is followed to what it names, whether
// that exists or not (a relative link from its own folder). False, with errno set, when a
// link cannot be read, or ELOOP after as many links as the system follows in one path.
bool followLinks(std::string& path) {
    constexpr int maxLinks = 40;
    for (int links = 0;; ++links) {
        struct stat named;
        if (::lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode)) return true;
        if (links == maxLinks) {
            errno = ELOOP;
            return false;
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
        if (n < 0) return false;
        if (std::size_t(n) == sizeof to) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::string_view next(to, std::size_t(n));
        path = next.starts_with('/') ? std::string(next) : Target(path).folder + '/' + std::string(next);
    }
}

bool isTemporaryOf(std::string_view name, std::string_view targetName) {
    constexpr std::string_view end = ".tmp";
    if (name.size() <= targetName.size() + 2 + end.size() || name[0] != '.' || !name.substr(1).starts_with(targetName) ||
        name[1 + targetName.size()] != '.' || !name.ends_with(end))
        return false;
    for (std::size_t i = targetName.size() + 2; i < name.size() - end.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Removes the files that earlier saves to target left beside it when their process
// ended in the middle (kill -9): a save holds a lock on its file while the file exists,
// so a file that can be locked has no save left to finish it. The folder is read with
// the system's calls: the library's folder walk ends the process when memory runs out.
void removeLeftFiles(const Target& target) {
    const int folderFd = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    DIR* folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const char* name = entry->d_name;
        if (!isTemporaryOf(name, target.name)) continue;
        const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened, named;
        // Still the file of that name once locked: not one a save has just renamed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::fstatat(folderFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlinkat(folderFd, name, 0);
        ::close(fd);
    }
    ::closedir(folder);
}

// The file being written beside the target, locked while it exists; removed and closed
// when it goes unless it has replaced the target.
struct Temporary {
    std::string path;
    int fd = -1;
    int lock = -1;  // a second descriptor of the file that holds its lock until the end
    bool placed = false;

    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !placed) ::unlink(path.c_str());
        if (lock >= 0) ::close(lock);
    }

    // Creates the file beside target (same folder, so a rename stays within one
    // filesystem). A target that exists lends its mode. False, with errno set, when none
    // could be made.
    bool create(const Target& target) {
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = target.beside(random());
            const int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (made < 0 && errno == EEXIST) continue;
            if (made < 0) return false;
            // Locked before anything is written: an unlocked file of this name is one
            // left. Should another save have taken it for one before the lock, it is
            // gone by then and another name is tried.
            struct stat opened, named;
            if (::flock(made, LOCK_EX) != 0 || ::fstat(made, &opened) != 0) {
                const int error = errno;
                ::close(made);
                ::unlink(name.c_str());
                errno = error;
                return false;
            }
            if (::lstat(name.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
                ::close(made);
                continue;
            }
            fd = made;
            path = std::move(name);
            if ((lock = ::dup(fd)) < 0) return false;
            struct stat existing;
            if (::stat(target.path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) ::fchmod(fd, existing.st_mode & 07777);
            return true;
        }
        errno = EEXIST;
        return false;
    }

    // False, with errno set, when not all of it could be written.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO;  // nothing written, and no reason given
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // All of it on disk and closed; false, with errno set, when not.
    bool finish() {
        if (::fsync(fd) != 0) return false;
        const int closed = ::close(fd);
        fd = -1;  // closed either way
        return closed == 0;
    }

    // Replaces target; false, with errno set, when it could not (a folder, say).
    bool place(const Target& target) {
        if (::rename(path.c_str(), target.path.c_str()) != 0) return false;
        placed = true;
        // The rename itself is on disk once the folder is synced.
        if (const int folder = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    }
};

}  // namespace

std::string SaveResult::text() const {
    if (failedOperation.empty()) return failedCause;
    std::string text(failedOperation);
    if (!failedCause.empty()) text += ": " + failedCause;
    return text;
}

SaveResult writeEvents(const std::filesystem::path& url, const std::vector<EventItemPtr>& events,
                       const std::function<void()>& encodingFailed) {
    Temporary file;
    // The failed file operation, with the reason errno gives for it.
    auto failed = [](std::string_view operation) { return SaveResult{operation, reasonOf(errno)}; };
    try {
        std::string resolved = url.native();
        if (!followLinks(resolved)) return failed("opening");
        const Target target(resolved);
        removeLeftFiles(target);
        if (!file.create(target)) return failed("opening");
        // Lines are gathered into a buffer of a few pages and written when it fills, so
        // memory stays small and each system call carries many events.
        constexpr std::size_t chunk = 1 << 16;
        std::string buffer;
        buffer.reserve(chunk * 2);
        for (const EventItemPtr& event : events) {
            const std::size_t mark = buffer.size();
            try {
                es::appendMessage(buffer, event->theEvent());
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                buffer.resize(mark);
                if (encodingFailed) encodingFailed();
                continue;
            }
            buffer.push_back('\n');
            if (buffer.size() >= chunk) {
                if (!file.write(buffer)) return failed("writing");
                buffer.clear();
            }
        }
        if (!file.write(buffer) || !file.finish()) return failed("writing");
        // The target could not be replaced (a folder, say): as if it could not be opened.
        if (!file.place(target)) return failed("opening");
        return {};
    } catch (...) {
        return {{}, dispatch::exceptionText()};
    }
}

namespace {

// Every save started, of every window: what the end of the process waits for.
const dispatch::DispatchGroup& saveWork() {
    static const auto* group = new dispatch::DispatchGroup;  // never destroyed: a save may outlive static teardown
    return *group;
}

}  // namespace

void startSave(std::function<void()> save) {
    saveWork().async(dispatch::DispatchQueue::global(dispatch::QoS::userInitiated), [save = std::move(save)]() mutable {
        std::exchange(save, nullptr)();  // what it holds goes here, before the group is left
    });
}

void waitForSaves() { saveWork().wait(); }

namespace {

struct UntoldFailures {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    std::vector<std::pair<std::uint64_t, std::string>> texts;
};

UntoldFailures& untoldFailures() {
    static auto* failures = new UntoldFailures;  // never destroyed: a save may fail while statics go
    return *failures;
}

}  // namespace

SaveFailure::SaveFailure(std::string text) {
    UntoldFailures& failures = untoldFailures();
    std::lock_guard lock(failures.mutex);
    id_ = failures.nextId++;
    failures.texts.emplace_back(id_, std::move(text));
}

void SaveFailure::told() {
    UntoldFailures& failures = untoldFailures();
    std::lock_guard lock(failures.mutex);
    std::erase_if(failures.texts, [&](const auto& failure) { return failure.first == id_; });
}

std::vector<std::string> untoldSaveFailures() {
    UntoldFailures& failures = untoldFailures();
    std::lock_guard lock(failures.mutex);
    std::vector<std::string> texts;
    for (const auto& [id, text] : failures.texts) texts.push_back(text);
    return texts;
}

bool tellUntoldSaveFailures() {
    UntoldFailures& failures = untoldFailures();
    std::lock_guard lock(failures.mutex);
    for (const auto& [id, text] : failures.texts) oslog::LineOutput::standardError().write(text + '\n');
    return std::exchange(failures.texts, {}).empty();
}

}  // namespace qm
