#include "XPC.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "IOLoop.h"
#include "PkexecUser.h"
#include "XPCLog.h"

namespace xpc {

namespace fs = std::filesystem;

namespace {

bool peerAllowed(uid_t uid) {
    // A process started through pkexec also serves the user who started it.
    return uid == 0 || uid == ::geteuid() || proc::pkexecUser().uid == uid;
}

bool peerCredentials(int fd, pid_t& pid, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

bool makeAddress(const fs::path& path, sockaddr_un& addr) {
    std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// For the owner of a queue that goes: its handle does not wait for the queue's work
// (see dispatch::releaseWithoutWaiting), unless memory ran out for that.
void releaseQueue(const dispatch::DispatchQueue& queue) noexcept {
    try {
        dispatch::releaseWithoutWaiting(queue);
    } catch (...) {
        reportCaught("letting a queue go", "its last work is waited for");
    }
}

// What one read takes from a socket at most. A receive buffer is kept while it is no
// larger than this beyond twice what it holds.
constexpr std::size_t kReadChunk = 64u << 10;

// What a connection cut off held (its calls that waited, its buffers) was mostly small
// blocks among others, whose pages the allocator keeps for the process: they go back to
// the system, off the socket thread (on it when nothing else can be done).
void giveBackMemory() noexcept {
    try {
        dispatch::DispatchQueue::global().async([] { ::malloc_trim(0); });
    } catch (...) {
        ::malloc_trim(0);
    }
}

bool kindsMatch(const std::vector<Value>& values, const std::vector<ValueKind>& kinds) {
    if (values.size() != kinds.size()) return false;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kindOf(values[i]) != kinds[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> serviceDirectoryProblem(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return dir.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return dir.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to this process's user";
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return dir.string() + " may be written by other users";
    return std::nullopt;
}

fs::path serviceSocketPath(std::string_view name) {
    fs::path dir;
    if (const char* over = std::getenv("QUILLMARK_XPC_DIR"); over && *over) dir = over;
    else if (::geteuid() == 0) dir = "/run/quillmark";
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) dir = runtime;
    else dir = "/tmp/quillmark-" + std::to_string(::geteuid());
    return dir / (std::string(name) + ".sock");
}

fs::path serviceConnectPath(std::string_view name) {
    if (const char* over = std::getenv("QUILLMARK_XPC_DIR"); over && *over) return serviceSocketPath(name);
    fs::path system = fs::path("/run/quillmark") / (std::string(name) + ".sock");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(system, ec))) return system;
    return serviceSocketPath(name);
}

// ---- Interface -----------------------------------------------------------------------

Interface::Interface(std::string name, std::vector<Method> methods)
    : d_(std::make_shared<const Description>(Description{std::move(name), std::move(methods)})) {}

std::string_view Interface::protocolName() const { return d_ ? std::string_view(d_->name) : std::string_view(); }

const Method* Interface::method(std::string_view selector) const {
    if (!d_) return nullptr;
    for (const Method& m : d_->methods) {
        if (m.selector == selector) return &m;
    }
    return nullptr;
}

// ---- ProxySender ---------------------------------------------------------------------

void ProxySender::call(std::string_view selector, std::vector<Value> arguments, ReplyBlock replyHandler) const {
    connection_->send(selector, std::move(arguments), std::move(replyHandler), errorHandler_);
}

// ---- Connection ----------------------------------------------------------------------

std::shared_ptr<Connection> Connection::withMachServiceName(std::string name, std::uint64_t) {
    return std::make_shared<Connection>(Tag{}, std::move(name), true, -1, -1, uid_t(-1));
}

Connection::Connection(Tag, std::string name, bool client, int fd, pid_t pid, uid_t uid)
    : name_(std::move(name)),
      client_(client),
      queue_("xpc." + name_),
      pendingFd_(fd),
      peerPid_(pid),
      peerUid_(uid) {}

Connection::~Connection() {
    // Only a server connection that was never resumed still owns its socket here.
    if (pendingFd_ >= 0) ::close(pendingFd_);
    // A connection may go on any thread, also one holding a lock that its handlers take.
    releaseQueue(queue_);
}

void Connection::accountIn() { inBytes_ = in_.capacity(); }

void Connection::accountOut() { outBytes_ = out_.memory(); }

std::size_t Connection::buffered() const { return inBytes_ + outBytes_ + inboxBytes_; }

bool Connection::withinBudget() {
    const std::size_t mine = buffered();
    if (mine > kMaxBufferedBytes) {
        xpcLimitedLog().error("the connection to peer %d of %{public}s buffers more than %ld bytes; disconnecting it",
                              processIdentifier(), name_, std::int64_t(kMaxBufferedBytes));
        end(End::overBudget);
        return false;
    }
    if (!group_) return true;
    std::size_t total = 0, most = 0;
    Connection* largest = this;
    for (Connection* c : group_->attached) {
        const std::size_t bytes = c->buffered();
        total += bytes;
        if (bytes > most) most = bytes, largest = c;
    }
    if (total <= kMaxBufferedTotal) return true;
    std::shared_ptr<Connection> cut = largest->shared_from_this();  // attached, so alive
    xpcLimitedLog().error("the connections of %{public}s buffer more than %ld bytes together; disconnecting the "
                          "largest, to peer %d, which buffers %ld",
                          name_, std::int64_t(kMaxBufferedTotal), cut->processIdentifier(), std::int64_t(most));
    cut->end(End::overBudget);
    return cut.get() != this;
}

pid_t Connection::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return peerPid_;
}

uid_t Connection::effectiveUserIdentifier() const {
    std::lock_guard lock(mutex_);
    return peerUid_;
}

std::size_t Connection::unwrittenCalls() const {
    std::lock_guard lock(mutex_);
    return pendingSends_.size();
}

void Connection::setExportedInterface(Interface interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}

void Connection::setExported(Exported e) {
    std::lock_guard lock(mutex_);
    exported_ = std::move(e);
}

void Connection::setRemoteObjectInterface(Interface interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(interface);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

bool Connection::remoteProtocolIs(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return remoteInterface_ && remoteInterface_.protocolName() == name;
}

ProxySender Connection::makeSender(std::function<void(const Error&)> handler) {
    ProxySender s;
    s.connection_ = shared_from_this();
    s.errorHandler_ = std::make_shared<const std::function<void(const Error&)>>(std::move(handler));
    return s;
}

Error Connection::makeError(int code) const {
    std::string what = code == kConnectionInterrupted ? "interrupted" : "invalidated";
    return {code, "The connection to service named " + name_ + " was " + what + "."};
}

void Connection::failLater(const ErrorHandler& handler, int code) {
    if (!handler || !*handler) return;
    queue_.async([handler, error = makeError(code)] { (*handler)(error); });
}

void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::suspended) return;
        state_ = client_ ? State::connecting : State::open;
    }
    auto self = shared_from_this();
    IOLoop::shared().post([self] {
        if (!self->client_) {
            int fd = -1;
            {
                std::lock_guard lock(self->mutex_);
                fd = std::exchange(self->pendingFd_, -1);
            }
            if (fd >= 0) self->attach(fd);
        }
        self->pump();
    });
}

