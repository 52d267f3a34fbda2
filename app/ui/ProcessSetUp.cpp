#include "ProcessSetUp.h"

#include <QThreadPool>

#include <malloc.h>

#include <csignal>
#include <latch>
#include <memory>

namespace qm {

void setUpProcess(void (*onPoolThread)()) {
    mallopt(M_ARENA_MAX, 2);
    std::signal(SIGPIPE, SIG_IGN);
    QThreadPool& pool = *QThreadPool::globalInstance();
    pool.setExpiryTimeout(-1);
    // Each task holds its thread until all have started, so that every thread runs one.
    const int threads = pool.maxThreadCount();
    auto started = std::make_shared<std::latch>(threads + 1);
    for (int i = 0; i < threads; ++i)
        pool.start([started, onPoolThread] {
            if (onPoolThread) onPoolThread();
            started->arrive_and_wait();
        });
    started->arrive_and_wait();
}

}  // namespace qm
