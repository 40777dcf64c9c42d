/*
 * Two kinds of child get bounded waits here. For a QProcess, waitWatching runs nested event loops
 * so its signals still arrive, while runToEnd blocks in waitForFinished. For a bare pid,
 * waitChildExit polls waitpid, and collectChild drains the pipe only after that has reaped the
 * child.
 */
#include "processwait.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

bool waitWatching(QProcess &proc, const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!cond()) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return cond();
        QEventLoop loop;
        QTimer tick;
        tick.setSingleShot(true);
        QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&proc, &QProcess::readyReadStandardError, &loop, &QEventLoop::quit);
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
        QObject::connect(&proc, static_cast<void (QProcess::*)(int, QProcess::ExitStatus)>(&QProcess::finished),
                         &loop, &QEventLoop::quit);
        // With 30 ms left the tick is 30, not 50, so a round does not wait past the deadline.
        tick.start(int(qMin<qint64>(left, 50)));
        loop.exec();
    }
    return true;
}

ProcessResult runToEnd(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                       int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        // Output gathered before the kill is dropped; a program that could not start also ends
        // here.
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

bool waitChildExit(pid_t child, int *status, int timeoutMs)
{
    // Counts sleeps, not clock time: a bound of 25 polls at 0, 10 and 20.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (waitpid(child, status, WNOHANG) == child)
            return true;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
}

ChildReport collectChild(pid_t child, int readFd, int timeoutMs)
{
    ChildReport report;
    report.ended = waitChildExit(child, &report.status, timeoutMs);
    char buf[1024];
    ssize_t n;
    // End of file needs every write end closed, so the caller must close its own copy first.
    while ((n = read(readFd, buf, sizeof buf)) > 0)
        report.said.append(buf, int(n));
    close(readFd);
    return report;
}