void Connection::invalidate() {
    auto self = shared_from_this();
    IOLoop::shared().post([self] { self->end(End::invalidated); });
}

void Connection::send(std::string_view selector, std::vector<Value> arguments, ReplyBlock replyHandler,
                      const ErrorHandler& errorHandler) {
    std::unique_lock lock(mutex_);
    const Method* method = remoteInterface_.method(selector);
    if (!method || !kindsMatch(arguments, method->arguments) || method->reply.has_value() != bool(replyHandler)) {
        lock.unlock();
        xpcLog().fault("%{public}s does not fit the remote interface of %{public}s", std::string(selector), name_);
        return;
    }
    if (state_ == State::invalidated) {
        lock.unlock();
        failLater(errorHandler, kConnectionInvalid);
        return;
    }
    Frame frame;
    frame.kind = Frame::Kind::call;
    frame.selector = std::string(selector);
    frame.arguments = std::move(arguments);
    if (replyHandler) {
        frame.replyId = nextReplyId_++;
        pendingReplies_.emplace(frame.replyId, PendingReply{method, std::move(replyHandler), errorHandler});
    }
    std::string bytes = encodeFrame(frame);
    queued_ += bytes.size();
    out_.append(std::move(bytes));
    accountOut();
    if (!frame.replyId) pendingSends_.push_back({queued_, errorHandler});
    bool reconnect = state_ == State::interrupted;
    if (reconnect) state_ = State::connecting;
    bool post = !pumpPosted_ && state_ != State::suspended;
    if (post) pumpPosted_ = true;
    lock.unlock();
    if (post) postPump();
}

