/*
 * Carries flow messages between the network extension and the app over XPC. In the extension,
 * startListener publishes the mach service named in the Info.plist, and shouldAcceptNewConnection
 * makes each new app connection the current one. shareFlow queues messages; the outgoing queue
 * hands each to send, which encodes it as JSON and posts it to the app. In the app,
 * registerWithExtension connects to the same service and calls register: on the provider. One
 * mutex guards the listener, the current connection and the delegate, and the protocol traits at
 * the end define the two methods on the wire.
 */
#include "IPCConnection.h"

#include <cstdio>
#include <cstdlib>

#include "Dispatch.h"
#include "TextForms.h"

namespace flowspur {

// Prints the message to stderr and aborts the process.
void fatalError(std::string_view message) {
    std::fprintf(stderr, "Fatal error: %.*s\n", int(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::shared_ptr<IPCConnection> IPCConnection::shared() {
    // Never destroyed: XPC queues may call it while the process exits.
    static auto* instance = new std::shared_ptr<IPCConnection>(std::make_shared<IPCConnection>());
    return *instance;
}

// Flow messages pass through outgoing_, a queue bounded by kMaxWaitingFlows. Its first callback
// sends each message, and its second logs a count of dropped messages.
IPCConnection::IPCConnection()
    : log_(std::string(kExtensionBundleIdentifier), "IPCConnection"),
      lines_(log_, dispatch::DispatchQueue::global()),
      outgoing_(
          "flowspur.outgoing", kMaxWaitingFlows, [this](NFESMessage message) { send(std::move(message)); },
          [this](std::uint64_t dropped) {
              log_.error("Dropped %ld flow messages: more than %ld were waiting to be sent to the app",
                         std::int64_t(dropped), std::int64_t(kMaxWaitingFlows));
          }) {}

std::string IPCConnection::machServiceName(const bundle::Bundle& bundle) {
    // The name is read from NetworkExtension, then NEMachServiceName, in the bundle's Info
    // dictionary; if it is missing, the process aborts.
    auto name = bundle.objectForInfoDictionaryKey("NetworkExtension")["NEMachServiceName"].string();
    if (!name) fatalError("Mach service name is missing from the Info.plist");
    return *name;
}

bool IPCConnection::startListener(const bundle::Bundle& bundle) {
    std::string name = machServiceName(bundle);
    log_.info("Starting XPC listener for mach service %{public}s", name);
    auto listener = xpc::Listener::withMachServiceName(name);
    // The listener holds the delegate weakly, so it does not keep this object alive.
    listener->setDelegate(weak_from_this());
    bool listening = listener->resume();
    {
        std::lock_guard lock(mutex_);
        // After the swap, `listener` holds the previous listener, which is released at the end of
        // the function, outside the lock.
        std::swap(listener_, listener);
    }
    // An earlier listener goes here, with no lock held.
    return listening;
}

// Every incoming connection is accepted and replaces the current one. Each handler keeps a strong
// reference to this object.
bool IPCConnection::shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) {
    auto self = shared_from_this();
    connection->setExportedInterface(xpc::Interface::withProtocol<ProviderCommunication>());
    connection->setExportedObject<ProviderCommunication>(self);
    connection->setRemoteObjectInterface(xpc::Interface::withProtocol<AppCommunication>());
    // Both handlers clear whichever connection is current when they run.
    connection->setInvalidationHandler([self] {
        self->setCurrentConnection(nullptr);
        self->lines_.info("App disconnected.");
    });
    connection->setInterruptionHandler([self] { self->setCurrentConnection(nullptr); });
    setCurrentConnection(connection);
    connection->resume();
    return true;
}

// This is the provider side of register:; it only logs and replies true.
void IPCConnection::register_(std::function<void(bool)> reply) {
    lines_.info("App registered");
    reply(true);
}

void IPCConnection::registerWithExtension(const bundle::Bundle& bundle, std::shared_ptr<AppCommunication> delegate,
                                          std::function<void(bool)> completionHandler) {
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
        registered = currentConnection_ != nullptr;
    }
    // An existing connection, made from either side, counts as registered: the handler gets true
    // at once and no new connection is made.
    if (registered) {
        log_.info("Already registered with the provider");
        completionHandler(true);
        return;
    }
    std::string name = machServiceName(bundle);
    auto connection = xpc::Connection::withMachServiceName(name);
    connection->setExportedInterface(xpc::Interface::withProtocol<AppCommunication>());
    if (delegate) connection->setExportedObject<AppCommunication>(delegate);
    connection->setRemoteObjectInterface(xpc::Interface::withProtocol<ProviderCommunication>());
    // The connection becomes current before the call, so send and the handlers can see it;
    // registrationFailed removes it again on failure.
    setCurrentConnection(connection);
    connection->resume();

    auto self = shared_from_this();
    auto provider = connection->remoteObjectProxyWithErrorHandler<ProviderCommunication>(
        [self, completionHandler](const xpc::Error& error) { self->registrationFailed(error, completionHandler); });
    if (!provider) fatalError("Failed to create a remote object proxy for the provider");
    provider->register_(completionHandler);
}

void IPCConnection::registrationFailed(const xpc::Error& error, const std::function<void(bool)>& completionHandler) {
    log_.error("Failed to register with the provider: %{public}s", error.localizedDescription);
    std::shared_ptr<xpc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // The connection is taken out under the lock but invalidated after the lock is released,
        // as setCurrentConnection does.
        connection = std::move(currentConnection_);
        currentConnection_ = nullptr;
    }
    if (connection) connection->invalidate();
    completionHandler(false);
}

void IPCConnection::shareFlow(NFESMessage message) {
    // Returns at once; the message is sent later from the outgoing queue.
    outgoing_.push(std::move(message));
}

// Sends what is still queued first and then writes the counted log lines, so that lines logged
// while sending are included.
void IPCConnection::finishSharing() {
    outgoing_.flush();
    lines_.flush();
}

void IPCConnection::send(NFESMessage message) {
    // The connection is read once under the lock; if it is cleared meanwhile, this message still
    // goes to the copy held here.
    std::shared_ptr<xpc::Connection> connection = currentConnection();
    if (!connection) {
        lines_.info("Cannot share new flow because the app isn't registered");
        return;
    }
    std::string text = es::encodeJSON(message);
    // A message whose JSON is not valid UTF-8 is dropped with an error line.
    if (!es::isValidUTF8(text)) {
        lines_.error("Cannot JSONify the flow structure");
        return;
    }
    auto self = shared_from_this();
    // A failed send clears the current connection, so later messages are dropped until a new
    // connection is made.
    auto app = connection->remoteObjectProxyWithErrorHandler<AppCommunication>([self](const xpc::Error& error) {
        self->lines_.error("Failed to share flow: %{public}s", error.localizedDescription);
        self->setCurrentConnection(nullptr);
    });
    if (!app) fatalError("Failed to create a remote object proxy for the app");
    // No reply is awaited, because this method is declared with none.
    app->shareFlowUsingMessageString(std::move(text));
}

std::shared_ptr<xpc::Listener> IPCConnection::listener() const {
    std::lock_guard lock(mutex_);
    return listener_;
}

std::shared_ptr<xpc::Connection> IPCConnection::currentConnection() const {
    std::lock_guard lock(mutex_);
    return currentConnection_;
}

std::shared_ptr<AppCommunication> IPCConnection::delegate() const {
    std::lock_guard lock(mutex_);
    // delegate_ is a weak reference, so this returns null once the app's delegate is gone.
    return delegate_.lock();
}

void IPCConnection::setCurrentConnection(std::shared_ptr<xpc::Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        std::swap(currentConnection_, connection);
    }
    // The connection replaced may have had its last reference here: it goes with no lock
    // held, since its end waits for its queue, whose handlers take this lock.
}

}  // namespace flowspur

