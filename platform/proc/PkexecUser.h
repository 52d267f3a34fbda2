#pragma once
// The user behind pkexec: pkexec runs a program as root and names the user who asked for
// it in PKEXEC_UID. Whatever serves or reads for that user takes the variable from here,
// in one strict reading.

#include <sys/types.h>

#include <optional>
#include <string>

namespace proc {

struct PkexecUser {
    // The user id that PKEXEC_UID holds: decimal digits alone, below 4294967295 (which
    // stands for no user).
    std::optional<uid_t> uid;
    // Set when PKEXEC_UID is set but holds no user id ("1000x", "1000 ", "4294968296"):
    // what is wrong with it, for a line of the log. No user is served or read for then.
    std::optional<std::string> problem;
};

// This process's PKEXEC_UID; both parts empty when it is not set.
PkexecUser pkexecUser();
// The reading of one value (nothing: not set).
PkexecUser pkexecUser(const char* value);

}  // namespace proc