void Connection::sendReply(std::uint64_t replyId, const Method* method, std::vector<Value> arguments) {
    if (!kindsMatch(arguments, *method->reply)) {
        xpcLog().fault("reply to %{public}s does not fit its interface", method->selector);
        return;
    }
    std::unique_lock lock(mutex_);
    if (state_ != State::open) return;
    Frame frame{Frame::Kind::reply, replyId, {}, std::move(arguments)};
    std::string bytes = encodeFrame(frame);
    queued_ += bytes.size();
    out_.append(std::move(bytes));
    accountOut();
    bool post = !pumpPosted_;
    pumpPosted_ = true;
    lock.unlock();
    if (post) postPump();
}

void Connection::postPump() {
    try {
        auto self = shared_from_this();
        IOLoop::shared().post([self] { self->pump(); });
    } catch (...) {
        // Not posted (memory ran out): the next send posts it.
        std::lock_guard lock(mutex_);
        pumpPosted_ = false;
        throw;
    }
}

void Connection::pump() {
    {
        std::unique_lock lock(mutex_);
        pumpPosted_ = false;
        if (state_ == State::connecting && ioId_ == 0) {
            lock.unlock();
            try {
                connectNow();
            } catch (...) {
                // The calls waiting to go out hear of it, rather than wait for good.
                reportCaught("connecting", "the connection fails");
                end(End::connectFailed);
            }
            return;
        }
        if (state_ != State::open || ioId_ == 0) return;
    }
    if (!withinBudget()) return;
    std::unique_lock lock(mutex_);
    if (state_ != State::open || ioId_ == 0) return;
    // The socket is only ever written here, on the loop thread; the lock keeps out_
    // whole while senders append to it.
    bool failed = false;
    const std::size_t done = out_.writeTo(fd_, failed);
    accountOut();
    written_ += done;
    auto sent = std::find_if(pendingSends_.begin(), pendingSends_.end(),
                             [this](const PendingSend& p) { return p.endOffset > written_; });
    pendingSends_.erase(pendingSends_.begin(), sent);
    bool want = !out_.empty();
    lock.unlock();
    if (failed) {
        end(End::broken);
        return;
    }
    if (want != wantWrite_) {
        wantWrite_ = want;
        IOLoop::shared().modify(ioId_, EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u));
    }
}

void Connection::connectNow() {
    fs::path path = serviceConnectPath(name_);
    std::error_code ec;
    if (fs::exists(path.parent_path(), ec)) {
        if (auto problem = serviceDirectoryProblem(path.parent_path())) {
            xpcLog().error("cannot connect to %{public}s: refusing the service directory: %{public}s", name_, *problem);
            end(End::connectFailed);
            return;
        }
    }
    sockaddr_un addr{};
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && makeAddress(path, addr) &&
              ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    bool refused = ok && (!peerCredentials(fd, pid, uid) || !peerAllowed(uid));
    if (!ok || refused) {
        if (fd >= 0) ::close(fd);
        if (refused) xpcLog().error("refusing service %{public}s: its process runs as user %u", name_, uid);
        end(End::connectFailed);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::connecting) {  // invalidated meanwhile
            ::close(fd);
            return;
        }
        state_ = State::open;
        peerPid_ = pid;
        peerUid_ = uid;
    }
    attach(fd);
    pump();
}

void Connection::attach(int fd) {
    auto self = shared_from_this();
    fd_ = fd;
    wantWrite_ = false;
    in_.clear();
    accountIn();
    bool listed = true;
    if (group_) {
        try {
            group_->attached.push_back(this);
        } catch (...) {
            listed = false;
            ::close(fd);
            reportCaught("taking a connection in", "it is disconnected");
        }
    }
    // The registration holds the connection while its socket is open. Work on the
    // socket that fails (memory ran out) ends this connection alone.
    ioId_ = !listed ? 0
                    : IOLoop::shared().add(
                          fd, EPOLLIN | EPOLLRDHUP, [self](std::uint32_t events) { self->onEvents(events); }, nullptr,
                          [self] { self->end(End::broken); });
    if (ioId_ == 0) {
        fd_ = -1;
        end(End::broken);
    }
}

