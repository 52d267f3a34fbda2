#pragma once
// Tests of what code does when an address-space limit is reached: the process's address
// space now, and a limit that leaves a given room above it. Set in a child process (a
// death test's), since nothing lifts a limit once memory has run out.

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace addresslimit {

// The current address space in bytes (what the limit counts).
inline std::size_t addressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        std::size_t kib = 0;
        if (key == "VmSize:" && status >> kib) return kib << 10;
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Limits the address space to what it is now and room more; false when it cannot.
inline bool limitTo(std::size_t room) {
    const rlimit limit{addressSpace() + room, RLIM_INFINITY};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace addresslimit
