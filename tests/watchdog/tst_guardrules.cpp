// The process guard's rules, in process: the watchdog's decisions with
// chosen times, the crash record's pieces, the termination time's states,
// the agent snapshot, and standard error as the crash handler and the
// watchdog write it (in child processes).

#include "blockingcall.h"
#include "crashhandler.h"
#include "guardstate.h"
#include "fullpipe.h"
#include "heartbeat.h"
#include "processwait.h"
#include "stderrwrite.h"
#include "terminationhandler.h"
#include "watchdogrules.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

#include <QTemporaryFile>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

Q_DECLARE_METATYPE(guard::StallAction)

namespace {

QByteArray agentSlots()
{
    QByteArray out;
    for (auto &slot : guard::agentPids)
        out += QByteArray::number(slot.load()) + ' ';
    return out.trimmed();
}

// In a forked child: a thread blocks in read on a pipe, its syscall file
// opened by prepareBlockingCall on that thread before anything else (as
// main does); this thread reads its blocking-call line and reports
// "user=<uid> learnt=<0|1> line=<line>" to out. Exits 0, or 3 when it cannot
// set up.
[[noreturn]] void watchBlockedThread(int out, bool nonDumpable)
{
    if (nonDumpable && geteuid() == 0) {
        // Dropping root leaves the process non-dumpable by itself; dumpable
        // again until the shell's own step below.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        prctl(PR_SET_DUMPABLE, 1);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        _exit(3);
    std::atomic<int> tid{0};
    std::thread waiter([&] {
        guard::prepareBlockingCall();
        tid.store(int(syscall(SYS_gettid)));
        char byte;
        if (read(fds[0], &byte, 1) < 0) {
            // the parent sees the line it left
        }
    });
    for (int i = 0; i < 10000 && tid.load() == 0; ++i)
        usleep(1000);
    const bool learnt = guard::learnSyscallNumbering();
    if (nonDumpable)
        prctl(PR_SET_DUMPABLE, 0);
    // Bounded looks at a kernel state that no event announces.
    char line[guard::kBlockingCallBytes] = "";
    for (int i = 0; i < 2000; ++i) {
        guard::blockingCallText(tid.load(), line);
        if (strncmp(line, "  blocked in read on ", 21) == 0)
            break;
        usleep(5000);
    }
    if (::write(fds[1], "x", 1) != 1)
        _exit(3);
    waiter.join();
    char text[64 + guard::kBlockingCallBytes];
    const int n = snprintf(text, sizeof text, "user=%u learnt=%d line=%s", unsigned(geteuid()), learnt ? 1 : 0, line);
    if (::write(out, text, size_t(n)) != n)
        _exit(3);
    _exit(0);
}

} // namespace

class TestGuardRules : public QObject
{
    Q_OBJECT

private slots:
    void stallDecision_data()
    {
        using guard::StallAction;
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<StallAction>("expected");
        QTest::newRow("fresh heartbeat") << qint64(150) << false << StallAction::None;
        QTest::newRow("exactly 6000 ms is no stall") << qint64(6000) << false << StallAction::None;
        QTest::newRow("6001 ms is a stall") << qint64(6001) << false << StallAction::ReportStall;
        QTest::newRow("long stall reported once") << qint64(60000) << true << StallAction::None;
        QTest::newRow("back at exactly 6000 ms") << qint64(6000) << true << StallAction::ReportRecovery;
        QTest::newRow("back with a fresh heartbeat") << qint64(0) << true << StallAction::ReportRecovery;
    }

    void stallDecision()
    {
        QFETCH(qint64, age);
        QFETCH(bool, reported);
        QFETCH(guard::StallAction, expected);
        const int64_t now = 1000000;
        QCOMPARE(guard::stallAction(now - age, now, reported), expected);
    }

    void noHeartbeatNoJudgement()
    {
        QCOMPARE(guard::stallAction(0, 1000000, false), guard::StallAction::None);
        QCOMPARE(guard::stallAction(0, 1000000, true), guard::StallAction::None);
    }

