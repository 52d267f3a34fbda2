#include "PkexecUser.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TextForms.h"

namespace proc {

PkexecUser pkexecUser() { return pkexecUser(std::getenv("PKEXEC_UID")); }

PkexecUser pkexecUser(const char* value) {
    if (!value) return {};
    const std::string_view text(value);
    // from_chars takes neither a sign nor a blank: the whole text must be the digits.
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && id < std::uint64_t(uid_t(-1))) {
        return {uid_t(id), std::nullopt};
    }
    return {std::nullopt, "PKEXEC_UID (" + es::quotedText(es::repairedUTF8(text)) + ") is not a user id"};
}

}  // namespace proc
