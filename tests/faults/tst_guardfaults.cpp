// The process guard's promises kept under the faults of a phone's storage
// and of a process short of descriptors, made by the fault injector
// (faultinject.c, preloaded into the real shell). One row per fault and
// promise; each row says what it shows.

#include "agentprocess.h"
#include "faultinjection.h"
#include "shellrun.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

QString stamp()
{
    return QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
}

// Lines of debug.log that are not whole: every line starts with a time and
// holds one; a record of the crash handler starts with "===" or a frame
// with two spaces; the fixture's numbered lines end as they were raised.
QStringList tornLines(const QByteArray &log)
{
    const QRegularExpression stamped(QStringLiteral("^") + stamp() + QStringLiteral(" "));
    const QRegularExpression anyStamp(stamp());
    const QRegularExpression numbered(QStringLiteral("fixture: line \\d+ whole(  \\(.*\\))?$"));
    QStringList torn;
    const QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty() || line.startsWith(QLatin1String("===")) || line.startsWith(QLatin1String("  ")))
            continue;
        int stamps = 0;
        for (auto it = anyStamp.globalMatch(line); it.hasNext(); it.next())
            ++stamps;
        const bool whole = stamped.match(line).hasMatch() && stamps == 1
                && (!line.contains(QLatin1String("fixture: line")) || numbered.match(line).hasMatch());
        if (!whole)
            torn << line;
    }
    // The file ends with a line feed, or is empty.
    if (!log.isEmpty() && !log.endsWith('\n'))
        torn << QStringLiteral("(no line feed at the end)");
    return torn;
}

// With the watchdog's poll noted: waits, bounded, until it goes to sleep
// again after this call, so that what the test does next meets it asleep.
bool untilWatchdogSleeps(ShellRun &shell)
{
    const QByteArray note("faultinject: poll called");
    const int before = shell.stderrText().count(note);
    return shell.waitFor([&] { return shell.stderrText().count(note) > before; }, 15000);
}

} // namespace

