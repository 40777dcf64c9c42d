#include "sailfishapp.h"
#include "sailfishapp-booster.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>

#include <signal.h>
#include <unistd.h>

namespace {

// Set by the booster before the application's main runs, read on the main
// thread only.
QGuiApplication *s_preparedApplication = nullptr;
QQuickView *s_preparedView = nullptr;
QString s_applicationPath;

QQuickView *newView()
{
    auto *view = new QQuickView;
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    QObject::connect(view->engine(), &QQmlEngine::quit,
                     QCoreApplication::instance(), &QCoreApplication::quit);
#if QT_VERSION >= QT_VERSION_CHECK(5, 8, 0)
    QObject::connect(view->engine(), &QQmlEngine::exit,
                     QCoreApplication::instance(), &QCoreApplication::exit);
#endif
    return view;
}

// Test hook (DOVRIK_LOOKALIKE_SIGNAL_IN_APPLICATION=<signal number>): a
// request from outside that arrives while the application starts, before it
// can have a handler of its own. Sent to the process; then waits, bounded,
// until it is pending for the calling thread, unless it ends the process
// first.
void signalProcessInApplication()
{
    const int sig = qEnvironmentVariableIntValue("DOVRIK_LOOKALIKE_SIGNAL_IN_APPLICATION");
    if (sig <= 0 || ::kill(::getpid(), sig) != 0)
        return;
    for (int i = 0; i < 500; ++i) {
        sigset_t pending;
        if (::sigpending(&pending) == 0 && ::sigismember(&pending, sig) == 1)
            return;
        ::usleep(10000);
    }
}

} // namespace

namespace SailfishApp {

QGuiApplication *application(int &argc, char **argv)
{
    signalProcessInApplication();
    if (s_preparedApplication != nullptr)
        return s_preparedApplication;
    return new QGuiApplication(argc, argv);
}

QQuickView *createView()
{
    if (QQuickView *view = s_preparedView) {
        s_preparedView = nullptr;
        return view;
    }
    return newView();
}

QUrl pathTo(const QString &path)
{
    // Not QCoreApplication::applicationFilePath() under a booster: that
    // names the launcher.
    const QFileInfo executable(s_applicationPath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                           : s_applicationPath);
    const QString base = executable.absolutePath() + QStringLiteral("/../share/") + executable.fileName()
            + QLatin1Char('/');
    return QUrl::fromLocalFile(QDir::cleanPath(base + path));
}

} // namespace SailfishApp

namespace SailfishAppBooster {

void prepare(int &argc, char **argv)
{
    s_preparedApplication = new QGuiApplication(argc, argv);
    s_preparedView = newView();
}

void setApplicationPath(const QString &executable)
{
    s_applicationPath = executable;
}

} // namespace SailfishAppBooster