    void terminationOverdue_data()
    {
        QTest::addColumn<qint64>("termination");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("overdue");
        QTest::newRow("no request") << qint64(0) << qint64(1000000) << false;
        QTest::newRow("just asked") << qint64(999800) << qint64(1000000) << false;
        QTest::newRow("exactly 3000 ms") << qint64(997000) << qint64(1000000) << false;
        QTest::newRow("3001 ms") << qint64(996999) << qint64(1000000) << true;
        QTest::newRow("second request") << qint64(1) << qint64(1000000) << true;
        QTest::newRow("second request, young clock") << qint64(1) << qint64(2500) << true;
    }

    void terminationOverdue()
    {
        QFETCH(qint64, termination);
        QFETCH(qint64, now);
        QFETCH(bool, overdue);
        QCOMPARE(guard::terminationOverdue(termination, now), overdue);
    }

    // How long the watchdog sleeps, and that it wakes on the very
    // millisecond its rule turns: a stall 6001 ms after the heartbeat, the
    // forced exit 3001 ms after the request.
    void watchdogSleep_data()
    {
        QTest::addColumn<qint64>("heartbeatAge"); // -1: no heartbeat yet
        QTest::addColumn<qint64>("terminationAge"); // -1: none; -2: a second request
        QTest::addColumn<bool>("reported");
        QTest::addColumn<int>("sleepMs");
        QTest::addColumn<QString>("due"); // what the rules say at the wake-up
        QTest::newRow("idle, heartbeat just now") << qint64(0) << qint64(-1) << false << 6001 << "stall";
        QTest::newRow("idle, heartbeat 2 s old") << qint64(2000) << qint64(-1) << false << 4001 << "stall";
        QTest::newRow("heartbeat exactly 6000 ms old") << qint64(6000) << qint64(-1) << false << 1 << "stall";
        QTest::newRow("stall passed unseen") << qint64(9000) << qint64(-1) << false << 0 << "stall";
        QTest::newRow("stall reported: look for the loop") << qint64(7000) << qint64(-1) << true << 200 << "";
        QTest::newRow("no heartbeat yet") << qint64(-1) << qint64(-1) << false << 200 << "";
        QTest::newRow("heartbeat stored after now was read") << qint64(-5) << qint64(-1) << false << 6001 << "";
        QTest::newRow("termination just asked") << qint64(0) << qint64(0) << false << 3001 << "exit";
        QTest::newRow("grace nearly over") << qint64(1000) << qint64(2900) << false << 101 << "exit";
        QTest::newRow("exactly 3000 ms after the request") << qint64(1000) << qint64(3000) << false << 1 << "exit";
        QTest::newRow("grace passed unseen") << qint64(1000) << qint64(5000) << false << 0 << "exit";
        QTest::newRow("stall due before the grace") << qint64(5500) << qint64(2000) << false << 501 << "stall";
        QTest::newRow("stall reported, grace running") << qint64(8000) << qint64(100) << true << 200 << "";
        QTest::newRow("stall reported, grace nearly over") << qint64(8000) << qint64(2950) << true << 51 << "exit";
        QTest::newRow("second request") << qint64(0) << qint64(-2) << false << 0 << "exit";
    }

    void watchdogSleep()
    {
        QFETCH(qint64, heartbeatAge);
        QFETCH(qint64, terminationAge);
        QFETCH(bool, reported);
        QFETCH(int, sleepMs);
        QFETCH(QString, due);
        const int64_t now = 1000000;
        const int64_t heartbeat = heartbeatAge == -1 ? 0 : now - heartbeatAge;
        const int64_t termination = terminationAge == -1 ? 0 : terminationAge == -2 ? 1 : now - terminationAge;
        QCOMPARE(guard::watchdogSleepMs(heartbeat, termination, now, reported), sleepMs);

        const int64_t wake = now + sleepMs;
        if (due == QLatin1String("stall")) {
            QCOMPARE(guard::stallAction(heartbeat, wake, false), guard::StallAction::ReportStall);
            if (sleepMs > 0)
                QCOMPARE(guard::stallAction(heartbeat, wake - 1, false), guard::StallAction::None);
        } else if (due == QLatin1String("exit")) {
            QVERIFY(guard::terminationOverdue(termination, wake));
            if (sleepMs > 0)
                QVERIFY(!guard::terminationOverdue(termination, wake - 1));
        }
    }

