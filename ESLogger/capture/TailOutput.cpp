/*
 * Splits tail's merged output into parts, each either bytes of the followed file or one line of
 * tail's own with its kind. feed() takes each chunk and runs scan(), which passes file bytes on as
 * data and hands every line holding the prefix to line(); line() uses formOf() to decide whether
 * the line is tail's. Bytes at a chunk's end that may still start a line of tail's stay in held_
 * until later bytes settle them, and end() judges what is left. Parts are views into the chunk or
 * joined_, so each call makes the previous parts invalid.
 */
#include "TailOutput.h"

#include <cstring>
#include <utility>

namespace es::capture {

// What tail says about the followed file while it follows it, in its C locale. The file
// went away without a replacement in sight ("has become inaccessible" for want of the
// name) comes before the error form of the same text.
const TailOutput::Form TailOutput::forms[] = {
    {"", " has been replaced;  following new file", false, Kind::newFile},
    {"", " has appeared;  following new file", false, Kind::newFile},
    {"", " has become accessible", false, Kind::newFile},
    {"", ": file truncated", false, Kind::newFile},
    {"", " has become inaccessible: No such file or directory", false, Kind::gone},
    {"", " has become inaccessible: ", true, Kind::other},
    {"", " has been replaced with an untailable ", true, Kind::other},
    {"error reading ", ": ", true, Kind::other},
    {"cannot watch ", ": ", true, Kind::other},
};

namespace {

// Where prefix ("PROGRAM: ") first stands in text from from on: found by its last byte,
// a blank, which compact JSON holds only inside the odd string.
std::size_t find(std::string_view text, std::string_view prefix, std::size_t from = 0) {
    // Searching starts at the prefix's last byte, so a match can never begin before from; with
    // "tail: ", from 0 checks the blank at 5 and up, and text shorter than the prefix gives npos.
    for (std::size_t at = from + prefix.size() - 1; at < text.size(); ++at) {
        const void* blank = std::memchr(text.data() + at, prefix.back(), text.size() - at);
        if (!blank) break;
        // A blank whose preceding bytes differ from the prefix lets the loop's ++at go on
        // searching from just past it.
        at = static_cast<std::size_t>(static_cast<const char*>(blank) - text.data());
        const std::size_t start = at + 1 - prefix.size();
        if (text.compare(start, prefix.size(), prefix) == 0) return start;
    }
    return std::string_view::npos;
}

int octal(char c) {
    return c >= '0' && c <= '7' ? c - '0' : -1;
}
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The escape of $'...' that text begins with (after its backslash): its byte and length.
std::size_t ansiEscape(std::string_view text, std::string& bytes) {
    // The result counts bytes after the backslash; 0 means nothing was consumed, so the caller
    // handles the next byte as an ordinary one.
    if (text.empty()) return 0;
    static constexpr std::string_view from = "abefnrtv\\'\"?", to = "\a\b\x1b\f\n\r\t\v\\'\"?";
    if (const auto simple = from.find(text[0]); simple != std::string_view::npos) {
        bytes += to[simple];
        return 1;
    }
    // At most three octal digits are taken: "12" gives the value 10 and a length of 2.
    if (octal(text[0]) >= 0) {
        int value = 0;
        std::size_t n = 0;
        for (; n < 3 && n < text.size() && octal(text[n]) >= 0; ++n) value = value * 8 + octal(text[n]);
        bytes += static_cast<char>(value);
        return n;
    }
    // "x" followed by one or two hex digits; an "x" with no digit after it is not an escape.
    if (text[0] == 'x' && text.size() > 1 && hex(text[1]) >= 0) {
        int value = hex(text[1]);
        std::size_t n = 2;
        if (text.size() > 2 && hex(text[2]) >= 0) value = value * 16 + hex(text[n++]);
        bytes += static_cast<char>(value);
        return n;
    }
    bytes += '\\';  // not an escape: the backslash stands
    return 0;
}

}  // namespace

// Returns false for a quote that is never closed, and for a word that takes no bytes. An empty ''
// still counts as a word: its length is 2 and its bytes are empty.
bool unquoteShellWord(std::string_view text, std::string& bytes, std::size_t& length) {
    bytes.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos) return false;
            bytes.append(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '\'') {
            // After an escape, at += n and then ++at put at just past the escape. For n = 0 the
            // byte after the backslash is read again as an ordinary byte.
            for (at += 2;; ++at) {
                if (at >= text.size()) return false;
                if (text[at] == '\'') break;
                if (text[at] == '\\' && at + 1 < text.size())
                    at += ansiEscape(text.substr(at + 1), bytes);
                else
                    bytes += text[at];
            }
            ++at;
        } else if (c == '"') {
            for (++at;; ++at) {
                if (at >= text.size()) return false;
                if (text[at] == '"') break;
                if (text[at] == '\\' && at + 1 < text.size() && std::strchr("\"\\$`", text[at + 1])) ++at;
                bytes += text[at];
            }
            ++at;
        } else if (c == '\\' && at + 1 < text.size()) {
            bytes += text[at + 1];
            at += 2;
        } else if (c == ' ' || c == ':' || c == '\n' || c == ';' || c == '\\') {
            // A bare word ends at a blank, a colon, a line feed, a semicolon, or a backslash that
            // is the text's last byte.
            break;
        } else {
            bytes += c;
            ++at;
        }
    }
    length = at;
    return at > 0;
}

