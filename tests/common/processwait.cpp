/*
 * Waits on child processes for tests, either spinning a local event loop until a condition holds
 * or blocking until the program ends, both bounded by a timeout.
 */
#include "processwait.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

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
        // Output or exit wakes the loop early; the tick catches conditions no process signal
        // announces. With 120 ms left it fires after 50, with 20 left after 20.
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
    // Also false when the program could not be started; either way the caller gets a
    // default-constructed result without any output.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return r;
    }
    // After a crash exitCode() is not meaningful, so -1 stands in.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