void Connection::onEvents(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readAvailable();
    if (ioId_ != 0 && (events & EPOLLOUT)) pump();
}

void Connection::readAvailable() {
    // At most this much per turn, so that one busy peer does not keep the thread from
    // the others; the socket stays readable, so the loop comes back to it.
    constexpr std::size_t kPerTurn = 1u << 20;
    char buf[kReadChunk];
    for (std::size_t taken = 0; taken < kPerTurn;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            taken += std::size_t(n);
            reserveIn(std::size_t(n));
            in_.append(buf, std::size_t(n));
            accountIn();
            // Frames go on as they come, so that only one waits here unfinished.
            if (!takeFrames() || !withinBudget()) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Frames that arrived before the end were delivered already.
        if (n == 0) end(End::peerClosed);
        else if (errno != EAGAIN && errno != EWOULDBLOCK) end(End::broken);
        return;
    }
}

void Connection::reserveIn(std::size_t more) {
    // What a connection is charged is its buffer's size, so the buffer holds little more
    // than what came: it doubles as bytes arrive (never to twice what it holds), and goes
    // no further than the end of the frame arriving. A length announced is no memory:
    // charged at once, a few bytes announcing large frames would outweigh a peer with
    // real calls waiting and have it cut off in their place.
    const std::size_t held = in_.size() + more;
    if (held <= in_.capacity()) return;
    std::size_t grown = std::max(held, 2 * in_.capacity());
    if (in_.size() >= 4) {
        const std::size_t frame = 4 + std::size_t(announcedLength(in_));
        if (frame <= 4 + kMaxFrameBody) grown = std::min(grown, std::max(held, frame));
    }
    // A new string takes the size asked (reserve on this one would double it at least).
    std::string bigger;
    bigger.reserve(grown);
    bigger.append(in_);
    in_.swap(bigger);
}

bool Connection::takeFrames() {
    std::size_t pos = 0;
    while (in_.size() - pos >= 4) {
        const std::uint32_t length = announcedLength(std::string_view(in_).substr(pos));
        if (length > kMaxFrameBody) {
            end(End::violation);
            return false;
        }
        if (in_.size() - pos - 4 < length) break;
        auto frame = decodeFrameBody(std::string_view(in_).substr(pos + 4, length));
        pos += 4 + length;
        if (!frame || !handleFrame(std::move(*frame), 4 + length)) {
            end(End::violation);
            return false;
        }
    }
    in_.erase(0, pos);
    // The start of the next frame keeps no buffer much larger than itself.
    if (in_.capacity() > 2 * in_.size() + kReadChunk) std::string(in_).swap(in_);
    accountIn();
    return true;
}

bool Connection::handleFrame(Frame frame, std::size_t size) {
    Received received;
    received.charge = size + kWaitingCallCost;
    std::unique_lock lock(mutex_);
    if (frame.kind == Frame::Kind::reply) {
        auto it = pendingReplies_.find(frame.replyId);
        if (it == pendingReplies_.end() || !frame.selector.empty() ||
            !kindsMatch(frame.arguments, *it->second.method->reply)) {
            return false;
        }
        // The reply stays pending until it waits in the inbox: when memory runs out
        // before, the end of the connection fails it.
        received.invocation.arguments = std::move(frame.arguments);
        received.replyHandler = std::move(it->second.handler);
        lock.unlock();
        try {
            receive(received);
        } catch (...) {
            std::lock_guard again(mutex_);
            if (received.replyHandler) it->second.handler = std::move(received.replyHandler);
            else pendingReplies_.erase(it);  // it waits in the inbox
            throw;
        }
        std::lock_guard again(mutex_);
        pendingReplies_.erase(it);
        return true;
    }
    const Method* method = exportedInterface_.method(frame.selector);
    if (!method || !kindsMatch(frame.arguments, method->arguments) ||
        method->reply.has_value() != (frame.replyId != 0)) {
        return false;
    }
    // A call that fits the interface while no object (or one of another protocol) is
    // exported is dropped; the peer did nothing wrong.
    if (!exported_.object || exported_.protocol != exportedInterface_.protocolName()) return true;
    received.object = exported_.object;
    received.invoke = exported_.invoke;
    lock.unlock();

    Invocation& inv = received.invocation;
    inv.method = method;
    inv.arguments = std::move(frame.arguments);
    if (method->reply) {
        std::weak_ptr<Connection> weak = weak_from_this();
        auto sent = std::make_shared<std::once_flag>();
        inv.reply = [weak, sent, method, id = frame.replyId](std::vector<Value> args) {
            std::call_once(*sent, [&] {
                if (auto c = weak.lock()) c->sendReply(id, method, std::move(args));
            });
        };
    }
    receive(received);
    return true;
}