    // The wait for the main thread's call stack after a stall record ends
    // by the moment the forced exit falls due, never after it.
    void stallTraceWait_data()
    {
        QTest::addColumn<qint64>("terminationAge"); // -1: none; -2: a second request
        QTest::addColumn<int>("waitMs");
        QTest::newRow("no termination") << qint64(-1) << 1000;
        QTest::newRow("termination just asked") << qint64(0) << 1000;
        QTest::newRow("grace ends in 1001 ms") << qint64(2000) << 1000;
        QTest::newRow("grace ends in 400 ms") << qint64(2601) << 400;
        QTest::newRow("forced exit due in 1 ms") << qint64(3000) << 1;
        QTest::newRow("forced exit due") << qint64(3001) << 0;
        QTest::newRow("grace long over") << qint64(9000) << 0;
        QTest::newRow("second request") << qint64(-2) << 0;
    }

    void stallTraceWait()
    {
        QFETCH(qint64, terminationAge);
        QFETCH(int, waitMs);
        const int64_t now = 1000000;
        const int64_t termination = terminationAge == -1 ? 0 : terminationAge == -2 ? 1 : now - terminationAge;
        QCOMPARE(guard::stallTraceWaitMs(termination, now, 1000), waitMs);
        // The wait ends before the forced exit falls due.
        if (termination != 0 && waitMs > 0)
            QVERIFY(!guard::terminationOverdue(termination, now + waitMs - 1));
    }

    // Main's own waits at exit end the margin before the forced exit falls
    // due, so that the rest of the exit still comes first.
    void exitWait_data()
    {
        QTest::addColumn<qint64>("terminationAge"); // -2: a second request
        QTest::addColumn<int>("waitMs");
        QTest::newRow("loop just ended") << qint64(0) << 1000;
        QTest::newRow("margin reached in 1001 ms") << qint64(1499) << 1000;
        QTest::newRow("margin reached in 200 ms") << qint64(2300) << 200;
        QTest::newRow("margin reached in 1 ms") << qint64(2499) << 1;
        QTest::newRow("at the margin") << qint64(2500) << 0;
        QTest::newRow("grace over") << qint64(3200) << 0;
        QTest::newRow("second request: the forced exit comes first") << qint64(-2) << 1000;
    }

    void exitWait()
    {
        QFETCH(qint64, terminationAge);
        QFETCH(int, waitMs);
        const int64_t now = 1000000;
        const int64_t termination = terminationAge == -2 ? 1 : now - terminationAge;
        QCOMPARE(guard::exitWaitMs(termination, now, 1000), waitMs);
        // The wait ends before the forced exit falls due, but for a second
        // request, whose forced exit main waits for.
        if (waitMs > 0 && terminationAge != -2)
            QVERIFY(!guard::terminationOverdue(termination, now + waitMs + guard::kExitMarginMs));
    }

    // The kernel's line for a task: "running", "-1 sp pc" outside a call,
    // or the call's number and its six arguments, stack and program counter.
    void syscallState_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<quint64>("firstArgument");
        QTest::newRow("running") << "running\n" << int(guard::SyscallState::Running) << qint64(-1) << quint64(0);
        QTest::newRow("blocked outside a call")
                << "-1 0x7ffc3a1e2d08 0x7f51d35e89cd\n" << int(guard::SyscallState::Outside) << qint64(-1)
                << quint64(0);
        QTest::newRow("read on fd 12")
                << "0 0xc 0x7f51d3470000 0x20000 0x0 0x0 0x0 0x7fff6acfb438 0x7f51d35e89cd\n"
                << int(guard::SyscallState::InCall) << qint64(0) << quint64(12);
        QTest::newRow("a 64-bit argument")
                << "202 0xffffffffffffff9c 0x80 0x0 0x0 0x0 0x0 0x7fff6acfb438 0x7f51d35e89cd\n"
                << int(guard::SyscallState::InCall) << qint64(202) << quint64(0xffffffffffffff9cULL);
        QTest::newRow("empty") << "" << int(guard::SyscallState::Unknown) << qint64(-1) << quint64(0);
        QTest::newRow("no arguments") << "63\n" << int(guard::SyscallState::Unknown) << qint64(-1) << quint64(0);
        QTest::newRow("not a number") << "x 0x1\n" << int(guard::SyscallState::Unknown) << qint64(-1) << quint64(0);
        QTest::newRow("argument not in hex")
                << "0 12 0x0\n" << int(guard::SyscallState::Unknown) << qint64(-1) << quint64(0);
    }

