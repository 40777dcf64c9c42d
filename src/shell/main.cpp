// Start-up and shutdown of the shell. The order of the steps matters: each
// one relies on what the steps before it set up.

#include "agents.h"
#include "blockingcall.h"
#include "crashhandler.h"
#include "emailui.h"
#include "exitrecord.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "heartbeat.h"
#include "logcontrol.h"
#include "mailservice.h"
#include "messagehandler.h"
#include "sailfishapp.h"
#include "signalstack.h"
#include "stalltrace.h"
#include "startuptimeline.h"
#include "stderrwrite.h"
#include "sweeplist.h"
#include "synclog.h"
#include "termination.h"
#include "watchdog.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQuickView>
#include <QScopedPointer>
#include <QStandardPaths>
#include <QTranslator>

#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>

// Exported (src/shell/exported-symbols.list at link time): the phone's
// application launcher dlopens the executable and calls main. Q_DECL_EXPORT
// keeps it exportable where compile flags hide symbols by default.
Q_DECL_EXPORT int main(int argc, char *argv[])
{
    startup::mark("main");
    qInstallMessageHandler(messageHandler);
    startup::mark("message-handler");
    // Until the termination handler is in place a termination request would
    // end the process by its default action; keep it pending until then.
    // Threads started meanwhile inherit the mask and leave such signals to
    // the main thread.
    guard::holdTerminationSignals();
    // Before the process is non-dumpable: from then on the main thread's
    // syscall file, which the stall records read, is root's alone.
    guard::prepareBlockingCall();
    // No core files, and no other process of the user may attach to or read
    // the memory of a process that holds decrypted mail.
    prctl(PR_SET_DUMPABLE, 0);
    // A stack overflow leaves the crash handler no stack of the thread's
    // own. Before the application object, so every thread Qt starts from
    // here on gets one as it starts.
    guard::installSignalStacks();
    startup::mark("signal-stacks");

    QScopedPointer<QGuiApplication> app(SailfishApp::application(argc, argv));
    startup::mark("application");
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    startup::mark("names");

    guard::debugLogging.store(loadDebugLoggingSetting());
    startup::mark("debug-log-setting");

    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData);
    guard::rawLogFd = ::open(QString(appData + QStringLiteral("/debug.log")).toLocal8Bit().constData(),
                             // Read too: a record cut short by a full disk is
                             // read back before it is taken off again.
                             O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    startup::mark("raw-log");

    guard::prepareStderr();
    guard::installCrashHandler();
    // On the main thread, before the watchdog that asks it.
    guard::prepareStallTrace();
    guard::setUpTermination(app.data());
    guard::releaseTerminationSignals();
    std::atexit(guard::exitRecord);
    startup::mark("handlers");

    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (downloads.isEmpty())
        downloads = QDir::homePath() + QStringLiteral("/Downloads");
    guard::fillSweepList(appData, downloads);
    startup::mark("sweep-list");

    guard::startHeartbeat(app.data());
    startup::mark("heartbeat");
    guard::startStallWatchdog();
    startup::mark("watchdog");

    QObject::connect(app.data(), &QGuiApplication::lastWindowClosed, app.data(),
                     [] { qWarning("%s", guard::text::kWindowClosed); });
    QObject::connect(app.data(), &QCoreApplication::aboutToQuit, app.data(),
                     [] { qWarning("%s", guard::text::kQuitting); });

    // A null suffix, not "": only then does Qt try its default ".qm".
    auto *translator = new QTranslator(app.data());
    if (translator->load(QLocale::system(), QStringLiteral("harbour-dovrik"), QStringLiteral("-"),
                         SailfishApp::pathTo(QStringLiteral("translations")).toLocalFile(), QString()))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
    startup::mark("translator");

    QScopedPointer<QQuickView> view(SailfishApp::createView());
    startup::mark("view");
    view->rootContext()->setContextProperty(QStringLiteral("DebugLog"), new LogControl(view.data()));
    startup::mark("context-DebugLog");
    view->rootContext()->setContextProperty(QStringLiteral("MailService"), new MailService(view.data()));
    startup::mark("context-MailService");
    auto *emailUi = new EmailUi(view.data(), view.data());
    view->rootContext()->setContextProperty(QStringLiteral("EmailUi"), emailUi);
    startup::mark("context-EmailUi");

    // Plaintext left by a crash or a power cut goes before the user
    // interface can write new files.
    guard::waitForStartupSweep();
    startup::mark("startup-sweep");
    view->setSource(SailfishApp::pathTo(QStringLiteral("qml/harbour-dovrik.qml")));
    startup::mark("set-source");
    emailUi->claimService();
    startup::mark("claim");
    startup::markFirstFrame(view.data());
    view->showFullScreen();
    startup::mark("show");

    const int rc = app->exec();

    // A signal may have set the time already: the grace counts from it.
    int64_t expected = 0;
    guard::terminationTime.compare_exchange_strong(expected, guard::monotonicMs());
    // The watchdog sleeps until its next deadline: it must learn of the
    // termination now, for its sweep and the grace.
    guard::wakeWatchdog();
    guard::clearAgents();
    qWarning(guard::text::kEventLoopLeft, rc);

    view.reset();
    // Decrypted files must be gone before the process is, including those
    // the user interface wrote while it was torn down.
    guard::waitForExitSweep();
    // Sync issues recorded during shutdown are still on their way to disk.
    flushSyncIssues(1000);
    app.reset();
    return rc;
}