void Connection::receive(Received& received) {
    bool post = false;
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(std::move(received));  // or, when memory runs out, nothing moved
        inboxBytes_ += inbox_.back().charge;
        post = !std::exchange(draining_, true);
    }
    if (!post) return;
    try {
        queue_.async([self = shared_from_this()] { self->runReceived(); });
    } catch (...) {
        // The inbox waits for the next one received, or for the end of the connection.
        std::lock_guard lock(inboxMutex_);
        draining_ = false;
        throw;
    }
}

void Connection::runReceived() {
    for (;;) {
        Received r;
        {
            std::lock_guard lock(inboxMutex_);
            if (inbox_.empty() || (cutOff_ && inbox_.front().invoke)) {
                draining_ = false;
                return;
            }
            r = std::move(inbox_.front());
            inbox_.pop_front();
        }
        try {
            if (r.invoke) r.invoke(r.object.get(), r.invocation);
            else r.replyHandler(std::move(r.invocation.arguments));
        } catch (...) {
            reportCaught(r.invoke ? "running a call received" : "running a reply received", "the next one runs");
        }
        inboxBytes_ -= r.charge;
    }
}

// What an ended connection tells, in this order: every proxy whose message was not
// delivered or answered (once each), then its interruption or invalidation handler; the
// exported object is let go last, after the calls already queued.
struct Connection::Notice {
    std::shared_ptr<Connection> drain;  // set when its inbox waits for a task to run it
    std::map<std::uint64_t, PendingReply> replies;
    std::vector<PendingSend> sends;
    std::function<void()> handler;
    Exported released;
    Error error;

    void tell() {
        if (drain) drain->runReceived();
        std::vector<const std::function<void(const Error&)>*> failed;
        for (auto& [id, pending] : replies) {
            if (pending.errorHandler && *pending.errorHandler) failed.push_back(pending.errorHandler.get());
        }
        for (auto& pending : sends) {
            if (pending.errorHandler && *pending.errorHandler) failed.push_back(pending.errorHandler.get());
        }
        std::sort(failed.begin(), failed.end());
        failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
        for (const auto* h : failed) guarded([&] { (*h)(error); });
        if (handler) guarded(handler);
    }
    // One handler's exception stops none of the others.
    static void guarded(const std::function<void()>& f) {
        try {
            f();
        } catch (...) {
            reportCaught("running a handler of a connection that ended", "the others run");
        }
    }
};

