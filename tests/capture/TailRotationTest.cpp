// A followed file rotated in every usual way, with the old file ending in every way and
// the reader in every state: the tail source gives the events and eventsDropped of the
// old file and the new one read one by one, logs the rotation and reports no error. The
// old file is what tail wrote of it: tail's streams are copied on their way to the source
// (a factory of processes that tees them), and that copy, tail's notices taken out, is
// the old file and the new one. tail writes every byte of the old file before it says
// it follows a new one, except where it cannot see them: a file truncated while tail has
// not read all of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "CaptureTestSupport.h"
#include "Subprocess.h"

using namespace capturetest;
using subprocess::FileHandle;

namespace {

// What a child wrote to its standard output and error, each stream copied by a thread of
// its own to where the child's stream was to go.
class Recording {
public:
    ~Recording() {
        for (auto& thread : threads_) thread.join();
    }

    // Copies from into a duplicate of to, and into the record of one stream.
    void tee(FileHandle from, int to, bool error) {
        FileHandle target(::fcntl(to, F_DUPFD_CLOEXEC, 0));
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, from = std::move(from), target = std::move(target), error]() mutable {
            copy(from, target, error);
        });
    }

    std::string output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // Waits until done(output, error) holds; false when it never did.
    template <class F>
    bool waitUntil(F&& done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hangGuard, [&] { return done(output_, error_); });
    }
    std::set<pid_t> threadIds() const {
        std::lock_guard lock(mutex_);
        return threadIds_;
    }
    bool failed() const { return failed_; }

private:
    void copy(FileHandle& from, FileHandle& to, bool error) noexcept {
        try {
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            {
                std::lock_guard lock(mutex_);
                threadIds_.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
            }
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                const ssize_t count = ::read(from.get(), buffer.data(), buffer.size());
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) break;
                {
                    std::lock_guard lock(mutex_);
                    (error ? error_ : output_).append(buffer.data(), std::size_t(count));
                }
                changed_.notify_all();
                for (ssize_t written = 0; written < count;) {
                    const ssize_t n = ::write(to.get(), buffer.data() + written, std::size_t(count - written));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "tee");
                    written += n;
                }
            }
        } catch (...) {
            failed_ = true;
        }
        to.reset();  // the source sees the stream end once the child's has
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_, error_;
    std::vector<std::thread> threads_;
    std::set<pid_t> threadIds_;
    std::atomic<bool> failed_ = false;
};

// Makes the system's processes with their standard output and error teed into a
// Recording (one for both when the child has them on one pipe).
class RecordingFactory final : public subprocess::SubprocessDependencyFactory {
public:
    std::unique_ptr<subprocess::Process> makeProcess(const std::vector<std::string>& command,
                                                     const subprocess::Environment& environment) const override {
        auto recording = std::make_shared<Recording>();
        {
            std::lock_guard lock(mutex_);
            last_ = recording;
        }
        return std::make_unique<Teed>(system_.makeProcess(command, environment), std::move(recording));
    }
    FileHandle makeFileHandle(const std::filesystem::path& path) const override { return system_.makeFileHandle(path); }
    subprocess::InputPipe makeInputPipe(subprocess::Bytes data) const override {
        return system_.makeInputPipe(std::move(data));
    }

    std::shared_ptr<Recording> last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    class Teed final : public subprocess::Process {
    public:
        Teed(std::unique_ptr<subprocess::Process> process, std::shared_ptr<Recording> recording)
            : process_(std::move(process)), recording_(std::move(recording)) {}
        pid_t launch(int input, int output, int error) override {
            auto out = subprocess::makePipe();
            std::optional<subprocess::Pipe> err;
            if (error != output) err = subprocess::makePipe();
            const pid_t pid = process_->launch(input, out.write.get(), err ? err->write.get() : out.write.get());
            out.write.reset();
            recording_->tee(std::move(out.read), output, false);
            if (err) {
                err->write.reset();
                recording_->tee(std::move(err->read), error, true);
            }
            return pid;
        }

    private:
        std::unique_ptr<subprocess::Process> process_;
        std::shared_ptr<Recording> recording_;
    };

    subprocess::SubprocessDependencyBuilder system_;
    mutable std::mutex mutex_;
    mutable std::shared_ptr<Recording> last_;
};

// Puts the default factory back when a test ends, even a failed one.
struct RestoreSharedFactory {
    std::shared_ptr<const subprocess::SubprocessDependencyFactory> saved =
        subprocess::SubprocessDependencyBuilder::sharedFactory();
    ~RestoreSharedFactory() { subprocess::SubprocessDependencyBuilder::setSharedFactory(saved); }
};

