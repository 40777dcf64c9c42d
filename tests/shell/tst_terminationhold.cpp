// Holding termination requests until the handler is in place, in child
// processes: a request that reaches a thread which ran before the hold (as
// under the phone's booster) waits on the holding thread, and without a
// handler of the shell's the signal gets back the action it had.

#include "termination.h"

#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void exitWith42(int)
{
    _exit(42);
}

void exitWith7(int)
{
    _exit(7);
}

// Whether sig is pending for the calling thread itself, not for the
// process as a whole (sigpending would tell both at once): the kernel lists
// the two apart in /proc/thread-self/status.
bool pendingForThisThread(int sig)
{
    FILE *status = fopen("/proc/thread-self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    unsigned long long mask = 0;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "SigPnd:", 7) == 0)
            mask = strtoull(line + 7, nullptr, 16);
    }
    fclose(status);
    return (mask >> (sig - 1)) & 1;
}

// Waits, bounded, until sig is pending for the calling thread; without
// other threads, also when it is pending for the process (which only this
// thread can take then).
bool pendingHere(int sig, bool otherThreads)
{
    for (int i = 0; i < 1000; ++i) {
        sigset_t pending;
        if (otherThreads ? pendingForThisThread(sig) : sigpending(&pending) == 0 && sigismember(&pending, sig) == 1)
            return true;
        usleep(5000);
    }
    return false;
}

// "exit N", "signal N", or "hung" when it had to be killed.
QByteArray fateOf(pid_t child)
{
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            if (WIFEXITED(status))
                return "exit " + QByteArray::number(WEXITSTATUS(status));
            return "signal " + QByteArray::number(WTERMSIG(status));
        }
        usleep(5000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return "hung";
}

} // namespace

class TestTerminationHold : public QObject
{
    Q_OBJECT

private slots:
    void requestWhileHeld_data()
    {
        QTest::addColumn<bool>("earlyThread");  // a thread runs before the hold
        QTest::addColumn<bool>("actionBefore"); // a handler of someone else's before the hold
        QTest::addColumn<bool>("handlerAfter"); // the shell's handler installed while held
        QTest::addColumn<QByteArray>("fate");

        QTest::newRow("early thread, handler in place by the release") << true << false << true << QByteArray("exit 42");
        QTest::newRow("only the holding thread") << false << false << true << QByteArray("exit 42");
        QTest::newRow("early thread, no handler: default action")
                << true << false << false << QByteArray("signal " + QByteArray::number(SIGTERM));
        QTest::newRow("no handler: the action from before the hold") << true << true << false << QByteArray("exit 7");
    }

    void requestWhileHeld()
    {
        QFETCH(bool, earlyThread);
        QFETCH(bool, actionBefore);
        QFETCH(bool, handlerAfter);
        QFETCH(QByteArray, fate);

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Qt Test's own fatal-signal handler is not part of the case.
            signal(SIGTERM, actionBefore ? exitWith7 : SIG_DFL);
            std::atomic<bool> running{false};
            if (earlyThread) {
                std::thread([&running] {
                    running = true;
                    for (;;)
                        pause();
                }).detach();
                while (!running)
                    usleep(1000);
            }
            guard::holdTerminationSignals();
            // To the process, as from outside: the kernel picks a thread
            // that does not block it, if there is one.
            kill(getpid(), SIGTERM);
            if (!pendingHere(SIGTERM, earlyThread))
                _exit(3);
            if (handlerAfter)
                signal(SIGTERM, exitWith42);
            guard::releaseTerminationSignals();
            // The request must have been delivered on the release.
            _exit(4);
        }
        QCOMPARE(fateOf(child), fate);
    }
};

QTEST_GUILESS_MAIN(TestTerminationHold)
#include "tst_terminationhold.moc"