void Connection::end(End why) {
    std::unique_lock lock(mutex_);
    if (state_ == State::invalidated) return;
    bool interrupt = client_ && (why == End::peerClosed || why == End::broken) && state_ == State::open;
    // All that needs no memory comes first, so that a connection is never left half
    // ended: the socket, what it buffered, its state.
    if (why == End::overBudget) {
        // What it sent and has not run yet is let go: no work of it is left to do.
        std::lock_guard inbox(inboxMutex_);
        cutOff_ = true;
        std::erase_if(inbox_, [this](const Received& r) {
            if (r.invoke) inboxBytes_ -= r.charge;
            return r.invoke != nullptr;
        });
    }
    if (ioId_ != 0) {
        IOLoop::shared().close(ioId_);
        ioId_ = 0;
        fd_ = -1;
    }
    if (pendingFd_ >= 0) {
        ::close(pendingFd_);
        pendingFd_ = -1;
    }
    wantWrite_ = false;
    if (group_) std::erase(group_->attached, this);
    out_.clear();
    std::string().swap(in_);
    accountOut();
    accountIn();
    queued_ = written_ = 0;
    Notice notice;
    notice.replies = std::move(pendingReplies_);
    pendingReplies_.clear();
    notice.sends = std::move(pendingSends_);
    pendingSends_.clear();
    std::shared_ptr<void> slot = std::move(listenerSlot_);
    if (interrupt) {
        state_ = State::interrupted;
    } else {
        state_ = State::invalidated;
        notice.handler = std::move(invalidationHandler_);
        interruptionHandler_ = nullptr;
        notice.released = std::move(exported_);
        exported_ = {};
    }
    {
        std::lock_guard inbox(inboxMutex_);
        if (!inbox_.empty() && !draining_) {
            draining_ = true;
            notice.drain = shared_from_this();
        }
    }
    const pid_t peer = peerPid_;
    // Told once more when memory ran out: what the end let go may serve now.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (interrupt && !notice.handler) notice.handler = interruptionHandler_;
            notice.error = makeError(interrupt ? kConnectionInterrupted : kConnectionInvalid);
            auto told = std::make_shared<Notice>(std::move(notice));
            try {
                queue_.async([told] { told->tell(); });
            } catch (...) {
                notice = std::move(*told);
                throw;
            }
            break;
        } catch (...) {
            if (attempt == 1) reportCaught("telling of a connection's end", "its users are not told");
        }
    }
    lock.unlock();
    if (why == End::violation) xpcLimitedLog().error("peer %d of %{public}s broke the protocol; disconnecting", peer, name_);
    if (why == End::overBudget) giveBackMemory();
}

void finish() { IOLoop::finish(); }

// ---- Listener ------------------------------------------------------------------------

std::shared_ptr<Listener> Listener::withMachServiceName(std::string name, RefusalLog::Clock::duration refusalInterval) {
    return std::make_shared<Listener>(Tag{}, std::move(name), refusalInterval);
}

Listener::Listener(Tag, std::string name, RefusalLog::Clock::duration refusalInterval)
    : name_(std::move(name)), queue_("xpc.listener." + name_), refusals_(refusalInterval) {}

Listener::~Listener() { releaseQueue(queue_); }

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool Listener::resume() {
    std::lock_guard lock(mutex_);
    if (bound_) return true;
    fs::path path = serviceSocketPath(name_);
    std::error_code ec;
    bool root = ::geteuid() == 0;
    fs::create_directories(path.parent_path().parent_path(), ec);
    ::mkdir(path.parent_path().c_str(), root ? 0755 : 0700);
    if (auto problem = serviceDirectoryProblem(path.parent_path())) {
        xpcLog().error("cannot listen on %{public}s: refusing the service directory: %{public}s", name_, *problem);
        return false;
    }
    sockaddr_un addr{};
    if (!makeAddress(path, addr)) {
        xpcLog().error("cannot listen on %{public}s: the socket path is too long", name_);
        return false;
    }
    // The lock next to the socket is held while listening: whoever gets it owns the
    // service, and a socket file found then is left over from an earlier run.
    fs::path lockPath = path;
    lockPath += ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (lockFd >= 0) ::close(lockFd);
        if (err == EWOULDBLOCK) xpcLog().error("cannot listen on %{public}s: another process listens on it", name_);
        else xpcLog().error("cannot listen on %{public}s: %{public}s", name_, std::string(std::strerror(err)));
        return false;
    }
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        ::close(lockFd);
        xpcLog().error("cannot listen on %{public}s: %{public}s", name_, std::string(std::strerror(err)));
        return false;
    }
    // Anyone may knock; the credentials decide who gets in.
    ::chmod(path.c_str(), root ? 0666 : 0600);
    if (auto problem = proc::pkexecUser().problem) {
        xpcLog().error("%{public}s: %{public}s serves root and user %u alone", *problem, name_, ::geteuid());
    }
    bound_ = true;
    lockFd_ = lockFd;
    path_ = path;
    auto self = shared_from_this();
    IOLoop::shared().post([self, fd] {
        // A listener still listening when the process ends writes what it counted.
        std::uint64_t id = IOLoop::shared().add(
            fd, EPOLLIN, [self, fd](std::uint32_t) { self->acceptAvailable(fd); },
            [self] { self->writeRefusals(self->refusals_.flush()); });
        int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        std::uint64_t timerId =
            timer < 0 ? 0 : IOLoop::shared().add(timer, EPOLLIN, [self](std::uint32_t) { self->refusalTimerFired(); });
        std::lock_guard lock(self->mutex_);
        if (!self->bound_) {  // invalidated meanwhile
            IOLoop::shared().close(id);
            if (timerId != 0) IOLoop::shared().close(timerId);
            return;
        }
        self->ioId_ = id;
        self->timerId_ = timerId;
        self->timerFd_ = timerId != 0 ? timer : -1;
    });
    return true;
}