// ---- the two protocols on the wire ---------------------------------------------------

using flowspur::AppCommunication;
using flowspur::ProviderCommunication;

std::vector<xpc::Method> xpc::ProtocolTraits<ProviderCommunication>::methods() {
    // register: takes no arguments and replies with one boolean.
    return {{"register:", {}, std::vector{ValueKind::boolean}}};
}

void xpc::ProtocolTraits<ProviderCommunication>::invoke(ProviderCommunication& object, Invocation& invocation) {
    object.register_([reply = invocation.reply](bool ok) { reply({ok}); });
}

std::shared_ptr<ProviderCommunication> xpc::ProtocolTraits<ProviderCommunication>::makeProxy(ProxySender sender) {
    struct Proxy final : ProviderCommunication {
        explicit Proxy(ProxySender s) : sender(std::move(s)) {}
        void register_(std::function<void(bool)> reply) override {
            sender.call("register:", {}, [reply = std::move(reply)](std::vector<Value> v) {
                // The reply's first value must be a bool; at and std::get throw otherwise.
                reply(std::get<bool>(v.at(0)));
            });
        }
        ProxySender sender;
    };
    return std::make_shared<Proxy>(std::move(sender));
}

std::vector<xpc::Method> xpc::ProtocolTraits<AppCommunication>::methods() {
    // This method takes one string argument and declares no reply.
    return {{"shareFlowUsingMessageString:", {ValueKind::string}, std::nullopt}};
}

void xpc::ProtocolTraits<AppCommunication>::invoke(AppCommunication& object, Invocation& invocation) {
    // The argument is moved out of the invocation, which is left without it.
    object.shareFlowUsingMessageString(std::get<std::string>(std::move(invocation.arguments.at(0))));
}

std::shared_ptr<AppCommunication> xpc::ProtocolTraits<AppCommunication>::makeProxy(ProxySender sender) {
    struct Proxy final : AppCommunication {
        explicit Proxy(ProxySender s) : sender(std::move(s)) {}
        void shareFlowUsingMessageString(std::string message) override {
            sender.call("shareFlowUsingMessageString:", {std::move(message)});
        }
        ProxySender sender;
    };
    return std::make_shared<Proxy>(std::move(sender));
}
