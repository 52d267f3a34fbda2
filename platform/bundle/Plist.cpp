#include "Plist.h"

#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <unistd.h>

namespace plist {

namespace {

plist_t node(const PlistNode& n) { return static_cast<plist_t>(n.raw()); }

// libplist builds the tree of a binary list by parsing an object again for every
// reference to it, so a shared object is copied once per reference, and containers
// shared that way grow the tree exponentially with their depth: a few hundred bytes
// ask for terabytes. Writers share only leaves (equal strings, numbers, booleans).
// A list that shares a container, or whose copies of shared leaves would make the tree
// larger than kExpansion times its own size (plus kExpansionSlack), is refused before
// libplist sees it. The walk meets each container once, so it costs no more than the
// list's own size; it reads the objects as libplist does, and refuses whatever libplist
// might read otherwise (odd sizes of references and lengths).
// libplist also reads, writes and frees a tree by recursion, one call per level of
// arrays and dictionaries: a list nested deeper than kMaxDepth is refused before it is
// read, binary or XML (the only forms plist_from_memory of the libplist in use knows).
constexpr std::uint64_t kMaxDepth = 512;
const std::string kTooDeep =
    "it is a property list whose arrays and dictionaries nest more than " + std::to_string(kMaxDepth) + " deep";

constexpr std::uint64_t kExpansion = 32;
constexpr std::uint64_t kExpansionSlack = 64 * 1024;
constexpr std::uint64_t kNodeBytes = 64;  // what libplist allocates for a node, about

class BinaryList {
public:
    explicit BinaryList(std::string_view bytes) : b_(bytes) {}

    // Why the list is not handed to libplist; nothing when it may be.
    std::optional<std::string> refusal() {
        constexpr std::size_t kHeader = 8, kTrailer = 32;
        const std::string malformed = "it is a binary property list whose structure is malformed";
        if (b_.size() < kHeader + kTrailer) return malformed;
        const std::size_t trailer = b_.size() - kTrailer;
        offsetSize_ = std::uint8_t(b_[trailer + 6]);
        refSize_ = std::uint8_t(b_[trailer + 7]);
        if (!validSize(offsetSize_) || !validSize(refSize_)) return malformed;
        const std::uint64_t objects = be(trailer + 8, 8), root = be(trailer + 16, 8);
        table_ = be(trailer + 24, 8);
        if (objects == 0 || root >= objects || table_ < kHeader || table_ > trailer ||
            objects > (trailer - table_) / offsetSize_) {
            return malformed;
        }
        objects_ = objects;
        const std::uint64_t limit = kExpansion * b_.size() + kExpansionSlack;
        std::vector<bool> seen(objects);
        struct Pending {
            std::uint64_t index, depth;  // depth: the containers around the object
        };
        std::vector<Pending> pending{{root, 0}};
        std::uint64_t expanded = 0;
        while (!pending.empty()) {
            const auto [index, depth] = pending.back();
            pending.pop_back();
            std::uint64_t at = be(table_ + index * offsetSize_, offsetSize_);
            if (at < kHeader || at >= table_) return malformed;
            const unsigned type = std::uint8_t(b_[at]) >> 4, info = std::uint8_t(b_[at]) & 0xF;
            ++at;
            std::uint64_t payload = 0, refs = 0;
            switch (type) {
                case 0x0:  // false, true
                    if (info != 0x8 && info != 0x9) return malformed;
                    break;
                case 0x1:  // integer of 2^info bytes
                case 0x2:  // real
                    if (info > (type == 0x1 ? 4u : 3u) || !fits(at, std::uint64_t(1) << info)) return malformed;
                    break;
                case 0x3:  // date
                    if (info != 3 || !fits(at, 8)) return malformed;
                    break;
                case 0x8:  // UID of info + 1 bytes
                    if (info > 7 || !fits(at, info + 1)) return malformed;
                    break;
                case 0x4:  // data
                case 0x5:  // ASCII text
                case 0x6: {  // UTF-16 text: up to 3 bytes of UTF-8 for each unit
                    auto count = length(at, info);
                    const std::uint64_t unit = type == 0x6 ? 2 : 1;
                    if (!count || *count > table_ || !fits(at, *count * unit)) return malformed;
                    payload = *count * (type == 0x6 ? 3 : 1);
                    break;
                }
                case 0xA:  // array
                case 0xC:  // set
                case 0xD: {  // dictionary: keys, then values
                    auto count = length(at, info);
                    if (!count || *count > table_) return malformed;
                    refs = *count * (type == 0xD ? 2 : 1);
                    if (seen[index]) {
                        return "it is a binary property list that shares an array or dictionary between references";
                    }
                    if (!fits(at, refs * refSize_)) return malformed;
                    if (depth == kMaxDepth) return kTooDeep;
                    seen[index] = true;
                    break;
                }
                default: return malformed;
            }
            expanded += kNodeBytes + payload;
            if (expanded > limit) {
                return "it is a binary property list whose shared values would take more than " +
                       std::to_string(kExpansion) + " times its size in memory";
            }
            for (std::uint64_t r = 0; r < refs; ++r) {
                const std::uint64_t child = be(at + r * refSize_, refSize_);
                if (child >= objects_) return malformed;
                pending.push_back({child, depth + 1});
            }
        }
        return std::nullopt;
    }

private:
    static bool validSize(unsigned n) { return n == 1 || n == 2 || n == 3 || n == 4 || n == 8; }
    // n bytes at at lie before the offset table.
    bool fits(std::uint64_t at, std::uint64_t n) const { return at <= table_ && n <= table_ - at; }
    std::uint64_t be(std::uint64_t at, unsigned n) const {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 8) | std::uint8_t(b_[at + i]);
        return v;
    }
    // The length of an object: info, or the integer after the marker when info is 0xF
    // (its 2^n bytes follow the integer's own marker); moves at past it.
    std::optional<std::uint64_t> length(std::uint64_t& at, unsigned info) const {
        if (info != 0xF) return info;
        if (!fits(at, 1)) return std::nullopt;
        const unsigned marker = std::uint8_t(b_[at]);
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return std::nullopt;
        const unsigned n = 1u << (marker & 0xF);
        if (!fits(at + 1, n)) return std::nullopt;
        const std::uint64_t v = be(at + 1, n);
        at += 1 + n;
        return v;
    }