void Listener::invalidate() {
    std::lock_guard lock(mutex_);
    if (!bound_) return;
    bound_ = false;
    ::unlink(path_.c_str());
    ::close(std::exchange(lockFd_, -1));
    auto self = shared_from_this();
    IOLoop::shared().post([self] {
        std::lock_guard lock(self->mutex_);
        if (self->ioId_ != 0) IOLoop::shared().close(std::exchange(self->ioId_, 0));
        if (self->timerId_ != 0) IOLoop::shared().close(std::exchange(self->timerId_, 0));
        self->timerFd_ = -1;
        // Nothing refused is left uncounted.
        self->writeRefusals(self->refusals_.flush());
    });
}

void Listener::writeRefusals(const std::vector<RefusalLog::Line>& lines) {
    for (const RefusalLog::Line& l : lines) {
        xpcLog().error("refusing connections to %{public}s from process %d of user %u (%{public}s): %ld refused since "
                       "the last line about it",
                       name_, l.pid, l.uid, l.why, std::int64_t(l.count));
    }
}

void Listener::noteRefused(pid_t pid, uid_t uid, const char* why) {
    if (auto line = refusals_.note(pid, uid, why, RefusalLog::Clock::now())) writeRefusals({*line});
    armRefusalTimer();
}

void Listener::refusalTimerFired() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(timerFd_, &expirations, sizeof expirations);
    writeRefusals(refusals_.due(RefusalLog::Clock::now()));
    armRefusalTimer();
}

void Listener::armRefusalTimer() {
    if (timerFd_ < 0) return;
    // steady_clock is CLOCK_MONOTONIC; a zero time disarms the timer.
    itimerspec when{};
    if (auto next = refusals_.nextDue()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count();
        when.it_value.tv_sec = ns / 1000000000;
        when.it_value.tv_nsec = ns % 1000000000;
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Listener::acceptAvailable(int listenFd) {
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        try {
            admit(fd);
        } catch (...) {
            reportCaught("taking a connection in", "it is closed");
        }
    }
}

void Listener::admit(int fd) {
    // Closed here unless a connection took it, also when something below fails.
    struct Socket {
        int fd;
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    } socket{fd};
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    if (!peerCredentials(fd, pid, uid) || !peerAllowed(uid)) {
        ::close(std::exchange(socket.fd, -1));
        noteRefused(pid, uid, "not a user this service serves");
        return;
    }
    bool room = false;
    {
        std::lock_guard lock(group_->mutex);
        std::size_t& open = group_->open[uid];
        room = open < kMaxConnectionsPerUser;
        if (room) ++open;
    }
    if (!room) {
        ::close(std::exchange(socket.fd, -1));
        noteRefused(pid, uid, "its user has the most connections open already");
        return;
    }
    // Gives the place back when the connection goes, or at once when making it fails.
    std::shared_ptr<void> slot(nullptr, [group = group_, uid](void*) {
        std::lock_guard lock(group->mutex);
        auto it = group->open.find(uid);
        if (it != group->open.end() && --it->second == 0) group->open.erase(it);
    });
    auto connection = std::make_shared<Connection>(Connection::Tag{}, name_, false, fd, pid, uid);
    socket.fd = -1;  // the connection closes it from here on
    connection->group_ = group_;
    connection->listenerSlot_ = std::move(slot);
    auto self = shared_from_this();
    queue_.async([self, connection] {
        std::shared_ptr<ListenerDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_.lock();
        }
        if (!delegate || !delegate->shouldAcceptNewConnection(*self, connection)) connection->invalidate();
    });
}

}  // namespace xpc