class TestGuardFaults : public QObject
{
    Q_OBJECT

private slots:
    void promisesUnderFaults_data()
    {
        QTest::addColumn<QString>("faults"); // DOVRIK_FAULTS, see faultinject.c
        QTest::addColumn<QString>("promise");
        QTest::addColumn<QByteArray>("reached"); // what the injector says once the fault has happened
        QTest::addColumn<bool>("recordKept"); // crash: the record reaches debug.log
        // The shell's own calls only: its libraries (the event loop's wake-up
        // among them) made theirs before, when descriptors were left.
        // The watchdog's poll is noted, so that the signal can be sent just
        // as it goes to sleep: with nothing to wake it, it would sleep 4 s
        // to 6 s from there.
        const QString noEventfd = QStringLiteral("eventfd:emfile:from=/harbour-dovrik;poll:note:from=/harbour-dovrik");
        const QString noWakeDescriptor = noEventfd + QStringLiteral(";pipe:emfile:from=/harbour-dovrik");

        // A crash: the agents get SIGTERM, the process dies by the crash's
        // own signal, and on a disk that is only slow the record is there.
        QTest::newRow("slow flush (3 s), crash: agents told, record kept")
                << "fsync:slow=3000;fdatasync:slow=3000" << "crash" << QByteArray("faultinject: fsync slow") << true;
        QTest::newRow("full disk under debug.log, crash: agents told")
                << "write:enospc:path=debug.log" << "crash" << QByteArray("faultinject: write fails") << false;

        // SIGTERM: the exit sweep runs and the status is 0; a shutdown that
        // hangs is ended 3 s after the signal, status 143, agents told.
        QTest::newRow("no eventfd (a pipe wakes the watchdog), SIGTERM: exit sweep, status 0")
                << noEventfd << "sigterm" << QByteArray("faultinject: eventfd fails") << false;
        QTest::newRow("no descriptor to wake the watchdog, SIGTERM: exit sweep, status 0")
                << noWakeDescriptor << "sigterm" << QByteArray("faultinject: eventfd fails") << false;
        QTest::newRow("slow flush (3 s), SIGTERM: exit sweep, status 0")
                << "fsync:slow=3000;fdatasync:slow=3000" << "sigterm" << QByteArray() << false;
        // The shell's own waits after the event loop come out of the same
        // 3 s: a teardown of 2.3 s that raises a sync issue at its end, whose
        // flush the disk holds, still ends in order.
        QTest::newRow("slow flush (2 s) of the sync-issue list, 2.3 s teardown, SIGTERM: exit sweep, status 0")
                << "fsync:slow=2000:path=sync-issues" << "sigterm-teardown" << QByteArray("faultinject: fsync slow")
                << false;
        QTest::newRow("slow removal (2 s) of a file the 2.3 s teardown wrote, SIGTERM: status 0")
                << "unlink:slow=2000:path=teardown.eml" << "sigterm-teardown" << QByteArray("faultinject: unlink slow")
                << false;
        QTest::newRow("no descriptor to wake the watchdog, hung shutdown: forced exit at 3 s")
                << noWakeDescriptor << "hung" << QByteArray("faultinject: eventfd fails") << false;
        QTest::newRow("full disk under debug.log, hung shutdown: forced exit at 3 s")
                << "write:enospc:path=debug.log" << "hung" << QByteArray("faultinject: write fails") << false;

        // A blocked main loop is reported at 6 s.
        QTest::newRow("no descriptor to wake the watchdog, blocked loop: reported at 6 s")
                << noWakeDescriptor << "stall" << QByteArray("faultinject: eventfd fails") << false;
        QTest::newRow("slow flush (3 s), blocked loop: reported at 6 s")
                << "fsync:slow=3000;fdatasync:slow=3000" << "stall" << QByteArray() << false;

        // No line of debug.log is torn: a line cut short is taken back, the
        // lines the full disk refuses are absent, and the first line after
        // space is freed starts a line of its own.
        QTest::newRow("disk fills mid-line under debug.log, freed later: no torn line")
                << "write:short:path=debug.log:after=12:times=4" << "lines" << QByteArray("faultinject: write short")
                << false;
        QTest::newRow("no descriptors to open debug.log: no torn line")
                << "open:emfile:path=debug.log:after=3:times=5" << "lines" << QByteArray("faultinject: open fails")
                << false;

        // A stored switch reads back as the old value or the new, never a
        // third; a value that did not reach the disk is warned about.
        QTest::newRow("full disk, switch set off: stays on, warned")
                << "write:enospc:path=notification-takeover" << "switch" << QByteArray("faultinject: write fails")
                << false;
        QTest::newRow("disk fills mid-write, switch set off: stays on, warned")
                << "write:short:path=notification-takeover" << "switch" << QByteArray("faultinject: write short")
                << false;
        QTest::newRow("rename fails, switch set off: stays on, warned")
                << "rename:eio:path=notification-takeover" << "switch" << QByteArray("faultinject: rename fails")
                << false;
        QTest::newRow("no descriptors, switch set off: stays on, warned")
                << "open:emfile:path=notification-takeover" << "switch" << QByteArray("faultinject: open fails")
                << false;
        QTest::newRow("flush fails, switch set off: stays on, warned")
                << "fsync:eio:path=notification-takeover" << "switch" << QByteArray("faultinject: fsync fails")
                << false;
        // The sync-issue list never stops taking entries: one that may not
        // be read starts afresh, one whose read fails once is kept and gets
        // the entry at the next try (the flush at exit).
        QTest::newRow("sync-issues.log may not be read, sync issue raised: list started afresh")
                << "open:eacces:path=sync-issues.log:times=1" << "synclist" << QByteArray("faultinject: open fails")
                << false;
        QTest::newRow("sync-issues.log read fails once, sync issue raised: list kept, entry added")
                << "open:eio:path=sync-issues.log:times=1" << "synclist" << QByteArray("faultinject: open fails")
                << false;
        QTest::newRow("slow flush (3 s), switch set off: off")
                << "fsync:slow=3000;fdatasync:slow=3000" << "switch" << QByteArray("faultinject: fsync slow")
                << false;
    }

