// Where a frozen shell froze: after the stall record and the forced-exit
// record, the main thread's blocking call and its call stack, of the real
// executable hung in chosen ways through the rig (its walk made slow by the
// fault injector in some), and named by scripts/symbolize-crash.

#include "faultinjection.h"
#include "guardlog.h"
#include "shellrun.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QRegularExpression &traceLine()
{
    static const QRegularExpression re(
            QStringLiteral("^  #(\\d\\d) 0x[0-9a-f]+ (?:/.+\\+0x[0-9a-f]+|\\?)(?: \\(scanned\\))?$"));
    return re;
}

// What follows a record: the blocking-call line, the trace's lines and the
// line that ends a walk stopped early, or the line that says the main
// thread did not answer.
struct After
{
    QString blockingCall;
    QStringList frames;
    QString end; // "  -- ..." after the frames, or in place of them
    QStringList buildIds; // "  build-id ..." after the frames and the end
    QStringList others; // the other threads' lines, from the first "  thread " line on
};

// The lines after the one match of record in log. Fails (with *why) when
// the record is not there once, when the frames are not numbered from 00
// on, or when neither frames nor a "  -- " line follow.
bool linesAfter(const QString &log, const QRegularExpression &record, After *after, QString *why)
{
    if (guardlog::count(record, log) != 1) {
        *why = QStringLiteral("not one record in:\n") + log;
        return false;
    }
    const QRegularExpressionMatch m = record.match(log);
    QStringList lines = log.mid(m.capturedEnd() + 1).split(QLatin1Char('\n'));
    if (lines.isEmpty() || !lines.first().startsWith(QStringLiteral("  "))) {
        *why = QStringLiteral("no blocking call after the record:\n") + log;
        return false;
    }
    after->blockingCall = lines.takeFirst();
    while (!lines.isEmpty()) {
        const QRegularExpressionMatch frame = traceLine().match(lines.first());
        if (!frame.hasMatch())
            break;
        if (frame.captured(1).toInt() != after->frames.size()) {
            *why = QStringLiteral("frames out of order:\n") + log;
            return false;
        }
        after->frames << lines.takeFirst();
    }
    if (!lines.isEmpty() && lines.first().startsWith(QStringLiteral("  -- ")))
        after->end = lines.takeFirst();
    while (!lines.isEmpty() && lines.first().startsWith(QStringLiteral("  build-id ")))
        after->buildIds << lines.takeFirst();
    if (!lines.isEmpty() && lines.first().startsWith(QStringLiteral("  thread "))) {
        while (!lines.isEmpty() && lines.first().startsWith(QStringLiteral("  ")))
            after->others << lines.takeFirst();
    }
    if (after->frames.isEmpty() && after->end.isEmpty()) {
        *why = QStringLiteral("neither a trace nor a line in its place:\n") + log;
        return false;
    }
    return true;
}

// The symbolizer's output for the trace lines, with the build tree's
// binaries (the test QML plugin among them).
QStringList symbolized(const QStringList &frames, QString *why)
{
    QProcess proc;
    proc.start(QStringLiteral("python3"), {QStringLiteral(DOVRIK_SYMBOLIZER), QStringLiteral("--build-dir"),
                                           QStringLiteral(DOVRIK_BUILD_DIR)});
    if (!proc.waitForStarted(10000)) {
        *why = QStringLiteral("symbolizer did not start");
        return {};
    }
    proc.write(frames.join(QLatin1Char('\n')).toUtf8() + '\n');
    proc.closeWriteChannel();
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        *why = QStringLiteral("symbolizer failed: ") + QString::fromUtf8(proc.readAllStandardError());
        return {};
    }
    QStringList lines = QString::fromUtf8(proc.readAllStandardOutput()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

// Whether one of the frames names function.
bool namesFunction(const QStringList &frames, const QString &function, QString *why)
{
    const QStringList named = symbolized(frames, why);
    if (named.isEmpty())
        return false;
    // The compiler may name a specialised copy "f(int) [clone .isra.0]".
    const QRegularExpression names(QLatin1Char(' ') + QRegularExpression::escape(function)
                                   + QStringLiteral("(?: \\[clone [^]]+\\])* at "));
    for (const QString &line : named) {
        if (names.match(line).hasMatch())
            return true;
    }
    *why = QStringLiteral("no frame in ") + function + QStringLiteral(":\n") + named.join(QLatin1Char('\n'));
    return false;
}

// What the kernel shows of a thread that sleeps: glibc calls either.
const char kSleepCall[] = "(?:clock_)?nanosleep";

} // namespace