    void syscallState()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(qint64, number);
        QFETCH(quint64, firstArgument);
        const guard::SyscallState state = guard::parseSyscallState(text.toLatin1().constData());
        QCOMPARE(int(state.kind), kind);
        QCOMPARE(qint64(state.number), number);
        QCOMPARE(quint64(state.firstArgument), firstArgument);
    }

    // Names by this architecture's numbers, and whether the first argument
    // is a descriptor the blocking-call line follows to its target.
    void syscallNames_data()
    {
        QTest::addColumn<qint64>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("descriptor");
        QTest::newRow("read") << qint64(SYS_read) << "read" << true;
        QTest::newRow("write") << qint64(SYS_write) << "write" << true;
        QTest::newRow("fsync") << qint64(SYS_fsync) << "fsync" << true;
        QTest::newRow("recvmsg") << qint64(SYS_recvmsg) << "recvmsg" << true;
        QTest::newRow("openat: a directory descriptor") << qint64(SYS_openat) << "openat" << false;
        QTest::newRow("futex") << qint64(SYS_futex) << "futex" << false;
        QTest::newRow("ppoll") << qint64(SYS_ppoll) << "ppoll" << false;
        QTest::newRow("clock_nanosleep") << qint64(SYS_clock_nanosleep) << "clock_nanosleep" << false;
        QTest::newRow("getpid: not a blocking call") << qint64(SYS_getpid) << "" << false;
    }

    void syscallNames()
    {
        QFETCH(qint64, number);
        QFETCH(QString, name);
        QFETCH(bool, descriptor);
        bool isDescriptor = !descriptor;
        const char *found = guard::syscallName(long(number), &isDescriptor);
        QCOMPARE(QString::fromLatin1(found), name);
        QCOMPARE(isDescriptor, descriptor);
    }

    // A thread that blocks in read on a pipe, watched from another: the line
    // names the call and the descriptor's target as the kernel names it.
    // The numbering the kernel shows (an emulator's host's under qemu-user)
    // is learnt at once, with no thread caught waiting anywhere. In a
    // non-dumpable process of an ordinary user (the shell on the phone;
    // root drops to nobody here) the thread's syscall file is root's, mode
    // 0400: only the descriptor opened before still reads it. In a child:
    // both change the whole process.
    void blockingCallOfAThread_data()
    {
        QTest::addColumn<bool>("nonDumpable");
        QTest::newRow("dumpable") << false;
        QTest::newRow("non-dumpable, as an ordinary user") << true;
    }

    void blockingCallOfAThread()
    {
        QFETCH(bool, nonDumpable);
        int report[2];
        QVERIFY(pipe2(report, O_CLOEXEC) == 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(report[0]);
            watchBlockedThread(report[1], nonDumpable);
        }
        close(report[1]);
        const ChildReport result = collectChild(child, report[0], 30000);
        const QByteArray &said = result.said;
        QVERIFY2(result.ended && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0, said.constData());
        const QRegularExpression expected(QStringLiteral("^user=(\\d+) learnt=1 line=  blocked in read on "
                                                         "pipe:\\[\\d+\\] \\(fd (\\d+)\\)\n$"));
        const QRegularExpressionMatch m = expected.match(QString::fromLatin1(said));
        QVERIFY2(m.hasMatch(), said.constData());
        if (nonDumpable)
            QVERIFY2(m.captured(1) != QStringLiteral("0"), said.constData());
    }

    void faultAddress_data()
    {
        QTest::addColumn<quint64>("address");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("null") << quint64(0) << QByteArray("0x0000000000000000");
        QTest::newRow("member of a null pointer") << quint64(0x28) << QByteArray("0x0000000000000028");
        QTest::newRow("every digit") << quint64(0x0123456789abcdefULL) << QByteArray("0x0123456789abcdef");
        QTest::newRow("top bit") << quint64(0xfedcba9876543210ULL) << QByteArray("0xfedcba9876543210");
        QTest::newRow("all ones") << quint64(~0ULL) << QByteArray("0xffffffffffffffff");
        QTest::newRow("32-bit address, zero-filled") << quint64(0xb6f01234) << QByteArray("0x00000000b6f01234");
    }

    void faultAddress()
    {
        QFETCH(quint64, address);
        QFETCH(QByteArray, expected);
        char buf[guard::kFaultAddressBytes];
        guard::faultAddressText(address, buf);
        QCOMPARE(QByteArray(buf), expected);
    }

    void crashSignalName_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("4") << 4 << QByteArray("SIGILL");
        QTest::newRow("6") << 6 << QByteArray("SIGABRT");
        QTest::newRow("7") << 7 << QByteArray("SIGBUS");
        QTest::newRow("8") << 8 << QByteArray("SIGFPE");
        QTest::newRow("11") << 11 << QByteArray("SIGSEGV");
        QTest::newRow("other") << 15 << QByteArray("signal");
    }

    void crashSignalName()
    {
        QFETCH(int, sig);
        QFETCH(QByteArray, name);
        QCOMPARE(QByteArray(guard::crashSignalName(sig)), name);
    }

    // Whatever standard error is, the write returns at once, takes the text
    // whole where there is room, drops it where there is none, and leaves
    // descriptor 2's file description as it was: its offset (a regular file
    // opened without O_APPEND) and its flags (shared with a terminal or
    // other processes) are not ours to change.
    void stderrNeverWaits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("expected"); // what the reader finds after what was there
        QTest::newRow("regular file, at its offset") << "file" << QByteArray("record\n");
        QTest::newRow("pipe with room") << "pipe" << QByteArray("record\n");
        QTest::newRow("full pipe: dropped") << "full-pipe" << QByteArray();
        QTest::newRow("full stream socket: dropped") << "full-socket" << QByteArray();
        // The process must not die of SIGPIPE before its crash record is out.
        QTest::newRow("pipe without a reader from the start") << "no-reader" << QByteArray();
        QTest::newRow("pipe whose reader went after start-up") << "reader-gone" << QByteArray();
    }

    void stderrNeverWaits()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, expected);

        QTemporaryFile file;
        FullPipe fullPipe;
        int fds[2] = {-1, -1};
        int target = -1;
        int reader = -1;
        QByteArray before;
        if (kind == QLatin1String("file")) {
            QVERIFY(file.open());
            before = "before\n";
            QCOMPARE(::write(file.handle(), before.constData(), size_t(before.size())), ssize_t(before.size()));
            target = file.handle();
        } else if (kind == QLatin1String("pipe")) {
            QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
            reader = fds[0];
            target = fds[1];
        } else if (kind == QLatin1String("full-pipe")) {
            QVERIFY(fullPipe.ok());
            target = fullPipe.writeFd();
        } else if (kind == QLatin1String("no-reader") || kind == QLatin1String("reader-gone")) {
            QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
            target = fds[1];
        } else {
            QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            const QByteArray chunk(4096, 'x');
            while (::send(fds[1], chunk.constData(), size_t(chunk.size()), MSG_DONTWAIT) > 0)
                before += chunk;
            while (::send(fds[1], chunk.constData(), 1, MSG_DONTWAIT) > 0)
                before += 'x';
            reader = fds[0];
            target = fds[1];
        }

        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::dup2(target, STDERR_FILENO);
            if (kind == QLatin1String("no-reader"))
                ::close(fds[0]);
            const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
            guard::prepareStderr();
            if (kind == QLatin1String("reader-gone"))
                ::close(fds[0]);
            guard::stderrWrite("record\n");
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE))
                _exit(3);
            _exit(::fcntl(STDERR_FILENO, F_GETFL) == flags ? 0 : 2);
        }
        if (fds[0] >= 0 && reader < 0)
            ::close(fds[0]);
        int status = 0;
        QVERIFY2(waitChildExit(child, &status, 10000), "the write waited");
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);

        QByteArray got;
        if (kind == QLatin1String("file")) {
            QVERIFY(file.seek(0));
            got = file.readAll();
        } else if (kind == QLatin1String("full-pipe")) {
            got = fullPipe.takeWritten();
        } else if (reader < 0) {
            ::close(fds[1]);
        } else {
            ::close(fds[1]);
            char buf[65536];
            ssize_t n;
            while ((n = ::read(reader, buf, sizeof buf)) > 0)
                got.append(buf, int(n));
            ::close(reader);
        }
        QCOMPARE(got, before + expected);
    }

    // 0 -> now with one byte into the pipe; anything else -> 1 without one.
    void terminationTimeStates()
    {
        int fds[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        guard::terminationPipe[0] = fds[0];
        guard::terminationPipe[1] = fds[1];
        const auto pipeBytes = [&] {
            QByteArray got(16, '\0');
            const ssize_t n = ::read(fds[0], got.data(), size_t(got.size()));
            return n > 0 ? got.left(int(n)) : QByteArray();
        };

        guard::terminationTime.store(0);
        const int64_t before = guard::monotonicMs();
        guard::terminationHandler(SIGINT);
        const int64_t first = guard::terminationTime.load();
        QVERIFY(first >= before && first <= guard::monotonicMs());
        QCOMPARE(pipeBytes(), QByteArray(1, char(SIGINT)));

        guard::terminationHandler(SIGTERM);
        QCOMPARE(guard::terminationTime.load(), int64_t(1));
        guard::terminationHandler(SIGHUP);
        QCOMPARE(guard::terminationTime.load(), int64_t(1));
        QCOMPARE(pipeBytes(), QByteArray());

        // Ended by itself, the event loop set the time: a signal now is a
        // second one.
        guard::terminationTime.store(first);
        guard::terminationHandler(SIGTERM);
        QCOMPARE(guard::terminationTime.load(), int64_t(1));
        QCOMPARE(pipeBytes(), QByteArray());

        guard::terminationPipe[0] = guard::terminationPipe[1] = -1;
        ::close(fds[0]);
        ::close(fds[1]);
        guard::terminationTime.store(0);
    }

    void agentSnapshot_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QVariant>("property");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("no property") << false << QVariant() << QByteArray("0 0 0 0");
        QTest::newRow("four") << true << QVariant(QVariantList{11, 22, 33, 44}) << QByteArray("11 22 33 44");
        QTest::newRow("five: the fifth is ignored") << true << QVariant(QVariantList{11, 22, 33, 44, 55})
                                                   << QByteArray("11 22 33 44");
        QTest::newRow("fewer: the rest cleared") << true << QVariant(QVariantList{11}) << QByteArray("11 0 0 0");
        QTest::newRow("non-number is 0") << true << QVariant(QVariantList{11, QStringLiteral("22x"), 33})
                                        << QByteArray("11 0 33 0");
        QTest::newRow("number as text") << true << QVariant(QVariantList{QStringLiteral("77")})
                                       << QByteArray("77 0 0 0");
        QTest::newRow("empty list") << true << QVariant(QVariantList{}) << QByteArray("0 0 0 0");
        QTest::newRow("not a list") << true << QVariant(42) << QByteArray("0 0 0 0");
        QTest::newRow("negative kept, never signalled") << true << QVariant(QVariantList{-5}) << QByteArray("-5 0 0 0");
    }

    void agentSnapshot()
    {
        QFETCH(bool, set);
        QFETCH(QVariant, property);
        QFETCH(QByteArray, expected);
        // Stale values from before must not survive a snapshot.
        for (auto &slot : guard::agentPids)
            slot.store(9);
        QCoreApplication::instance()->setProperty("dovrikAgentPids", set ? property : QVariant());
        guard::snapshotAgentPids();
        QCOMPARE(agentSlots(), expected);
    }

    void heartbeatSlotStoresTimeThenSnapshot()
    {
        QCoreApplication::instance()->setProperty("dovrikAgentPids", QVariantList{123});
        guard::heartbeatTime.store(0);
        const int64_t before = guard::monotonicMs();
        guard::heartbeatSlot();
        QVERIFY(guard::heartbeatTime.load() >= before);
        QCOMPARE(agentSlots(), QByteArray("123 0 0 0"));
    }
};

QTEST_GUILESS_MAIN(TestGuardRules)
#include "tst_guardrules.moc"
