#include "ProcessSetUp.h"

#include <QString>
#include <QThreadPool>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>

namespace qm {

namespace {

// What an arena of the C library reserves of the address space for each of its heaps.
constexpr rlim_t arenaHeapReserve = rlim_t(64) << 20;

// The arenas' reservations within a sixteenth of the limit; two arenas at least, since
// a load under a limit of 800 MB to 1.2 GB keeps as many events with two as with one
// and decodes faster; at most the C library's own default, eight per core.
void capArenasUnderAddressLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const rlim_t most = rlim_t(8) * std::max(1u, std::thread::hardware_concurrency());
    mallopt(M_ARENA_MAX, int(std::clamp(limit.rlim_cur / (16 * arenaHeapReserve), rlim_t(2), most)));
}

// The threads that QThread::start could not make while this thread started a pool's:
// Qt reports such a failure only as a message ("QThread::start: Thread creation error
// (reason)").
struct StartFailures {
    int count = 0;
    QString reason;  // the last one's message, without its "QThread::start: "
};
thread_local StartFailures* startFailures = nullptr;
QtMessageHandler otherMessages = nullptr;

void noteStartFailure(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const QString prefix = QStringLiteral("QThread::start: ");
    if (startFailures && message.startsWith(prefix)) {
        ++startFailures->count;
        startFailures->reason = message.sliced(prefix.size());
        return;
    }
    otherMessages(type, context, message);
}

}  // namespace

void startEveryThread(QThreadPool& pool, void (*onPoolThread)()) {
    pool.setExpiryTimeout(-1);
    // Each task holds its thread until all have started, so that every thread runs one;
    // a thread that could not be made is counted down here, since its task never runs.
    const int threads = pool.maxThreadCount();
    auto started = std::make_shared<std::latch>(threads + 1);
    StartFailures failures;
    startFailures = &failures;
    otherMessages = qInstallMessageHandler(noteStartFailure);
    for (int i = 0; i < threads; ++i) {
        const int failedBefore = failures.count;
        pool.start([started, onPoolThread] {
            if (onPoolThread) onPoolThread();
            started->arrive_and_wait();
        });
        if (failures.count != failedBefore) started->count_down();
    }
    qInstallMessageHandler(otherMessages);
    startFailures = nullptr;
    started->arrive_and_wait();
    if (failures.count == 0) return;
    std::fprintf(stderr, "%s: cannot start: %d of the %d drawing threads could not be made: %s\n",
                 program_invocation_short_name, failures.count, threads, failures.reason.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
}

void setUpProcess(void (*onPoolThread)()) {
    capArenasUnderAddressLimit();
    std::signal(SIGPIPE, SIG_IGN);
    startEveryThread(*QThreadPool::globalInstance(), onPoolThread);
}

}  // namespace qm
