// The process set-up that the application's main makes (and QtTestMain makes for
// these tests): every thread of Qt's global pool started and kept, so that painting
// never waits for a thread that cannot start.
#include <QImage>
#include <QPainter>
#include <QThreadPool>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
