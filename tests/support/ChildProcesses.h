#pragma once
// The processes of this machine that run a program on a file: for checking that no child
// was left running. And what the kernel tells of one process or thread: the bytes it
// wrote, whether it waits in a write or on a lock, how far it read a file.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace childprocs {

inline std::filesystem::path folder(pid_t pid) {
    return "/proc/" + std::to_string(pid);
}

// The text of one entry of a process folder ("" once the process is gone).
inline std::string entry(const std::filesystem::path& process, const std::string& name) {
    std::ifstream in(process / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value after key in an entry of "key value" pairs (io, fdinfo); 0 without it.
inline std::size_t field(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string name; in >> name;) {
        std::size_t value = 0;
        in >> value;
        if (name == key) return value;
    }
    return 0;
}

// The bytes the process has written (its write count).
inline std::size_t writtenBytes(const std::filesystem::path& process) {
    return field(entry(process, "io"), "wchar:");
}

// Whether the process waits in a write to descriptor fd (for a pipe: the pipe is full).
inline bool waitsWriting(const std::filesystem::path& process, int fd) {
    return entry(process, "syscall").starts_with("1 0x" + std::to_string(fd) + " ");
}

// The threads of this process, and the folder of one of them.
inline std::set<pid_t> ownThreads() {
    std::set<pid_t> threads;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed))
        threads.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    return threads;
}
inline std::filesystem::path threadFolder(pid_t thread) {
    return "/proc/self/task/" + std::to_string(thread);
}
// The one thread of this process that is not among before (0 when there is not one).
inline pid_t newThread(const std::set<pid_t>& before) {
    pid_t found = 0;
    for (pid_t thread : ownThreads())
        if (!before.contains(thread)) {
            if (found != 0) return 0;
            found = thread;
        }
    return found;
}

// Whether the process or thread waits on a lock or a condition (a futex).
inline bool waitsOnLock(const std::filesystem::path& task) {
    return entry(task, "syscall").starts_with("202 ");
}

// The process's state letter (R, S, T stopped, Z a zombie...); 0 once it is gone.
inline char state(const std::filesystem::path& process) {
    const std::string stat = entry(process, "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Whether the process has ended (a zombie, or reaped).
inline bool ended(const std::filesystem::path& process) {
    const char s = state(process);
    return s == 0 || s == 'Z';
}

// The offset of the process's descriptor of file; 0 when it has none.
inline std::size_t readOffset(const std::filesystem::path& process, const std::filesystem::path& file) {
    std::error_code failed;
    for (const auto& fd : std::filesystem::directory_iterator(process / "fd", failed))
        if (std::filesystem::read_symlink(fd.path(), failed) == file)
            return field(entry(process, "fdinfo/" + fd.path().filename().string()), "pos:");
    return 0;
}

// Calls each(process folder) for the processes that run program (the last part of their
// first argument) with file as their last argument.
template <class F>
void forEachRunning(const std::string& program, const std::filesystem::path& file, F&& each) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string all;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {  // the process ended as it was read
            continue;
        }
        std::vector<std::string> args;
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find('\0', at);
            args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? all.size() : end + 1;
        }
        if (args.size() >= 2 && std::filesystem::path(args.front()).filename() == program && args.back() == file.string())
            each(entry.path());
    }
}

// How many processes run program with file as their last argument.
inline int running(const std::string& program, const std::filesystem::path& file) {
    int count = 0;
    forEachRunning(program, file, [&](const std::filesystem::path&) { ++count; });
    return count;
}

// The bytes that such processes have written, together (their write counts).
inline std::size_t written(const std::string& program, const std::filesystem::path& file) {
    std::size_t total = 0;
    forEachRunning(program, file, [&](const std::filesystem::path& process) { total += writtenBytes(process); });
    return total;
}

}  // namespace childprocs
