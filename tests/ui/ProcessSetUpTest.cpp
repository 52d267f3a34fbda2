// The process set-up that the application's main makes (and QtTestMain makes for
// these tests): every thread of Qt's global pool started and kept, so that painting
// never waits for a thread that cannot start; a pool thread that cannot be made ends
// the process with its reason.
#include <QImage>
#include <QPainter>
#include <QThreadPool>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ProcessSetUp.h"
#include "UiTestSupport.h"

namespace {

// The threads of this process that Qt named as pooled.
int pooledThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name == "Thread (pooled)";
    }
    return count;
}

TEST(ProcessSetUp, EveryPoolThreadIsStartedAndKept) {
    QThreadPool& pool = *QThreadPool::globalInstance();
    EXPECT_EQ(pool.expiryTimeout(), -1);
    EXPECT_EQ(pooledThreads(), pool.maxThreadCount());
    // A fill large enough for Qt to split over the pool starts no thread.
    QImage image(2048, 2048, QImage::Format_ARGB32_Premultiplied);
    QPainter(&image).fillRect(image.rect(), Qt::red);
    const QImage scaled = image.scaled(1500, 1500, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_EQ(scaled.pixelColor(700, 700), QColor(Qt::red));
    EXPECT_EQ(pooledThreads(), pool.maxThreadCount());
}

// Qt makes none of a pool's threads: the start ends the process at once, with the
// reason, instead of waiting for tasks that never run.
TEST(ProcessSetUp, APoolWhoseThreadsCannotBeMadeEndsTheProcessWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void(QThreadPool&)> prevent;
        const char* reason;
    };
    const Case cases[] = {
        {"Qt refuses the stack size", [](QThreadPool& pool) { pool.setStackSize(1); }, "Thread stack size error"},
        // As in a container or service with few tasks: this user may have only one.
        // Root ignores the limit, so the child becomes another user first.
        {"the limit of processes is reached",
         [](QThreadPool&) {
             if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
             const rlimit one{1, 1};
             if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(3);
         },
         "Thread creation error \\(Resource temporarily unavailable\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                QThreadPool pool;
                pool.setMaxThreadCount(4);
                c.prevent(pool);
                qm::startEveryThread(pool);
            },
            testing::ExitedWithCode(1), std::string("cannot start: 4 of the 4 drawing threads could not be made: ") + c.reason);
    }
}

}  // namespace
