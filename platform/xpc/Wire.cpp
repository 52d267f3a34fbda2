/*
 * Encodes and decodes frames and queues encoded frames for non-blocking writes. put and Reader
 * move integers byte by byte, lowest first, so the layout is the same on any host. decodeFrameBody
 * takes a body whose prefix was already read. SendBuffer holds frames until writeTo drains what
 * the socket accepts.
 */
#include "Wire.h"

#include <sys/socket.h>

#include <cerrno>

#include <cstring>

namespace xpc {

namespace {

template <class T>
void put(std::string& out, T v) {
    // Each value is widened to 64 bits and cut into bytes: a negative int64 goes out as its
    // two's-complement bits, and uint16_t(258) appends 0x02 then 0x01.
    for (std::size_t i = 0; i < sizeof(T); ++i) out += char((std::uint64_t(v) >> (8 * i)) & 0xFF);
}

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    template <class T>
    bool get(T& v) {
        // When too few bytes are left, nothing is consumed and false marks the body as truncated.
        if (in_.size() < sizeof(T)) return false;
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) x |= std::uint64_t(std::uint8_t(in_[i])) << (8 * i);
        v = static_cast<T>(x);
        in_.remove_prefix(sizeof(T));
        return true;
    }
    bool bytes(std::size_t n, std::string& out) {
        if (in_.size() < n) return false;
        out.assign(in_.substr(0, n));
        in_.remove_prefix(n);
        return true;
    }
    bool done() const { return in_.empty(); }

private:
    std::string_view in_;
};

}  // namespace

std::string encodeFrame(const Frame& frame) {
    // Four placeholder bytes, filled with the body length once the body is complete; a 10-byte
    // body gives 0A 00 00 00.
    std::string out(4, '\0');
    put(out, std::uint8_t(frame.kind));
    put(out, frame.replyId);
    put(out, std::uint16_t(frame.selector.size()));
    out += frame.selector;
    put(out, std::uint16_t(frame.arguments.size()));
    for (const Value& v : frame.arguments) {
        put(out, std::uint8_t(kindOf(v)));
        if (auto* b = std::get_if<bool>(&v)) put(out, std::uint8_t(*b ? 1 : 0));
        else if (auto* i = std::get_if<std::int64_t>(&v)) put(out, std::uint64_t(*i));
        else {
            const std::string& s = std::get<std::string>(v);
            put(out, std::uint32_t(s.size()));
            out += s;
        }
    }
    std::uint32_t body = std::uint32_t(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[i] = char((body >> (8 * i)) & 0xFF);
    return out;
}

std::optional<Frame> decodeFrameBody(std::string_view body) {
    if (body.size() > kMaxFrameBody) return std::nullopt;
    Reader r(body);
    Frame f;
    std::uint8_t kind = 0;
    std::uint16_t selectorLength = 0, count = 0;
    if (!r.get(kind) || (kind != 1 && kind != 2)) return std::nullopt;
    f.kind = static_cast<Frame::Kind>(kind);
    if (!r.get(f.replyId) || !r.get(selectorLength) || !r.bytes(selectorLength, f.selector)) return std::nullopt;
    if (!r.get(count)) return std::nullopt;
    // count is at most 65535, which bounds this reservation whatever the body holds.
    f.arguments.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        if (!r.get(type)) return std::nullopt;
        switch (static_cast<ValueKind>(type)) {
            case ValueKind::boolean: {
                std::uint8_t b = 0;
                // Only 0 and 1 are accepted as Booleans, so each value has exactly one encoding.
                if (!r.get(b) || b > 1) return std::nullopt;
                f.arguments.emplace_back(b == 1);
                break;
            }
            case ValueKind::integer: {
                std::uint64_t x = 0;
                if (!r.get(x)) return std::nullopt;
                // The bits 0xFFFFFFFFFFFFFFFF decode back to -1, as put encoded them.
                f.arguments.emplace_back(static_cast<std::int64_t>(x));
                break;
            }
            case ValueKind::string: {
                std::uint32_t n = 0;
                std::string s;
                if (!r.get(n) || !r.bytes(n, s)) return std::nullopt;
                f.arguments.emplace_back(std::move(s));
                break;
            }
            default: return std::nullopt;
        }
    }
    if (!r.done()) return std::nullopt;
    return f;
}

void SendBuffer::append(std::string frame) {
    if (!blocks_.empty() && blocks_.back().capacity() - blocks_.back().size() >= frame.size()) {
        blocks_.back() += frame;  // within its capacity: nothing moves
        return;
    }
    // A frame under 32 KiB gets a fresh 64 KiB block so later small frames can join it. Memory is
    // counted by capacity, which is what the allocator holds.
    if (frame.size() < kBlock / 2) {
        std::string block;
        block.reserve(kBlock);
        block += frame;
        frame = std::move(block);
    }
    const std::size_t capacity = frame.capacity();
    blocks_.push_back(std::move(frame));
    memory_ += capacity;
}

std::size_t SendBuffer::writeTo(int fd, bool& failed) {
    failed = false;
    std::size_t done = 0;
    while (!blocks_.empty()) {
        std::string& block = blocks_.front();
        // written_ resumes a block the socket took only in part. MSG_NOSIGNAL keeps a closed peer
        // from raising SIGPIPE.
        ssize_t n = ::send(fd, block.data() + written_, block.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += std::size_t(n);
            written_ += std::size_t(n);
            if (written_ == block.size()) {
                memory_ -= block.capacity();
                blocks_.pop_front();
                written_ = 0;
            }
        } else if (!(n < 0 && errno == EINTR)) {
            // EINTR retries the send. EAGAIN stops the loop without failure. Any other error, or 0
            // bytes sent, stops it with failed set.
            failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
    }
    return done;
}

void SendBuffer::clear() {
    blocks_.clear();
    written_ = 0;
    memory_ = 0;
}

}  // namespace xpc