enum class Rotation { renamedOver, movedAwayAndMadeAgain, truncatedAndRefilled };
enum class OldEnd { lineFeed, wholeMessage, halfLine };
enum class Reader { caughtUp, backlogFull, rightAfterTheLastWrite };

// tail's notices of a rotation of path, each a line of its own.
std::vector<std::string> notices(const std::filesystem::path& path) {
    const std::string named = "/usr/bin/tail: '" + path.string() + "'";
    return {named + " has been replaced;  following new file\n", named + " has appeared;  following new file\n",
            named + " has become inaccessible: No such file or directory\n",
            "/usr/bin/tail: " + path.string() + ": file truncated\n"};
}

// The file's bytes that tail wrote: its output without its notices.
std::string fileBytes(std::string written, const std::filesystem::path& path) {
    for (const auto& notice : notices(path))
        for (std::size_t at; (at = written.find(notice)) != std::string::npos;) written.erase(at, notice.size());
    return written;
}

// Whether the process is stopped by a signal.
bool stopped(pid_t pid) { return childprocs::state(childprocs::folder(pid)) == 'T'; }

bool says(const std::string& output, const std::string& error, const std::string& text) {
    return output.find(text) != std::string::npos || error.find(text) != std::string::npos;
}

// Lines numbered from first, each with its line feed, at least bytes together.
std::string numberedLines(std::int64_t first, std::int64_t count, std::size_t bytes = 0) {
    fixtures::FixtureGenerator generator(17);
    std::string text;
    for (std::int64_t n = first; n < first + count || text.size() < bytes; ++n) {
        auto message = generator.next();
        message.global_seq_num = n;
        text += es::encodeMessage(message) + "\n";
    }
    return text;
}

