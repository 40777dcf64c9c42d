// Termination and crash signals of the real executable, run through the rig.
// Every shell and every agent is a child process of this test.

#include "agentprocess.h"
#include "guardlog.h"
#include "shellrun.h"
#include "signalframeprobe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using Agents = std::vector<std::unique_ptr<AgentProcess>>;

Agents startAgents(int n)
{
    Agents agents;
    for (int i = 0; i < n; ++i)
        agents.push_back(std::make_unique<AgentProcess>());
    return agents;
}

// "a2" becomes the pid of agent 2, "a2x" that pid with an "x" after it (not
// a number); anything else stays as it is.
QString publishedPids(const QStringList &spec, const Agents &agents)
{
    QStringList out;
    for (QString token : spec) {
        if (token.startsWith(QLatin1Char('a'))) {
            const bool spoilt = token.endsWith(QLatin1Char('x'));
            const int index = token.mid(1, spoilt ? token.size() - 2 : -1).toInt();
            token = QString::number(agents.at(size_t(index))->pid()) + (spoilt ? QStringLiteral("x") : QString());
        }
        out << token;
    }
    return out.join(QLatin1Char(','));
}

// 'T' for an agent that got SIGTERM from the shell, '-' for one nobody
// signalled.
QByteArray fates(Agents &agents)
{
    QByteArray out;
    for (auto &agent : agents) {
        const int sig = agent->endedBy();
        out += sig == SIGTERM ? 'T' : sig == SIGKILL ? '-' : '?';
    }
    return out;
}

} // namespace

