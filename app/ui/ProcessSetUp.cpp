#include "ProcessSetUp.h"

#include <QString>
#include <QThreadPool>

#include <malloc.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>

namespace qm {

namespace {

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
    mallopt(M_ARENA_MAX, 2);
    std::signal(SIGPIPE, SIG_IGN);
    startEveryThread(*QThreadPool::globalInstance(), onPoolThread);
}

}  // namespace qm
