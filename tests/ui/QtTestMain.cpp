// Runs the GoogleTest cases of a user-interface test program inside a
// QApplication on Qt's offscreen platform, or, for a program built with
// QM_WINDOW_MANAGER, on a virtual X server with a window manager.
#include <gtest/gtest.h>

#include <QApplication>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ExitWork.h"
#include "ProcessSetUp.h"

#ifdef QM_WINDOW_MANAGER
#include "WindowManagerDisplay.h"
#endif

#ifdef __SANITIZE_THREAD__
#include <pthread.h>

extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

// Qt's global thread pool (Qt's Gui converts and scales images on it) hands its tasks
// and their buffers between its threads under futex locks that ThreadSanitizer cannot
// see, in functions with no symbols to suppress by name. The set-up starts every pooled
// thread at once and keeps it; each is left out of the race check for the rest of its
// life, from its first instruction (none of our code runs there). The check resumes
// only as the thread ends, in a destructor of a thread key made after Qt's own, so
// after all of Qt's code on that thread (the sanitizer requires it to resume before
// the thread is gone).
pthread_key_t resumeAtExit;

void leaveThreadUnchecked() {
    __tsan_ignore_thread_begin();
    ::pthread_setspecific(resumeAtExit, &resumeAtExit);
}

}  // namespace

#ifdef QM_WINDOW_MANAGER
// On the X11 platform Qt starts a D-Bus connection thread with the first widgets, which
// makes strings and lists and hands them to the GUI thread under Qt's own lock, which the sanitizer cannot see: the allocation inside Qt
// is the access it sees, against Qt comparing or freeing the block on the GUI thread.
// Qt's frames carry no frame pointers, so a report names neither that thread's code nor
// where it began, only Qt's allocation: this program, the only one that starts that
// thread, leaves out the races on blocks that Qt's containers allocate or grow.
// tests/tsan.supp does not, so that a race between two of our threads over a Qt
// container's bytes is reported everywhere else (tests/sanitizers).
extern "C" const char* __tsan_default_suppressions() {
    return "race:QArrayData::allocate\nrace:QArrayData::reallocateUnaligned\n";
}
#endif
#endif

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
#ifdef QM_WINDOW_MANAGER
    // Windows framed by a real window manager; the tests skip, saying why, where none
    // can start. Listing the tests needs no display.
    std::optional<uitest::WindowManagerDisplay> x11;
    if (!listing) x11.emplace();
    if (x11 && x11->failure.empty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        ::setenv("QM_NO_WINDOW_MANAGER", x11 ? x11->failure.c_str() : "listing only", 1);
    }
#elif defined(QM_OFFSCREEN_CONFIG)
    // A program that needs particular screens names the platform's configuration.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" QM_OFFSCREEN_CONFIG);
#else
    qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    // The main window's network half reads the filter configuration and reaches the
    // XPC services of the machine; tests keep to a place of their own.
    const std::filesystem::path network =
        std::filesystem::temp_directory_path() / ("qm-uitest-" + std::to_string(::getpid()));
    ::setenv("QUILLMARK_FILTER_CONFIG", (network / "filter.plist").c_str(), 0);
    ::setenv("QUILLMARK_XPC_DIR", (network / "xpc").c_str(), 0);
    int result;
    {
        QApplication app(argc, argv);
        // The process is set up as the application's (after the application object
        // here, so that the key above is made after Qt's own).
        if (!listing) {
#ifdef __SANITIZE_THREAD__
            if (::pthread_key_create(&resumeAtExit, [](void*) { __tsan_ignore_thread_end(); }) == 0)
                qm::setUpProcess(leaveThreadUnchecked);
#else
            qm::setUpProcess();
#endif
        }
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    // As the application does at its end: the sources' work, the saves and the freeing of
    // the items handed to be freed end before the statics do (and before the leak check
    // looks).
    qm::waitForWorkAtExit();
    std::error_code ec;
    std::filesystem::remove_all(network, ec);
    return result;
}