class TestSignals : public QObject
{
    Q_OBJECT

private slots:
    void sigtermToIdleShell()
    {
        Agents agents = startAgents(1);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), publishedPids({"a0"}, agents));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: running"));
        shell.writeFile(shell.appData() + QStringLiteral("/decrypted/mail.eml"), "plaintext");
        shell.writeFile(shell.appData() + QStringLiteral("/smime/gen-1/part.bin"), "plaintext");

        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);

        const QString log = QString::fromUtf8(shell.debugLog());
        const QRegularExpression order(
                QRegularExpression::escape(guardlog::terminationLine())
                + QStringLiteral("(?:.*\n)*?") + guardlog::stamp() + QStringLiteral(" \\[W\\] \\[dovrik\\] quitting\n")
                + QStringLiteral("(?:.*\n)*?") + guardlog::stamp()
                + QStringLiteral(" \\[W\\] \\[dovrik\\] event loop left, rc 0\n") + guardlog::stamp()
                + QStringLiteral(" === \\[EXIT\\] process exit ===\n$"));
        QVERIFY2(order.match(log).hasMatch(), qPrintable(log));
        QCOMPARE(log.count(guardlog::terminationLine()), 1);
        QVERIFY(!guardlog::forcedExitRecord().match(log).hasMatch());
        // The exit sweep is done before the process is gone.
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/mail.eml")));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/smime/gen-1")));
        // An orderly end leaves the agents to the user-interface side.
        QCOMPARE(fates(agents), QByteArray("-"));
    }

    // The sweep for the signal comes at once, while the user interface may
    // still write files on its way out: what it writes then must be gone
    // too when the process is.
    void plaintextWrittenDuringShutdownIsSwept()
    {
        ShellRun shell(QStringLiteral("latewrite.qml"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: running"));
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/saved-on-quit.eml")));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/torn-down.eml")));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/smime/send-3")));
    }

    void secondSignalWhileShutdownHangs()
    {
        Agents agents = startAgents(1);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), publishedPids({"a0"}, agents));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("30000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: running"));
        shell.sendSignal(SIGINT);
        QVERIFY(shell.waitForStderr("fixture: blocking in aboutToQuit"));
        // Written after the first sweep: only the forced exit's sweep sees it.
        shell.writeFile(shell.appData() + QStringLiteral("/decrypted/late.eml"), "plaintext");

        QElapsedTimer sinceSecond;
        sinceSecond.start();
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit(5000));
        const qint64 elapsed = sinceSecond.elapsed();
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 143);
        QVERIFY2(elapsed <= 1000, qPrintable(QStringLiteral("%1 ms after the second signal").arg(elapsed)));

        const QString log = QString::fromUtf8(shell.debugLog());
        QCOMPARE(guardlog::count(guardlog::forcedExitRecord(), log), 1);
        QCOMPARE(log.count(guardlog::terminationLine()), 1);
        QVERIFY2(!log.contains(QStringLiteral("[EXIT] process exit")), qPrintable(log));
        QVERIFY(!shell.stderrText().contains("termination not handled"));
        QVERIFY(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/late.eml")));
        QCOMPARE(fates(agents), QByteArray("T"));
    }

    void hungShutdownEndsAfterGrace()
    {
        Agents agents = startAgents(1);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), publishedPids({"a0"}, agents));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("30000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: running"));

        QElapsedTimer sinceSignal;
        sinceSignal.start();
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit(8000));
        const qint64 elapsed = sinceSignal.elapsed();
        QCOMPARE(shell.exitCode(), 143);
        QVERIFY2(elapsed >= 3000 && elapsed <= 5000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        // Logging is off: the forced-exit record is written all the same.
        const QString log = QString::fromUtf8(shell.debugLog());
        QVERIFY2(guardlog::forcedExitRecord().match(log).hasMatch(), qPrintable(log));
        QCOMPARE(fates(agents), QByteArray("T"));
    }

    void signalDuringStartUp()
    {
        ShellRun shell(QStringLiteral("startsignal.qml"));
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);
        const QString log = QString::fromUtf8(shell.debugLog());
        const int signalled = log.indexOf(QStringLiteral("fixture: signalled during start-up"));
        QVERIFY2(signalled >= 0, qPrintable(log));
        QVERIFY2(log.indexOf(guardlog::terminationLine()) > signalled, qPrintable(log));
        QVERIFY(!shell.stderrText().contains("fixture: still running"));
    }

    // The request comes while the platform library makes the application
    // object, before the shell has a handler: under a booster the process
    // has threads from before main, which do not hold the signal.
    void signalBeforeHandlerIsInstalled()
    {
        if (!ShellRun::lookalikePlatform())
            QSKIP("needs the look-alike of the platform library (its signal hook)");
        ShellRun shell(QStringLiteral("running.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_LOOKALIKE_SIGNAL_IN_APPLICATION"),
                                   QString::number(SIGTERM));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY2(!shell.crashed(), shell.stderrText().constData());
        QCOMPARE(shell.exitCode(), 0);
        const QString log = QString::fromUtf8(shell.debugLog());
        QCOMPARE(log.count(guardlog::terminationLine()), 1);
        QVERIFY2(log.contains(QStringLiteral("[W] [dovrik] event loop left, rc 0\n")), qPrintable(log));
        QVERIFY(!guardlog::forcedExitRecord().match(log).hasMatch());
    }

    void nullPointerWrite_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<QStringList>("published"); // empty: no property at all
        QTest::addColumn<bool>("rawLog");
        QTest::addColumn<QByteArray>("expectedFates");
        QTest::newRow("five published, first four signalled") << 5 << QStringList{"a0", "a1", "a2", "a3", "a4"}
                                                               << true << QByteArray("TTTT-");
        QTest::newRow("no property, nobody signalled") << 1 << QStringList() << true << QByteArray("-");
        QTest::newRow("non-number counts as 0") << 2 << QStringList{"a0x", "a1"} << true << QByteArray("-T");
        QTest::newRow("no raw log descriptor") << 1 << QStringList{"a0"} << false << QByteArray("T");
    }

    void nullPointerWrite()
    {
        QFETCH(int, agents);
        QFETCH(QStringList, published);
        QFETCH(bool, rawLog);
        QFETCH(QByteArray, expectedFates);

        Agents running = startAgents(agents);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.leaveFatalSignalsToShell();
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("null-write"));
        if (!published.isEmpty())
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), publishedPids(published, running));
        // A folder where debug.log belongs: the shell cannot open it.
        if (!rawLog)
            QVERIFY(QDir().mkpath(shell.appData() + QStringLiteral("/debug.log")));

        QVERIFY(shell.start());
        // The record walks every thread's stack, which takes seconds when
        // the shell runs emulated.
        QVERIFY(shell.waitForExit(30000));
        QVERIFY(shell.crashed());
        QCOMPARE(shell.exitCode(), SIGSEGV);

        // Logging is off: the record and the call stack after it are all
        // there is, whatever the switch.
        if (rawLog) {
            const QByteArray log = shell.debugLog();
            const QByteArray record("\n=== [CRASH] fatal SIGSEGV at 0x0000000000000028 ===\n");
            QVERIFY2(log.startsWith(record), log.constData());
            // Where the unwinder cannot pass the signal trampoline (qemu-user's
            // i386) its fault there ends the trace, with a line that says so.
            const QString walkStopped = unwinderPassesSignalFrames()
                    ? QString()
                    : QStringLiteral("  -- walk stopped by SIGSEGV at 0x[0-9a-f]{16} while reading the stack\n");
            // The thread, the cause and the registers, the frames, then
            // the build ID of each module they name.
            const QRegularExpression trace(QStringLiteral("^  thread \\d+ [^\n]+\n  cause SEGV_MAPERR\n( [^\n]+\n)+"
                                                          "(  #\\d\\d 0x[0-9a-f]+ [^\n]+\n)+")
                                           + walkStopped + QStringLiteral("(  build-id \\S+ /[^\n]+\n)+$"));
            QVERIFY2(trace.match(QString::fromUtf8(log.mid(record.size()))).hasMatch(), log.constData());
        }
        const QByteArray err = shell.stderrText();
        QVERIFY2(err.contains("\n=== [CRASH] fatal SIGSEGV\n"), err.constData());
        QVERIFY2(!err.contains("SIGSEGV at"), err.constData());
        QCOMPARE(fates(running), expectedFates);
    }

    void integerDivisionByZero()
    {
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.leaveFatalSignalsToShell();
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("divide-by-zero"));
        QVERIFY(shell.start());
        const ShellRun::Machine machine = shell.shellMachine();

        if (machine == ShellRun::Machine::AArch64) {
            // The fault does not exist there: the division yields 0.
            QVERIFY2(shell.waitForStderr("fixture: division gave "), shell.stderrText().constData());
            const QRegularExpression gave(QStringLiteral("fixture: division gave (-?\\d+)"));
            QCOMPARE(gave.match(QString::fromUtf8(shell.stderrText())).captured(1), QStringLiteral("0"));
            QVERIFY(shell.running());
            shell.sendSignal(SIGTERM);
            QVERIFY(shell.waitForExit());
            QVERIFY(!shell.crashed());
            QSKIP("AArch64: integer division by zero yields 0 and raises no SIGFPE, so there is no crash to record");
        }

        // On ARM32 libgcc raises SIGFPE and would then return 0: the process
        // must end all the same, and never go on with that result.
        QVERIFY(shell.waitForExit());
        QVERIFY2(shell.crashed(), shell.stderrText().constData());
        QVERIFY2(!shell.stderrText().contains("fixture: division gave"), shell.stderrText().constData());
        const QByteArray log = shell.debugLog();
        QVERIFY2(log.startsWith("\n=== [CRASH] fatal SIGFPE at 0x"), log.constData());
        // Also where the unwinder faults on the signal trampoline (qemu-user's
        // i386): that fault ends the trace, not the process.
        QCOMPARE(log.count("[CRASH]"), 1);
        QCOMPARE(shell.exitCode(), SIGFPE);
        // A trap carries the address of the faulting instruction; a raised
        // signal carries none.
        if (machine != ShellRun::Machine::Arm)
            QVERIFY2(!log.contains("at 0x0000000000000000"), log.constData());
        // Both are this process's own doing: the call stack follows.
        QVERIFY2(log.contains("\n  #00 0x"), log.constData());
        QVERIFY2(shell.stderrText().contains("\n=== [CRASH] fatal SIGFPE\n"), shell.stderrText().constData());
    }

    void sentFatalSignalRecordsThenKills()
    {
        ShellRun shell(QStringLiteral("tick.qml"));
        shell.leaveFatalSignalsToShell();
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: tick"));

        shell.sendSignal(SIGSEGV);
        const QByteArray crashLine("\n=== [CRASH] fatal SIGSEGV\n");
        QVERIFY(shell.waitForStderr(crashLine));
        const int mark = shell.stderrText().indexOf(crashLine);
        // Nothing faulted: the handler returns and the main loop goes on.
        QVERIFY(shell.waitFor([&] { return shell.stderrText().indexOf("fixture: tick", mark) >= 0; }));
        QVERIFY(shell.running());
        // Sent from outside: the record, and no call stack of code that was
        // merely interrupted: the thread (whichever the kernel chose) and who
        // sent the signal.
        const QRegularExpression recordOnly(QStringLiteral("^\n=== \\[CRASH\\] fatal SIGSEGV at 0x[0-9a-f]{16} ===\n"
                                                           "  thread \\d+ \"[^\"\n]+\"\n  cause SI_USER from pid %1 uid %2\n$")
                                                    .arg(qint64(getpid()))
                                                    .arg(qint64(getuid())));
        QVERIFY2(recordOnly.match(QString::fromUtf8(shell.debugLog())).hasMatch(), shell.debugLog().constData());

        // The handler was one-shot: the default action ends the process.
        shell.sendSignal(SIGSEGV);
        QVERIFY(shell.waitForExit());
        QVERIFY(shell.crashed());
        QCOMPARE(shell.exitCode(), SIGSEGV);
        QCOMPARE(shell.debugLog().count("[CRASH]"), 1);
        QCOMPARE(shell.stderrText().count("[CRASH]"), 1);
    }
};

QTEST_GUILESS_MAIN(TestSignals)
#include "tst_signals.moc"