std::int64_t lineCount(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

void append(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

TEST(TailRotation, EachFileGivesItsEventsWhateverTheRotationTheEndAndTheReader) {
    const std::string smallBody = numberedLines(1, 20);
    const std::string largeBody = numberedLines(1, 0, 2 * subprocess::Subprocess::backlogLimit);
    const std::string newFile = numberedLines(100'001, 3);
    ASSERT_LT(newFile.size(), smallBody.size());  // tail sees a truncation and refill as one
    const Rotation rotations[] = {Rotation::renamedOver, Rotation::movedAwayAndMadeAgain,
                                  Rotation::truncatedAndRefilled};
    const OldEnd ends[] = {OldEnd::lineFeed, OldEnd::wholeMessage, OldEnd::halfLine};
    const Reader readers[] = {Reader::caughtUp, Reader::backlogFull, Reader::rightAfterTheLastWrite};
    const char* const rotationNames[] = {"replaced by a rename over it", "moved away and made again",
                                         "truncated and refilled"};
    const char* const endNames[] = {"its line feed", "a whole message without it", "half a line"};
    const char* const readerNames[] = {"caught up", "backlog full", "rotated right after the last write"};

    for (const Rotation rotation : rotations)
        for (const OldEnd end : ends)
            for (const Reader reader : readers) {
                SCOPED_TRACE(std::string(rotationNames[int(rotation)]) + ", the old file ends in " +
                             endNames[int(end)] + ", reader " + readerNames[int(reader)]);
                const std::string& body = reader == Reader::backlogFull ? largeBody : smallBody;
                const std::string last = numberedLines(lineCount(body) + 1, 1);
                const std::string lastPiece = end == OldEnd::lineFeed       ? last
                                              : end == OldEnd::wholeMessage ? last.substr(0, last.size() - 1)
                                                                            : last.substr(0, last.size() / 2);
                const std::string oldFile = body + lastPiece;

                RestoreSharedFactory restore;
                LogRecorder logs;
                auto factory = std::make_shared<RecordingFactory>();
                subprocess::SubprocessDependencyBuilder::setSharedFactory(factory);
                TempDir dir;
                const auto path = dir / "capture.jsonl";
                std::ofstream(path, std::ios::binary) << (reader == Reader::rightAfterTheLastWrite ? body : oldFile);

                // With a full backlog the first event's handler waits until the rotation.
                std::promise<void> release;
                std::shared_future<void> released = release.get_future().share();
                Collector got;
                auto events = got.events();
                const bool followName = rotation != Rotation::truncatedAndRefilled;
                auto source = std::make_unique<CountedTail>(
                    path,
                    [&, first = true](es::ESMessage&& m) mutable {
                        if (std::exchange(first, false) && reader == Reader::backlogFull) released.wait();
                        events(std::move(m));
                    },
                    got.errors(), Level::info, dispatch::QoS::normal, followName);
                const auto threads = childprocs::ownThreads();
                source->start();
                const auto recording = factory->last();

                if (reader == Reader::backlogFull) {
                    // The source's reader waits for the handlers and tail waits on its full pipe.
                    ASSERT_TRUE(recording->waitUntil([](const auto& output, const auto&) { return !output.empty(); }));
                    pid_t readerThread = 0;
                    for (pid_t id : childprocs::ownThreads())
                        if (!threads.contains(id) && !recording->threadIds().contains(id)) readerThread = id;
                    ASSERT_NE(readerThread, 0);
                    ASSERT_TRUE(pollUntil([&] {
                        return childprocs::waitsOnLock(childprocs::threadFolder(readerThread)) &&
                               childprocs::waitsWriting(source->child(), 1);
                    }));
                } else {
                    // The source has taken every line written so far.
                    const std::string written = reader == Reader::caughtUp ? oldFile : body;
                    const std::int64_t pieces = lineCount(written) + (written.back() == '\n' ? 0 : 1);
                    ASSERT_TRUE(pollUntil([&] { return source->eventsSeen() >= pieces; }));
                }
                // Right after the last write: tail, followed by name, sees the write and the
                // rotation at once (it is stopped meanwhile); followed by descriptor, it is
                // truncated at once (tail may then never see the last write).
                const bool tailStopped = reader == Reader::rightAfterTheLastWrite && followName;
                struct Continue {  // tail goes on, also after a failed assertion
                    pid_t pid;
                    ~Continue() {
                        if (pid) ::kill(pid, SIGCONT);
                    }
                } resume{tailStopped ? source->pid() : 0};
                if (tailStopped) {
                    ::kill(source->pid(), SIGSTOP);
                    ASSERT_TRUE(pollUntil([&] { return stopped(source->pid()); }));
                }
                if (reader == Reader::rightAfterTheLastWrite) append(path, lastPiece);

                const auto waitForNotice = [&](const std::string& text) {
                    if (reader == Reader::backlogFull || tailStopped) return;  // tail tells it later
                    ASSERT_TRUE(recording->waitUntil([&](const auto& output, const auto& error) {
                        return says(output, error, text);
                    }));
                };
                switch (rotation) {
                    case Rotation::renamedOver: {
                        const auto replacement = dir.write("capture.jsonl.new", newFile);
                        ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
                        break;
                    }
                    case Rotation::movedAwayAndMadeAgain:
                        ASSERT_EQ(std::rename(path.c_str(), (dir / "capture.jsonl.1").c_str()), 0);
                        waitForNotice(notices(path)[2]);
                        std::ofstream(path, std::ios::binary) << newFile;
                        break;
                    case Rotation::truncatedAndRefilled:
                        std::ofstream(path, std::ios::trunc | std::ios::binary).close();
                        waitForNotice(notices(path)[3]);
                        append(path, newFile);
                        break;
                }
                if (tailStopped) ::kill(std::exchange(resume.pid, 0), SIGCONT);
                if (reader == Reader::backlogFull) release.set_value();
                // tail has written the new file, and the source takes everything it wrote
                // before stop returns.
                ASSERT_TRUE(recording->waitUntil(
                    [&](const auto& output, const auto&) { return fileBytes(output, path).ends_with(newFile); }));
                source->stop();
                ASSERT_FALSE(recording->failed());

                const std::string written = fileBytes(recording->output(), path);
                const std::string oldWritten = written.substr(0, written.size() - newFile.size());
                if (rotation == Rotation::truncatedAndRefilled && reader != Reader::caughtUp)
                    EXPECT_TRUE(oldFile.starts_with(oldWritten));  // tail may not see the end
                else
                    EXPECT_EQ(oldWritten.size(), oldFile.size()) << "tail wrote every byte of the old file";
                const Outcome oldOutcome = oldWritten.empty() ? Outcome{} : fileOutcome(oldWritten);
                const Outcome newOutcome = fileOutcome(newFile);
                ASSERT_TRUE(oldOutcome.errors.empty());
                std::vector<std::string> expected = oldOutcome.events;
                expected.insert(expected.end(), newOutcome.events.begin(), newOutcome.events.end());

                const Outcome outcome = outcomeOf(got, *source);
                EXPECT_EQ(outcome.events.size(), expected.size());
                EXPECT_TRUE(outcome.events == expected);
                EXPECT_EQ(outcome.dropped, oldOutcome.dropped + newOutcome.dropped);
                EXPECT_EQ(outcome.errors, std::vector<es::ESLogger::Error>{});
                // Each rotation is logged, not reported.
                EXPECT_EQ(logs.count("Following the new file"), 1u);
                for (const auto& entry : logs.entries())
                    if (entry.message == "Following the new file" || entry.message == "The followed file is gone") {
                        EXPECT_EQ(entry.level, Level::info);
                        EXPECT_NE(entry.metadata.at("notice").find(path.string()), std::string::npos);
                    }
            }
}

}  // namespace
