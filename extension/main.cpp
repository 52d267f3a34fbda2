// Flowspur: the network-flow system extension. It listens for the application on the
// Mach service that its bundle names and hosts the content filter; from then on
// everything happens in callbacks.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "Dispatch.h"
#include "FilterDataProvider.h"
#include "FilterHost.h"
#include "FilterManager.h"
#include "IPCConnection.h"
#include "LineOutput.h"
#include "XPC.h"

int main(int argc, char** argv) {
    // Every thread allocates from one arena: malloc_trim, with which the XPC layer gives
    // back what a connection cut off held, releases the free top of the main arena alone,
    // and a flood's blocks freed at the top of another arena would stay resident.
    ::mallopt(M_ARENA_MAX, 1);
    netext::NEProvider::blockStopSignals();
    // Only the process that listens on the service runs the filter: a second one
    // leaves the table of the first alone.
    if (!flowspur::IPCConnection::shared()->startListener()) {
        oslog::LineOutput::drainStandardOutputs();  // the log's lines first, as exit would
        std::fprintf(stderr, "flowspur: cannot listen on its service (is another flowspur running?); exiting\n");
        std::fflush(stderr);
        ::_exit(1);
    }
    // The process ends with _exit on a stop signal, once the filter has stopped; first
    // the flow messages still waiting go to the application, and the XPC layer writes
    // what it still holds (the messages, the refusals of the last minute), for a second
    // at most. Messages the application has not taken by then go with the process: they
    // are counted.
    auto finish = [] {
        auto ipc = flowspur::IPCConnection::shared();
        ipc->finishSharing();
        xpc::finish();
        auto connection = ipc->currentConnection();
        if (std::size_t n = connection ? connection->unwrittenCalls() : 0) {
            ipc->log().error("Dropped %ld flow messages: the app had not read them when Flowspur ended",
                             std::int64_t(n));
        }
    };
    netext::NEProvider::startSystemExtensionMode([] { return std::make_shared<flowspur::FilterDataProvider>(); },
                                                 netext::filterConfigurationPath(argc, argv), finish);
    // The main thread parks here, running main-queue work, for good.
    for (;;) dispatch::runMainQueueUntil([] { return false; }, std::chrono::hours(24));
}