    std::string_view b_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    std::uint64_t table_ = 0, objects_ = 0;
};

// Why XML text is not handed to libplist: arrays and dictionaries nested more than
// kMaxDepth deep. The scan splits the text into markup as libplist's reader does (its
// tags end at the first > outside double quotes, and a tag's name at its first NUL, as
// the reader copies it; comments, CDATA, processing instructions and the DOCTYPE with
// its inner subset are skipped whole), so it counts
// every level the reader would open up to the point where the reader would give up;
// what follows that point can only add levels, so an error never hides one.
std::optional<std::string> xmlRefusal(std::string_view t) {
    // The first of chars at or after at, skipping "quoted" stretches when quotes is set.
    const auto find = [t](std::size_t at, std::string_view chars, bool quotes) {
        for (; at < t.size(); ++at) {
            if (quotes && t[at] == '"') {
                at = t.find('"', at + 1);
                if (at == std::string_view::npos) break;
            } else if (chars.find(t[at]) != std::string_view::npos) {
                return at;
            }
        }
        return std::string_view::npos;
    };
    // Just past the first end at or after at, skipping "quoted" stretches when quotes is set.
    const auto past = [t](std::size_t at, std::string_view end, bool quotes) {
        for (; at < t.size(); ++at) {
            if (t.substr(at).starts_with(end)) return at + end.size();
            if (quotes && t[at] == '"') {
                at = t.find('"', at + 1);
                if (at == std::string_view::npos) break;
            }
        }
        return std::string_view::npos;
    };
    std::uint64_t depth = 0;
    for (std::size_t at = t.find('<'); at != std::string_view::npos; at = t.find('<', at)) {
        const std::string_view rest = t.substr(at + 1);
        if (rest.starts_with('?')) {
            at = past(at + 1, "?>", true);  // "<?>" ends where it starts
        } else if (rest.starts_with("!--")) {
            at = past(at + 4, "-->", false);
        } else if (rest.starts_with("![CDATA[")) {
            at = past(at + 9, "]]>", false);
        } else if (rest.starts_with("!DOCTYPE")) {
            at = find(at + 9, "[>", true);
            if (at != std::string_view::npos) at = t[at] == '>' ? at + 1 : past(at, "]>", true);
        } else if (rest.starts_with('!')) {
            at += 2;  // the reader stops here
        } else {
            const std::size_t nameEnd = find(at + 1, " \r\n\t<>", false);
            if (nameEnd == std::string_view::npos) break;
            std::string_view name = t.substr(at + 1, nameEnd - at - 1);
            const std::size_t close = t[nameEnd] == '>' ? nameEnd : find(nameEnd, "<>", true);
            if (close == std::string_view::npos) break;
            const bool empty = t[close] == '>' && t[close - 1] == '/';
            if (empty && name.ends_with('/')) name.remove_suffix(1);
            name = name.substr(0, name.find('\0'));  // "<array\0>" opens an array
            if ((name == "array" || name == "dict") && !empty) {
                if (++depth > kMaxDepth) return kTooDeep;
            } else if ((name == "/array" || name == "/dict") && depth > 0) {
                --depth;
            }
            at = t[close] == '>' ? close + 1 : close;
        }
    }
    return std::nullopt;
}

}  // namespace