class TestHangTrace : public QObject
{
    Q_OBJECT

private slots:
    // With the Debug-log switch on, a main loop hung for more than 6 s
    // leaves one stall record, then on lines of their own the call the main
    // thread is blocked in and its call stack, which names the function
    // that hangs; the recovery record follows when the loop runs again.
    // Standard error gets the records only.
    // A main thread that blocks 0.3 s after start, before any heartbeat, is
    // named as well: the call numbering the kernel shows (an emulator's
    // host's under qemu-user) is known from start-up on.
    void stallTrace_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("hangAfterMs"); // 0: the fixture's default, after a heartbeat
        QTest::addColumn<QString>("blockingCall"); // a pattern; %1 the FIFO's path
        QTest::addColumn<QString>("function");
        QTest::newRow("spinning in one function")
                << "spin" << 0 << "running, not in a system call" << "(anonymous namespace)::spinFor(int)";
        QTest::newRow("asleep") << "sleep" << 0
                                << QStringLiteral("blocked in %1").arg(QString::fromLatin1(kSleepCall))
                                << "(anonymous namespace)::blockFor(int)";
        QTest::newRow("reading a FIFO") << "fifo" << 0 << "blocked in read on %1 \\(fd \\d+\\)"
                                        << "(anonymous namespace)::readOneByte(int)";
        QTest::newRow("reading a FIFO from just after start")
                << "fifo" << 300 << "blocked in read on %1 \\(fd \\d+\\)"
                << "(anonymous namespace)::readOneByte(int)";
    }

    void stallTrace()
    {
        QFETCH(QString, how);
        QFETCH(int, hangAfterMs);
        QFETCH(QString, blockingCall);
        QFETCH(QString, function);

        ShellRun shell(QStringLiteral("hang.qml"));
        shell.setDebugLogging(true);
        if (hangAfterMs > 0)
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_HANG_AFTER_MS"), QString::number(hangAfterMs));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_HANG"), how);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("9000"));
        const QString fifo = shell.root() + QStringLiteral("/hang-fifo");
        if (how == QLatin1String("fifo")) {
            QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
            shell.environment().insert(QStringLiteral("DOVRIK_TEST_FIFO"), fifo);
        }
        QVERIFY(shell.start());
        if (how == QLatin1String("fifo")) {
            // The first frame is out once the whole answer is: the main
            // thread may have its byte then.
            QVERIFY2(shell.waitFor([&] { return shell.debugLog().contains("\n  #00 "); }, 30000),
                     shell.debugLog().constData());
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "x", 1), ssize_t(1));
            ::close(fd);
        }
        QVERIFY(shell.waitForExit(40000));
        QVERIFY2(!shell.stderrText().contains("fixture: cannot hang"), shell.stderrText().constData());
        QCOMPARE(shell.exitCode(), 0);

        const QString log = QString::fromUtf8(shell.debugLog());
        After after;
        QString why;
        QVERIFY2(linesAfter(log, guardlog::stallRecord(), &after, &why), qPrintable(why));
        const QRegularExpression call(QStringLiteral("^  ")
                                      + blockingCall.arg(QRegularExpression::escape(fifo)) + QLatin1Char('$'));
        QVERIFY2(call.match(after.blockingCall).hasMatch(), qPrintable(log));
        QVERIFY2(!after.frames.isEmpty() && after.frames.size() <= 64, qPrintable(log));
        QVERIFY2(namesFunction(after.frames, function, &why), qPrintable(why));
        // One trace per stall: the main thread's, then each other thread's
        // after its thread line (a message line from another thread may
        // come between them), and the loop's recovery after it.
        const QRegularExpression otherThread(QStringLiteral("\n  thread \\d+ [^\n]*\n  #00 "));
        const int others = guardlog::count(otherThread, log);
        QVERIFY2(others > 0, qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("\n  #00 ")), 1 + others);
        const int recovery = guardlog::recoveryRecord().match(log).capturedStart();
        QVERIFY2(recovery > log.indexOf(after.frames.last()), qPrintable(log));
        QCOMPARE(guardlog::count(guardlog::recoveryRecord(), log), 1);

        const QByteArray err = shell.stderrText();
        QCOMPARE(guardlog::count(guardlog::stallRecord(), QString::fromUtf8(err)), 1);
        QVERIFY2(!err.contains("  #00 ") && !err.contains(after.blockingCall.toUtf8()), err.constData());
    }

    // The walk runs out of time: the memory map is read slowly before it
    // starts, or every lookup of unwind entries is slow (a slow flash; with
    // libgcc before GCC 12 inside the loader's lock). The answer still comes
    // within the watchdog's wait, with the frames found by then and the line
    // that says the walk ran out of time; the main loop recovers, the
    // process goes on, and a C++ exception thrown on another thread
    // afterwards is caught: nothing the walk touched is left held.
    void stallWalkOutOfTime_data()
    {
        QTest::addColumn<QString>("faults");
        QTest::newRow("memory map read slowly") << QStringLiteral("open:slow=700:path=/proc/self/maps:times=1");
        QTest::newRow("every lookup slow") << QStringLiteral("lookup:slow=150");
    }

    void stallWalkOutOfTime()
    {
        QFETCH(QString, faults);
#if defined(__arm__)
        // ARM32's unwinder finds a frame's entries through the C library's
        // own __gnu_Unwind_Find_exidx, which the fault injector cannot slow.
        if (faults.startsWith(QLatin1String("lookup:")))
            QSKIP("ARM32's lookup of unwind entries is the C library's own, out of the fault injector's reach");
#endif

        ShellRun shell(QStringLiteral("hang.qml"));
        shell.setDebugLogging(true);
        injectFaults(shell, faults);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_HANG"), QStringLiteral("sleep"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("9000"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_THROW_WAIT_MS"), QStringLiteral("5000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit(40000));
        const QByteArray err = shell.stderrText();
        QVERIFY2(err.contains(" slow\n"), err.constData());
        QVERIFY2(err.contains("fixture: thrown and caught on another thread"), err.constData());
        QCOMPARE(shell.exitCode(), 0);

        const QString log = QString::fromUtf8(shell.debugLog());
        After after;
        QString why;
        QVERIFY2(linesAfter(log, guardlog::stallRecord(), &after, &why), qPrintable(why));
        QVERIFY2(!after.frames.isEmpty(), qPrintable(log));
        QCOMPARE(after.end, QStringLiteral("  -- walk stopped: out of time"));
        const int recovery = guardlog::recoveryRecord().match(log).capturedStart();
        QVERIFY2(recovery > log.indexOf(after.end), qPrintable(log));
    }

    // A main thread that runs no signal handler: the watchdog waits a
    // bounded time, says so, and carries on. The answer that comes once the
    // thread wakes is dropped: no frame lands anywhere in debug.log.
    void mainThreadDoesNotAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("real-time signals held back") << "deaf";
        QTest::newRow("uninterruptible sleep") << "uninterruptible";
    }

    void mainThreadDoesNotAnswer()
    {
        QFETCH(QString, how);

        ShellRun shell(QStringLiteral("hang.qml"));
        shell.setDebugLogging(true);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_HANG"), how);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("9000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit(40000));
        QVERIFY2(!shell.stderrText().contains("fixture: cannot hang"), shell.stderrText().constData());
        if (shell.stderrText().contains("fixture: not held"))
            QSKIP("vfork did not hold the main thread here (an emulator that makes it a fork)");
        QCOMPARE(shell.exitCode(), 0);

        const QString log = QString::fromUtf8(shell.debugLog());
        After after;
        QString why;
        QVERIFY2(linesAfter(log, guardlog::stallRecord(), &after, &why), qPrintable(why));
        QVERIFY2(after.blockingCall.startsWith(QStringLiteral("  blocked")), qPrintable(log));
        QVERIFY2(after.frames.isEmpty(), qPrintable(log));
        QCOMPARE(after.end, QStringLiteral("  -- no call stack: the main thread did not answer"));
        // Frames only in the other threads' traces after it.
        const QRegularExpression frame(QStringLiteral("^  #"));
        QCOMPARE(log.count(QStringLiteral("\n  #")), after.others.filter(frame).size());
        const int recovery = guardlog::recoveryRecord().match(log).capturedStart();
        QVERIFY2(recovery > log.indexOf(after.end), qPrintable(log));
    }

    // A shutdown that hangs in one function: the forced-exit record, then
    // the blocking call and the call stack that names that function,
    // whatever the Debug-log switch says, and nothing after them.
    void forcedExitTrace_data()
    {
        QTest::addColumn<bool>("debugLogging");
        QTest::newRow("debug log on") << true;
        QTest::newRow("debug log off") << false;
    }

    void forcedExitTrace()
    {
        QFETCH(bool, debugLogging);

        ShellRun shell(QStringLiteral("agents.qml"));
        shell.setDebugLogging(debugLogging);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("30000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: running"));
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForStderr("fixture: blocking in aboutToQuit"));
        QVERIFY(shell.waitForExit(10000));
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 143);

        const QString log = QString::fromUtf8(shell.debugLog());
        After after;
        QString why;
        QVERIFY2(linesAfter(log, guardlog::forcedExitRecord(), &after, &why), qPrintable(why));
        const QRegularExpression sleeping(QStringLiteral("^  blocked in ") + QLatin1String(kSleepCall)
                                          + QLatin1Char('$'));
        QVERIFY2(sleeping.match(after.blockingCall).hasMatch(), qPrintable(log));
        QVERIFY2(!after.frames.isEmpty(), qPrintable(log));
        QVERIFY2(namesFunction(after.frames, QStringLiteral("(anonymous namespace)::blockFor(int)"), &why),
                 qPrintable(why));
        // The traces are the last thing the process wrote.
        const QString last = !after.others.isEmpty()   ? after.others.last()
                : !after.buildIds.isEmpty() ? after.buildIds.last()
                : after.end.isEmpty()                ? after.frames.last()
                                                     : after.end;
        QVERIFY2(log.endsWith(last + QLatin1Char('\n')), qPrintable(log));
        if (!debugLogging)
            QVERIFY2(log.startsWith(guardlog::forcedExitRecord().match(log).captured(0)), qPrintable(log));
    }

    // The main thread waits for a lock that a named thread holds while it
    // sleeps: after the stall record, and after the forced exit of a
    // shutdown that cannot begin, the holder follows the main thread's
    // trace with its id, its name and its own call stack.
    void lockHolderShown_data()
    {
        QTest::addColumn<bool>("forcedExit");
        QTest::newRow("stall record") << false;
        QTest::newRow("forced exit") << true;
    }

    void lockHolderShown()
    {
        QFETCH(bool, forcedExit);

        ShellRun shell(QStringLiteral("hang.qml"));
        // The forced-exit record and its traces are written whatever the
        // switch says.
        shell.setDebugLogging(!forcedExit);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_HANG"), QStringLiteral("lock"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"),
                                   forcedExit ? QStringLiteral("30000") : QStringLiteral("9000"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr("fixture: holder "));
        if (forcedExit) {
            shell.sendSignal(SIGTERM);
            QVERIFY(shell.waitForExit(15000));
            QCOMPARE(shell.exitCode(), 143);
        } else {
            QVERIFY(shell.waitForExit(30000));
            QVERIFY2(shell.stderrText().contains("fixture: unblocked"), shell.stderrText().constData());
        }
        const QRegularExpressionMatch holder
                = QRegularExpression(QStringLiteral("fixture: holder (\\d+)\n")).match(QString::fromUtf8(shell.stderrText()));
        QVERIFY(holder.hasMatch());

        const QString log = QString::fromUtf8(shell.debugLog());
        After after;
        QString why;
        QVERIFY2(linesAfter(log, forcedExit ? guardlog::forcedExitRecord() : guardlog::stallRecord(), &after, &why),
                 qPrintable(why));
        QVERIFY2(after.blockingCall == QStringLiteral("  blocked in futex"), qPrintable(log));
        const QString head = QStringLiteral("  thread ") + holder.captured(1) + QStringLiteral(" \"dovrik-holder\"");
        const int at = after.others.indexOf(head);
        QVERIFY2(at >= 0, qPrintable(log));
        QStringList frames;
        for (int i = at + 1; i < after.others.size() && traceLine().match(after.others.at(i)).hasMatch(); ++i)
            frames << after.others.at(i);
        QVERIFY2(!frames.isEmpty(), qPrintable(log));
        // The holder sleeps in the fixture's function, named from the
        // plugin's own symbol table in the record, and by the symbolizer.
        QVERIFY2(!frames.filter(QStringLiteral("holdLock")).isEmpty(), qPrintable(log));
        QVERIFY2(namesFunction(frames, QStringLiteral("(anonymous namespace)::holdLock(int)"), &why), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestHangTrace)
#include "tst_hangtrace.moc"
