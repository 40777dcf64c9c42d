#pragma once

// Bounded waits on child processes, for the rigs and tests that start them.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

// Waits until cond() holds, at most timeoutMs; re-checks whenever proc
// writes or ends, and at least every 50 ms. Returns cond() at the end.
bool waitWatching(QProcess &proc, const std::function<bool()> &cond, int timeoutMs);

struct ProcessResult
{
    int exitCode = -1; // -1: killed at the deadline, or died by a signal
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end, killed after timeoutMs.
ProcessResult runToEnd(const QString &program, const QStringList &args,
                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                       int timeoutMs = 30000);

// Waits for a forked child to end, at most timeoutMs, and reaps it; one that
// outlives the bound is killed with SIGKILL and reaped too. Returns whether
// it ended in time; *status is waitpid's status either way.
bool waitChildExit(pid_t child, int *status, int timeoutMs);

struct ChildReport
{
    bool ended = false; // by itself, within the bound
    int status = 0;     // waitpid's
    QByteArray said;    // all it wrote to the pipe
};

// waitChildExit, then reads to its end the pipe the child reported on
// (readFd, closed here).
ChildReport collectChild(pid_t child, int readFd, int timeoutMs);
