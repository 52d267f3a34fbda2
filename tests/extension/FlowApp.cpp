// An application for the end-to-end tests that can be stopped and resumed as a whole:
// it connects to the flowspur of the bundle named by its argument, registers, and
// counts the flow messages it receives. It writes "registered" once registered and,
// when flowspur has gone (its link ends), "received N" with every message that came
// before the end, then exits. Lines go to standard error.

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Bundle.h"
#include "IPCConnection.h"
#include "XPC.h"

namespace {

class Counter : public flowspur::AppCommunication {
public:
    void shareFlowUsingMessageString(std::string) override {
        std::lock_guard lock(mutex);
        ++received;
    }
    std::mutex mutex;
    std::size_t received = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: flowspur_test_app EXTENSION_BUNDLE\n");
        return 2;
    }
    auto extension = bundle::Bundle::open(argv[1]);
    if (!extension) return 2;
    auto counter = std::make_shared<Counter>();
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    auto connection = xpc::Connection::withMachServiceName(flowspur::IPCConnection::machServiceName(*extension));
    connection->setExportedInterface(xpc::Interface::withProtocol<flowspur::AppCommunication>());
    connection->setExportedObject<flowspur::AppCommunication>(counter);
    connection->setRemoteObjectInterface(xpc::Interface::withProtocol<flowspur::ProviderCommunication>());
    // Both run on the connection's queue after the calls that came before the end.
    auto end = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    };
    connection->setInterruptionHandler(end);
    connection->setInvalidationHandler(end);
    connection->resume();
    auto provider = connection->remoteObjectProxyWithErrorHandler<flowspur::ProviderCommunication>(
        [](const xpc::Error& e) { std::fprintf(stderr, "register failed: %s\n", e.localizedDescription.c_str()); });
    provider->register_([](bool ok) {
        std::fprintf(stderr, ok ? "registered\n" : "not registered\n");
        std::fflush(stderr);
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended; });
    }
    std::lock_guard lock(counter->mutex);
    std::fprintf(stderr, "received %zu\n", counter->received);
    std::fflush(stderr);
    std::_Exit(0);
}