Type PlistNode::type() const {
    if (!node_) return Type::none;
    switch (plist_get_node_type(node(*this))) {
        case PLIST_BOOLEAN: return Type::boolean;
        case PLIST_UINT: return Type::integer;
        case PLIST_REAL: return Type::real;
        case PLIST_STRING: return Type::string;
        case PLIST_ARRAY: return Type::array;
        case PLIST_DICT: return Type::dictionary;
        case PLIST_DATA: return Type::data;
        case PLIST_DATE: return Type::date;
        default: return Type::other;
    }
}

std::optional<std::string> PlistNode::string() const {
    if (type() != Type::string) return std::nullopt;
    std::uint64_t length = 0;
    const char* p = plist_get_string_ptr(node(*this), &length);
    if (!p) return std::nullopt;
    return std::string(p, length);
}

std::optional<bool> PlistNode::boolean() const {
    if (type() != Type::boolean) return std::nullopt;
    std::uint8_t v = 0;
    plist_get_bool_val(node(*this), &v);
    return v != 0;
}

std::optional<std::int64_t> PlistNode::integer() const {
    if (type() != Type::integer) return std::nullopt;
    std::uint64_t v = 0;
    plist_get_uint_val(node(*this), &v);
    return static_cast<std::int64_t>(v);  // libplist keeps negative integers in two's complement
}

PlistNode PlistNode::operator[](std::string_view key) const {
    if (type() != Type::dictionary) return {};
    std::string k(key);
    return PlistNode(plist_dict_get_item(node(*this), k.c_str()));
}

void Plist::Free::operator()(void* n) const { plist_free(static_cast<plist_t>(n)); }

Plist Plist::dictionary() { return Plist(plist_new_dict()); }
Plist Plist::string(std::string_view value) { return Plist(plist_new_string(std::string(value).c_str())); }
Plist Plist::boolean(bool value) { return Plist(plist_new_bool(value ? 1 : 0)); }
Plist Plist::integer(std::int64_t value) { return Plist(plist_new_uint(static_cast<std::uint64_t>(value))); }

std::optional<Plist> Plist::parse(std::string_view bytes, std::string* why) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto refused = bytes.starts_with("bplist00") ? BinaryList(bytes).refusal() : xmlRefusal(bytes);
    if (refused) {
        if (why) *why = std::move(*refused);
        return std::nullopt;
    }
    plist_t out = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &out);
    if (!out) return std::nullopt;
    return Plist(out);
}

std::optional<Plist> Plist::readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(bytes);
}

void Plist::set(std::string_view key, Plist value) {
    if (root().type() != Type::dictionary) return;
    plist_dict_set_item(node_.get(), std::string(key).c_str(), value.node_.release());
}

std::string Plist::toXML(Layout layout) const {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node_.get(), &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    if (xml) plist_to_xml_free(xml);
    if (layout == Layout::indented || out.empty()) return out;
    // libplist escapes < in texts, so every < starts markup. The blanks between a tag
    // and the next one go, except inside <key> and <string>, whose blanks are their text.
    std::string compact;
    compact.reserve(out.size());
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t open = out.find('<', at);
        const std::size_t close = open == std::string::npos ? open : out.find('>', open);
        if (close == std::string::npos) break;
        std::string_view tag(out.data() + open, close + 1 - open);
        std::string_view text(out.data() + at, open - at);
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
        const bool inText = compact.ends_with("<key>") || compact.ends_with("<string>");
        if (!blank || inText) compact += text;
        compact += tag;
        at = close + 1;
    }
    compact += '\n';
    return compact;
}

std::optional<std::string> Plist::writeXMLFile(const std::filesystem::path& path) const {
    return replaceFile(path, toXML());
}

std::optional<std::string> Plist::replaceFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot write " + tmp.string() + ": " + std::strerror(errno);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::filesystem::remove(tmp);
            return "cannot write " + tmp.string();
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp);
        return "cannot replace " + path.string() + ": " + ec.message();
    }
    return std::nullopt;
}

}  // namespace plist
