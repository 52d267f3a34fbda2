/*
 * Makes the system objects behind each Subprocess: a spawned child whose environment is merged
 * from this process's, close-on-exec pipes and files, and the process-wide factory that callers
 * read. SpawnedProcess keeps its command and environment until launch, then builds argv and envp
 * as pointers into its own strings and the inherited environ, which must stay unchanged until
 * posix_spawn returns. The shared factory sits in a mutex-guarded box, and readers receive their
 * own shared pointer, so a replaced factory lives on while anyone holds it.
 */
#include "SubprocessDependencyFactory.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace subprocess {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

class SpawnedProcess final : public Process {
public:
    SpawnedProcess(std::vector<std::string> command, Environment environment)
        : command_(std::move(command)), environment_(std::move(environment)) {}

    pid_t launch(int input, int output, int error) override {
        // Checked before any spawn objects are set up, so an empty command leaves nothing to
        // destroy.
        if (command_.empty()) throw std::invalid_argument("empty command");
        std::vector<char*> argv;
        for (auto& argument : command_) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The inherited variables that environment_ does not name, then environment_.
        std::vector<char*> envp;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view name(*entry, std::strcspn(*entry, "="));
            // An inherited entry is dropped when an environment_ entry has the same name followed
            // by '='. With inherited "PATH=/bin" and environment_ holding "PATH=/usr/bin", name is
            // "PATH" and set[4] is '=', so only the new entry is passed; "PATHX=1" would not
            // match, since set[4] is 'X'.
            if (std::none_of(environment_.begin(), environment_.end(), [&](const std::string& set) {
                    return set.size() > name.size() && set.starts_with(name) && set[name.size()] == '=';
                }))
                envp.push_back(*entry);
        }
        // Appended after the inherited entries; duplicate names within environment_ are all passed
        // on.
        for (auto& entry : environment_) envp.push_back(entry.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made on 0, 1 and 2 are not close-on-exec, while the O_CLOEXEC originals close
        // at exec.
        posix_spawn_file_actions_adddup2(&actions, input, 0);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, error, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The child starts with nothing blocked and every signal at its default, whatever this
        // process has blocked or ignored; ignored dispositions would otherwise carry across exec.
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = 0;
        const int result =
            posix_spawn(&pid, command_[0].c_str(), &actions, &attributes, argv.data(), envp.data());
        // Destroyed before the result is checked, so a refused launch does not leak them.
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number instead of setting errno.
        if (result != 0) throwErrno(result, "cannot launch " + command_[0]);
        return pid;
    }

private:
    std::vector<std::string> command_;
    Environment environment_;
};

struct SharedFactory {
    std::mutex mutex;
    std::shared_ptr<const SubprocessDependencyFactory> factory =
        std::make_shared<SubprocessDependencyBuilder>();
};

// Kept to the end of the process, so children can still be made while static objects
// are being destroyed.
SharedFactory& sharedBox() {
    static auto* box = new SharedFactory;
    return *box;
}

}  // namespace

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Pipe makePipe() {
    int fds[2];
    // pipe2 sets close-on-exec atomically at creation.
    if (pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe");
    return {FileHandle(fds[0]), FileHandle(fds[1])};
}

FileHandle openFile(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "cannot open " + path.string());
    return FileHandle(fd);
}

std::unique_ptr<Process> SubprocessDependencyBuilder::makeProcess(
    const std::vector<std::string>& command, const Environment& environment) const {
    return std::make_unique<SpawnedProcess>(command, environment);
}

FileHandle SubprocessDependencyBuilder::makeFileHandle(const std::filesystem::path& path) const {
    return openFile(path, O_RDONLY);
}

InputPipe SubprocessDependencyBuilder::makeInputPipe(Bytes data) const {
    auto pipe = makePipe();
    return {std::move(pipe.read), std::move(pipe.write), std::move(data)};
}

std::shared_ptr<const SubprocessDependencyFactory> SubprocessDependencyBuilder::sharedFactory() {
    auto& box = sharedBox();
    // The copy made under the lock gives the caller its own reference.
    std::lock_guard lock(box.mutex);
    return box.factory;
}

void SubprocessDependencyBuilder::setSharedFactory(
    std::shared_ptr<const SubprocessDependencyFactory> factory) {
    if (!factory) throw std::invalid_argument("no factory");
    auto& box = sharedBox();
    std::lock_guard lock(box.mutex);
    box.factory.swap(factory);
}  // the factory replaced goes here, outside the lock

}  // namespace subprocess