    void promisesUnderFaults()
    {
        QFETCH(QString, faults);
        QFETCH(QString, promise);
        QFETCH(QByteArray, reached);
        QFETCH(bool, recordKept);

        std::unique_ptr<AgentProcess> agent;
        const bool slowTeardown = promise == QLatin1String("sigterm-teardown");
        const bool withAgent = promise == QLatin1String("crash") || promise == QLatin1String("sigterm")
                || slowTeardown || promise == QLatin1String("hung");
        if (withAgent)
            agent.reset(new AgentProcess);
        const QString fixture = withAgent ? QStringLiteral("agents.qml")
                : promise == QLatin1String("stall") ? QStringLiteral("stall.qml")
                                                    : QStringLiteral("diskfaults.qml");
        ShellRun shell(fixture);
        shell.setDebugLogging(true);
        injectFaults(shell, faults);
        if (withAgent)
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), QString::number(agent->pid()));
        const QString marker = shell.appData() + QStringLiteral("/notification-takeover");
        const bool newValueStored = !faults.contains(QLatin1String(":path=notification-takeover"));

        if (promise == QLatin1String("crash")) {
            shell.leaveFatalSignalsToShell();
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("null-write"));
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForExit(20000), shell.stderrText().constData());
            QVERIFY2(shell.crashed(), shell.stderrText().constData());
            QCOMPARE(shell.exitCode(), SIGSEGV);
            QCOMPARE(agent->endedBy(), SIGTERM);
            if (recordKept)
                QVERIFY2(shell.debugLog().contains("=== [CRASH] fatal SIGSEGV at "), shell.debugLog().constData());
        } else if (promise == QLatin1String("sigterm") || slowTeardown) {
            if (slowTeardown) {
                shell.environment().insert(QStringLiteral("DOVRIK_TEST_TEARDOWN_MS"), QStringLiteral("2300"));
                shell.environment().insert(QStringLiteral("DOVRIK_TEST_TEARDOWN_WARNING"),
                                           QStringLiteral("sync error account: raised in teardown"));
            }
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForStderr("fixture: running", 20000), shell.stderrText().constData());
            const QString plaintext = shell.appData() + QStringLiteral("/decrypted/mail.eml");
            shell.writeFile(plaintext, "plaintext");
            if (faults.contains(QLatin1String("poll:note")))
                QVERIFY(untilWatchdogSleeps(shell));
            shell.sendSignal(SIGTERM);
            QVERIFY(shell.waitForExit(15000));
            QVERIFY(!shell.crashed());
            QCOMPARE(shell.exitCode(), 0);
            QVERIFY2(!QFileInfo::exists(plaintext), "the exit sweep did not run");
            QVERIFY2(shell.debugLog().contains("=== [EXIT] process exit ==="), shell.debugLog().constData());
            QVERIFY2(!shell.debugLog().contains("ending now"), shell.debugLog().constData());
            if (slowTeardown) {
                QVERIFY2(shell.stderrText().contains("blocking in teardown"), shell.stderrText().constData());
                // Unless the disk holds its removal past the grace: it may
                // then be left for the next start's sweep.
                if (!faults.contains(QLatin1String("unlink:slow")))
                    QVERIFY2(!QFileInfo::exists(shell.appData() + QStringLiteral("/decrypted/teardown.eml")),
                             "the exit sweep did not run after the teardown");
            }
            // An orderly end leaves the agents to the user-interface side.
            QCOMPARE(agent->endedBy(), SIGKILL);
        } else if (promise == QLatin1String("hung")) {
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("30000"));
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForStderr("fixture: running", 20000), shell.stderrText().constData());
            if (faults.contains(QLatin1String("poll:note")))
                QVERIFY(untilWatchdogSleeps(shell));
            QElapsedTimer sinceSignal;
            sinceSignal.start();
            shell.sendSignal(SIGTERM);
            QVERIFY(shell.waitForExit(12000));
            const qint64 elapsed = sinceSignal.elapsed();
            qInfo("forced exit %lld ms after the signal", elapsed);
            QVERIFY(!shell.crashed());
            QCOMPARE(shell.exitCode(), 143);
            // Never before the grace; the watchdog is due 3 s after the
            // signal and looks at least every 100 ms even when nothing can
            // wake it: the rest of the margin is for a loaded machine. A
            // watchdog that slept on would end it 4 s to 6 s after.
            QVERIFY2(elapsed >= 3000 && elapsed <= 3800, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
            QCOMPARE(agent->endedBy(), SIGTERM);
        } else if (promise == QLatin1String("stall")) {
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("8000"));
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForExit(40000), shell.stderrText().constData());
            QCOMPARE(shell.exitCode(), 0);
            const QRegularExpression stall(QStringLiteral("=== \\[STALL\\] main loop blocked for (\\d+) s"));
            const QRegularExpressionMatch m = stall.match(QString::fromUtf8(shell.stderrText()));
            QVERIFY2(m.hasMatch(), shell.stderrText().constData());
            QCOMPARE(m.captured(1), QStringLiteral("6"));
        } else if (promise == QLatin1String("lines")) {
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForExit(20000), shell.stderrText().constData());
            QCOMPARE(shell.exitCode(), 0);
            const QByteArray log = shell.debugLog();
            QVERIFY2(log.contains("fixture: line 40 whole"), log.constData());
            const QStringList torn = tornLines(log);
            QVERIFY2(torn.isEmpty(), qPrintable(torn.join(QLatin1Char('\n')) + QStringLiteral("\n---\n")
                                                + QString::fromUtf8(log)));
        } else if (promise == QLatin1String("switch")) {
            shell.writeFile(marker, "1\n");
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_SWITCH"), QStringLiteral("off"));
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForExit(20000), shell.stderrText().constData());
            QCOMPARE(shell.exitCode(), 0);
            QVERIFY2(shell.stderrText().contains("fixture: switch set off"), shell.stderrText().constData());
            const QByteArray stored = shell.readFile(marker);
            QCOMPARE(stored, newValueStored ? QByteArray("0\n") : QByteArray("1\n"));
            const bool warned = shell.stderrText().contains("cannot write");
            QCOMPARE(warned, !newValueStored);
            // Nothing left beside the marker.
            const QStringList beside = QDir(shell.appData()).entryList({QStringLiteral("notification-takeover*")},
                                                                       QDir::Files | QDir::Hidden);
            QCOMPARE(beside, QStringList(QStringLiteral("notification-takeover")));
        } else if (promise == QLatin1String("synclist")) {
            const QString list = shell.appData() + QStringLiteral("/sync-issues.log");
            const QByteArray old("2026-01-01T00:00:00 [W] sync error account: earlier\n");
            shell.writeFile(list, old);
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_SYNC_ISSUE"),
                                       QStringLiteral("sync error account: raised now"));
            QVERIFY(shell.start());
            QVERIFY2(shell.waitForExit(20000), shell.stderrText().constData());
            QCOMPARE(shell.exitCode(), 0);
            const QByteArray stored = shell.readFile(list);
            const bool afresh = faults.contains(QLatin1String("eacces"));
            const QList<QByteArray> lines = stored.trimmed().split('\n');
            QCOMPARE(lines.size(), afresh ? 1 : 2);
            if (!afresh)
                QCOMPARE(lines.first() + '\n', old);
            QVERIFY2(lines.last().contains("sync error account: raised now"), stored.constData());
        } else {
            QFAIL(qPrintable(QStringLiteral("no such promise: ") + promise));
        }
        // The fault did happen: a row that never met it would show nothing.
        if (!reached.isEmpty())
            QVERIFY2(shell.stderrText().contains(reached), shell.stderrText().constData());
    }
};

QTEST_GUILESS_MAIN(TestGuardFaults)
#include "tst_guardfaults.moc"