TailOutput::TailOutput(std::string_view program, std::string path)
    : prefix_(std::string(program) + ": "), path_(std::move(path)) {}

TailOutput::Kind TailOutput::formOf(std::string_view message) const {
    std::string bytes;
    for (const Form& form : forms) {
        std::string_view text = message;
        std::size_t length = 0;
        // Forms are tried in table order and the first match wins. This is how the exact "No such
        // file or directory" text becomes gone rather than other.
        if (!text.starts_with(form.before)) continue;
        text.remove_prefix(form.before.size());
        if (!unquoteShellWord(text, bytes, length) || bytes != path_) continue;
        text.remove_prefix(length);
        if (!form.rest) {
            if (text == form.after) return form.kind;
            continue;
        }
        if (!text.starts_with(form.after)) continue;
        text.remove_prefix(form.after.size());
        // tail's error texts are words; an event's text after such a phrase would hold
        // its quotes and braces.
        if (!text.empty() && text.find_first_of("\"{}") == std::string_view::npos) return form.kind;
    }
    // Nothing matched: the text is taken as file bytes.
    return Kind::data;
}

// At the start of a stream line a prefixed line is always tail's, so a line that fits no form
// counts as other, not data.
TailOutput::Kind TailOutput::kindOf(std::string_view message) const {
    const Kind kind = formOf(message);
    return kind == Kind::data ? Kind::other : kind;
}

void TailOutput::add(Kind kind, std::string_view text) {
    if (text.empty()) return;
    parts_.push_back({kind, text});
    // Any part of tail's, and any data ending in a line feed, leaves the stream at a line start.
    lineBegun_ = kind == Kind::data && text.back() != '\n';
}

void TailOutput::line(std::string_view text, bool terminated) {
    const std::string_view body = terminated ? text.substr(0, text.size() - 1) : text;
    // Only when none of this line has been passed on as data can the whole prefixed line be
    // tail's.
    if (!lineBegun_ && body.starts_with(prefix_)) {
        add(kindOf(body.substr(prefix_.size())), text);
        return;
    }
    // Later in the line, only a prefix followed by an exact form of tail's splits it into data and
    // tail's line. Any other prefix stays inside the data.
    for (std::size_t at = find(body, prefix_); at != std::string_view::npos; at = find(body, prefix_, at + 1)) {
        const Kind kind = formOf(body.substr(at + prefix_.size()));
        if (kind == Kind::data) continue;
        add(Kind::data, text.substr(0, at));
        add(kind, text.substr(at));
        return;
    }
    add(Kind::data, text);
}

void TailOutput::scan(std::string_view text) {
    while (!text.empty()) {
        const std::size_t at = find(text, prefix_);
        if (at == std::string_view::npos) {
            // Its end may be the start of the prefix.
            std::size_t keep = std::min(prefix_.size() - 1, text.size());
            while (keep > 0 && !text.ends_with(std::string_view(prefix_).substr(0, keep))) --keep;
            add(Kind::data, text.substr(0, text.size() - keep));
            held_.assign(text.substr(text.size() - keep));
            heldHasPrefix_ = false;
            return;
        }
        // Everything before the line holding the prefix goes out as data, so line() is given the
        // stream line from its start.
        const std::size_t lineFeed = text.rfind('\n', at);
        const std::size_t lineStart = lineFeed == std::string_view::npos ? 0 : lineFeed + 1;
        add(Kind::data, text.substr(0, lineStart));
        const std::size_t lineEnd = text.find('\n', at);
        // The line holding the prefix has no line feed yet: it is held and judged once its line
        // ends.
        if (lineEnd == std::string_view::npos) {
            held_.assign(text.substr(lineStart));
            heldHasPrefix_ = true;
            return;
        }
        line(text.substr(lineStart, lineEnd + 1 - lineStart), true);
        text.remove_prefix(lineEnd + 1);
    }
}

std::span<const TailOutput::Part> TailOutput::feed(std::string_view chunk) {
    parts_.clear();
    if (held_.empty()) {
        scan(chunk);
    } else if (heldHasPrefix_) {
        // A held prefixed line waits for its line feed. Until one arrives no parts come out and
        // the chunk is appended.
        const std::size_t lineEnd = chunk.find('\n');
        if (lineEnd == std::string_view::npos) {
            held_.append(chunk);
            return {};
        }
        joined_ = std::exchange(held_, {});
        joined_.append(chunk.substr(0, lineEnd + 1));
        line(joined_, true);
        scan(chunk.substr(lineEnd + 1));
    } else {
        // Held bytes that may start the prefix are put before the chunk and scanned again, so a
        // prefix split across chunks is found.
        joined_ = std::exchange(held_, {});
        joined_.append(chunk);
        scan(joined_);
    }
    return parts_;
}

std::span<const TailOutput::Part> TailOutput::end() {
    parts_.clear();
    if (!held_.empty()) {
        joined_ = std::exchange(held_, {});
        // Held text is judged as a last line without a line feed; a held partial prefix that never
        // completed ends up as data.
        line(joined_, false);
    }
    return parts_;
}

}  // namespace es::capture
