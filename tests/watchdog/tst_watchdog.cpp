// The stall watchdog and the plaintext sweeps of the real executable, run
// through the rig.

#include "agentprocess.h"
#include "guardlog.h"
#include "faultinjection.h"
#include "shellrun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>

class TestWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void stallReportedOnceThenRecovery()
    {
        ShellRun shell(QStringLiteral("stall.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("10000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit(40000));
        QCOMPARE(shell.exitCode(), 0);

        const QString log = QString::fromUtf8(shell.debugLog());
        QCOMPARE(guardlog::count(guardlog::stallRecord(), log), 1);
        QCOMPARE(guardlog::count(guardlog::recoveryRecord(), log), 1);
        const QRegularExpressionMatch stall = guardlog::stallRecord().match(log);
        // Reported as soon as the heartbeat is past 6 s, not when it ends.
        QCOMPARE(stall.captured(1), QStringLiteral("6"));
        // The kernel's name for where the main thread sleeps.
        const QString wchan = stall.captured(2);
        QVERIFY2(!wchan.isEmpty() && wchan != QStringLiteral("?"), qPrintable(log));

        const int blocking = log.indexOf(QStringLiteral("fixture: blocking"));
        const int unblocked = log.indexOf(QStringLiteral("fixture: unblocked"));
        const int recovery = guardlog::recoveryRecord().match(log).capturedStart();
        QVERIFY2(blocking >= 0 && blocking < stall.capturedStart() && stall.capturedStart() < unblocked
                         && unblocked < recovery,
                 qPrintable(log));

        // The same records on standard error.
        const QString err = QString::fromUtf8(shell.stderrText());
        QCOMPARE(guardlog::count(guardlog::stallRecord(), err), 1);
        QCOMPARE(guardlog::count(guardlog::recoveryRecord(), err), 1);
    }

    void stallSilentWithLoggingOff()
    {
        ShellRun shell(QStringLiteral("stall.qml"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("7000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit(40000));
        QCOMPARE(shell.exitCode(), 0);
        QVERIFY(shell.stderrText().contains("fixture: settled"));
        QCOMPARE(shell.debugLog(), QByteArray());
        QVERIFY2(!shell.stderrText().contains("[STALL]"), shell.stderrText().constData());
        // Nor is the main thread asked for its call stack.
        QVERIFY2(!shell.stderrText().contains("  #00 "), shell.stderrText().constData());
    }

    // Standard error is a pipe nobody reads any more. With debug logging on
    // the main thread blocks on its first line there, a stall; the
    // watchdog's stall record cannot go to standard error either, and the
    // watchdog must still force the exit when a termination is not handled.
    void forcedExitDuringStallWithStderrStalled()
    {
        ShellRun shell(QStringLiteral("stall.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("30000"));
        QVERIFY(shell.stallStderr());
        QVERIFY(shell.start());
        QVERIFY(shell.waitFor([&] { return guardlog::stallRecord().match(QString::fromUtf8(shell.debugLog())).hasMatch(); },
                              20000));

        QElapsedTimer sinceSignal;
        sinceSignal.start();
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit(8000));
        const qint64 elapsed = sinceSignal.elapsed();
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 143);
        QVERIFY2(elapsed >= 3000 && elapsed <= 5000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        const QString log = QString::fromUtf8(shell.debugLog());
        const int stall = guardlog::stallRecord().match(log).capturedStart();
        const QRegularExpressionMatch forced = guardlog::forcedExitRecord().match(log);
        QVERIFY2(forced.hasMatch() && stall < forced.capturedStart(), qPrintable(log));
        QCOMPARE(shell.stalledStderr(), QByteArray());
    }

    // After the event loop has returned the agents are no longer the
    // shell's: a forced exit in a hung teardown sweeps but signals nobody.
    void forcedExitInTeardownSignalsNobody()
    {
        AgentProcess agent;
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), QString::number(agent.pid()));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("quit-slow-teardown"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: blocking in teardown"));
        QVERIFY(shell.waitForExit(8000));
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 143);

        const QString log = QString::fromUtf8(shell.debugLog());
        const int loopLeft = log.indexOf(QStringLiteral("[dovrik] event loop left, rc 0"));
        const QRegularExpressionMatch forced = guardlog::forcedExitRecord().match(log);
        QVERIFY2(loopLeft >= 0 && forced.hasMatch() && loopLeft < forced.capturedStart(), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("[EXIT] process exit")));
        // Written in teardown, after the exit sweep: the forced exit's own
        // sweep removed it.
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/teardown.txt")));
        QCOMPARE(agent.endedBy(), SIGKILL);
    }

    // Leftovers of an earlier run are gone before the user interface loads,
    // and what it writes just before quitting is gone when the process is.
    void startUpAndExitSweeps()
    {
        ShellRun shell(QStringLiteral("sweep.qml"));
        shell.writeFile(shell.appData() + QStringLiteral("/decrypted/leftover.txt"), "plaintext");
        // A busy disk makes the sweep take about 2 s, by waiting rather than
        // by work, so that a loaded machine does not push it past the time
        // start-up waits for it: the user interface must still not load
        // before it is done.
        for (int i = 0; i < 40; ++i)
            shell.writeFile(shell.appData() + QStringLiteral("/decrypted/old-%1.eml").arg(i), "plaintext");
        injectFaults(shell, QStringLiteral("unlink:slow=50:path=old-"));
        shell.writeFile(shell.appData() + QStringLiteral("/smime/gen-9/leftover.txt"), "plaintext");
        shell.writeFile(shell.home() + QStringLiteral("/Downloads/dovrik/leftover.txt"), "plaintext");
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QCOMPARE(shell.exitCode(), 0);
        QVERIFY2(shell.stderrText().contains("faultinject: unlink slow"), shell.stderrText().constData());
        QVERIFY2(shell.stderrText().contains("fixture: leftovers gone"), shell.stderrText().constData());
        const QRegularExpression noneLeft(QStringLiteral("fixture: decrypted entries 0\\b"));
        QVERIFY2(QString::fromUtf8(shell.stderrText()).contains(noneLeft), shell.stderrText().constData());
        QVERIFY(shell.stderrText().contains("fixture: quitting"));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/late.txt")));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/smime/sign-4")));
        QVERIFY(QFileInfo(shell.appData() + QStringLiteral("/decrypted")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)
#include "tst_watchdog.moc"
