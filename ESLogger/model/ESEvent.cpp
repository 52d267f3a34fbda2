/*
 * Implements ESEvent, a tagged union that keeps one heap payload for its active case, along with
 * its JSON coding. Tables built at compile time over ESEvent::caseCount give each case its copy,
 * destroy, default-payload, DOM decoder and on-demand decoder, so the tag selects behaviour at
 * runtime. Both decoders take the first member whose key is an event key as the event. Encoding
 * writes a one-member object under the event's key. Message helpers wrap the generic JSON coding
 * for ESMessage.
 */
#include "ESMessage.h"
#include "EventCoding.h"

namespace es {

namespace {

using CaseDecoder = bool (*)(JSONValue, ESEvent&, DecodeContext&);
using FastCaseDecoder = bool (*)(FastValue, ESEvent&);

// There is one instantiation per case; emplace<I> makes the case-I payload that the value under
// the I-th event key is decoded into.
template <std::size_t I>
bool decodeCase(JSONValue v, ESEvent& e, DecodeContext& ctx) {
    return decodeAt(v, eventKeys[I], e.emplace<I>(), ctx);
}

template <std::size_t I>
bool fastCase(FastValue v, ESEvent& e) {
    return Coding<ESEvent::PayloadAt<I>>::fast(v, e.emplace<I>());
}

// Per-case copy, destruction and default payload.
struct CaseOps {
    void* (*copy)(const void*);
    void (*destroy)(void*);
    const void* (*defaultPayload)();
};

template <std::size_t I>
constexpr CaseOps caseOps{
    [](const void* p) -> void* { return new ESEvent::PayloadAt<I>(*static_cast<const ESEvent::PayloadAt<I>*>(p)); },
    [](void* p) { delete static_cast<ESEvent::PayloadAt<I>*>(p); },
    []() -> const void* {
        // There is one static default per case, and every payload-less event of that case shares
        // it through payload().
        static const ESEvent::PayloadAt<I> value{};
        return &value;
    },
};

constexpr auto ops = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CaseOps, sizeof...(I)>{caseOps<I>...};
}(std::make_index_sequence<ESEvent::caseCount>{});

constexpr auto caseDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<CaseDecoder, sizeof...(I)>{&decodeCase<I>...};
}(std::make_index_sequence<ESEvent::caseCount>{});

constexpr auto fastCaseDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FastCaseDecoder, sizeof...(I)>{&fastCase<I>...};
}(std::make_index_sequence<ESEvent::caseCount>{});

// Maps a key to its tag, the index into these tables; it returns npos for an unknown key.
constexpr KeyIndex<ESEvent::caseCount> eventKeyIndex{eventKeys};

}  // namespace

// If the source has no payload, the copy has none either and reads the default of its case.
ESEvent::ESEvent(const ESEvent& o) : tag_(o.tag_), payload_(o.payload_ ? ops[o.tag_].copy(o.payload_) : nullptr) {}

ESEvent& ESEvent::operator=(const ESEvent& o) {
    // The copy is built before anything is replaced, so if copying throws, this event is left
    // unchanged.
    if (this != &o) *this = ESEvent(o);
    return *this;
}

ESEvent& ESEvent::operator=(ESEvent&& o) noexcept {
    if (this != &o) {
        // The old payload is freed while tag_ still names its case, because destroy must match the
        // type it was made as.
        reset();
        tag_ = o.tag_;
        payload_ = o.payload_;
        // The source keeps its tag but gives up the payload, so that payload has a single owner.
        o.payload_ = nullptr;
    }
    return *this;
}

void ESEvent::reset() {
    // The tag survives a reset, so afterwards the event reads as its case's default.
    if (payload_) ops[tag_].destroy(payload_);
    payload_ = nullptr;
}

const void* ESEvent::payload() const { return payload_ ? payload_ : ops[tag_].defaultPayload(); }

std::optional<std::size_t> eventTagOfKey(std::string_view key) {
    std::size_t tag = eventKeyIndex.find(key);
    if (tag == eventKeyIndex.npos) return std::nullopt;
    return tag;
}

bool Coding<ESEvent>::decode(JSONValue v, ESEvent& out, DecodeContext& ctx) {
    if (v.type() != simdjson::dom::element_type::OBJECT) return ctx.failType(v, "ESEvent");
    for (auto member : simdjson::dom::object(v)) {
        // Unknown members before it are ignored, and the first known key decides and returns at
        // once.
        if (auto tag = eventTagOfKey(member.key)) return caseDecoders[*tag](member.value, out, ctx);
    }
    // An event this model does not know (or none at all): a complete line that
    // cannot be decoded, reported as a missing key rather than kept as a fragment.
    return ctx.fail(DecodeFailure::Kind::missingKey, "event key", "The event object holds no known event key.");
}

// As decode: the first member under an event key is the event; every other member
// is checked and skipped.
bool Coding<ESEvent>::fast(FastValue v, ESEvent& out) {
    simdjson::ondemand::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    bool decoded = false;
    for (auto member : obj) {
        simdjson::ondemand::field f;
        if (std::move(member).get(f) != simdjson::SUCCESS) return false;
        const char* raw = f.key().raw();
        std::size_t n = rawStringLength(raw);
        // Keys are matched on their raw bytes, so an escaped key fails the fast path.
        if (n == escapedString) return false;
        // After one event has been decoded, later event keys count as unknown and are skipped; for
        // example, {"x":1,K1:{…},K2:{…}} decodes K1 and skips x and K2.
        std::size_t tag = decoded ? eventKeyIndex.npos : eventKeyIndex.findPadded(raw, n);
        if (tag != eventKeyIndex.npos) {
            if (!fastCaseDecoders[tag](f.value(), out)) return false;
            decoded = true;
        } else if (!skipValue(f.value())) {
            return false;
        }
    }
    // Returns false when no event key appeared, even if every member parsed.
    return decoded;
}

void Coding<ESEvent>::encode(JSONWriter& w, const ESEvent& e) {
    w.beginObject();
    w.key(e.key());
    // visit yields the active payload, which its own Coding writes under the key.
    e.visit([&](const auto& payload) { Coding<std::decay_t<decltype(payload)>>::encode(w, payload); });
    w.endObject();
}

Decoded<ESMessage> decodeMessage(std::string_view text) { return decodeJSON<ESMessage>(text); }

std::string encodeMessage(const ESMessage& message, bool pretty) { return encodeJSON(message, pretty); }

void appendMessage(std::string& out, const ESMessage& message) {
    JSONWriter w;
    Coding<ESMessage>::encode(w, message);
    // Appends without a separator, so callers can build many messages into one buffer.
    out += w.text();
}

}  // namespace es
