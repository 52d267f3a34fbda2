// Quillmark: starts the application, registers the default settings and shows
// the main window. A file named on the command line is opened as the open
// command would open it.

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "AppDelegate.h"
#include "Dispatch.h"
#include "ExitWork.h"
#include "LineOutput.h"
#include "MainQueueHook.h"
#include "MainWindowController.h"
#include "ProcessSetUp.h"
#include "QtSettings.h"
#include "WindowPlacement.h"

namespace {

QtMessageHandler qtDefaultHandler = nullptr;  // Qt's own, for a fatal message

// Qt's messages as Qt writes them, through standard error's writer: a standard error
// that nobody reads never holds up the GUI thread.
void writeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) return qtDefaultHandler(type, context, message);
    oslog::LineOutput::standardError().write((qFormatLogMessage(type, context, message) + u'\n').toStdString());
}

// Qt ends the process when its platform cannot start, with advice about reinstalling;
// the usual cause is that no X server can be reached.
void reportNoDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) return writeQtMessage(type, context, message);
    const char* display = std::getenv("DISPLAY");
    oslog::LineOutput::drainStandardOutputs();  // Qt's messages before this one
    std::fprintf(stderr,
                 "quillmark: no display found (DISPLAY is %s%s%s). Start it inside a desktop session, or "
                 "under a virtual X server (scripts/deps.sh desktop installs one).\n",
                 display ? "\"" : "not set", display ? display : "", display ? "\"" : "");
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Arenas, SIGPIPE and Qt's thread pool, before any thread starts.
    qm::setUpProcess();
    qtDefaultHandler = qInstallMessageHandler(reportNoDisplay);
    QApplication app(argc, argv);
    qInstallMessageHandler(writeQtMessage);
    QCoreApplication::setOrganizationName(QStringLiteral("Quillmark"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillmark"));
    // The main queue of the rest of the program is the GUI thread's event loop.
    const qm::MainQueueHook mainQueue;
    qm::installStandardSettings(std::make_unique<qm::QtSettings>());

    int result = 0;
    bool running = false;
    try {
        qm::AppDelegate delegate;
        app.setQuitOnLastWindowClosed(qm::AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
        delegate.applicationDidFinishLaunching();

        qm::MainWindowController window;
        auto* preferences = new QAction(QObject::tr("Preferences..."), &window);
        preferences->setShortcut(QKeySequence::Preferences);
        QObject::connect(preferences, &QAction::triggered, &delegate, &qm::AppDelegate::showPreferences);
        QMenu* menu = window.applicationMenu();
        menu->insertAction(menu->actions().value(0), preferences);
        menu->insertSeparator(menu->actions().value(1));
        qm::showWithinScreen(&window);

        const QStringList arguments = QCoreApplication::arguments();
        if (arguments.size() > 1) window.openEventFile(std::filesystem::path(arguments[1].toStdString()));
        running = true;
        result = app.exec();
    } catch (...) {
        // What the window needs could not be made (no thread can start, memory ran out):
        // as it was set up, or while it ran (an exception that Qt's event loop let through).
        std::fprintf(stderr, "quillmark: %s: %s\n", running ? "ended" : "cannot start", dispatch::exceptionText().c_str());
        result = 1;
    }
    // The window has stopped its sources and handed its items to be freed without
    // waiting for either, and a save it began goes on: the process ends once they have
    // (a file source before its next block of lines, a save once its file is in place),
    // with a failed status when a save failed that no alert told.
    return qm::waitForWorkAtExit() ? result : 1;
}
