// Alternate signal stacks per thread, in process: which threads get one and
// when, that a stack given is taken back when its thread ends, that a stack
// someone else installed is left alone, that threads already running get
// one on request, and that Qt's QObject hook is chained, not replaced.

#include "qobjecthook.h"
#include "signalstack.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Under AddressSanitizer: its runtime would give every thread it starts a
// signal stack of its own, and which threads have one is what is tested here.
// Read by the runtime at start-up; no effect without it.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options()
{
    return "use_sigaltstack=0";
}

// QtCore's hook table (see src/crash/qobjecthook.cpp).
extern quintptr qtHookData[];

namespace {

constexpr int kAddQObject = 3;

// What a thread saw of its own alternate signal stack.
struct Seen
{
    bool stack = false;
    char *base = nullptr;
    size_t size = 0;
};

Seen currentStack()
{
    Seen seen;
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        seen.stack = true;
        seen.base = static_cast<char *>(current.ss_sp);
        seen.size = current.ss_size;
    }
    return seen;
}

// Whether any byte of [address, address + bytes) is mapped, by the memory
// map as the process sees it (under qemu-user a 32-bit guest's unmapped
// pages stay reserved on the host, where msync and mincore still find them).
bool mapped(const void *address, size_t bytes)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return true;
    const quint64 from = quint64(reinterpret_cast<uintptr_t>(address));
    const quint64 to = from + bytes;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash <= 0 || space <= dash)
            continue;
        const quint64 start = line.left(dash).toULongLong(nullptr, 16);
        const quint64 end = line.mid(dash + 1, space - dash - 1).toULongLong(nullptr, 16);
        if (start < to && from < end)
            return true;
    }
    return false;
}

class ProbeThread : public QThread
{
public:
    Seen seen;

protected:
    void run() override { seen = currentStack(); }
};

// Runs body on a new thread of kind and returns what it saw at the end.
Seen onThread(const QString &kind)
{
    if (kind == QLatin1String("qthread")) {
        ProbeThread thread;
        thread.start();
        thread.wait();
        return thread.seen;
    }
    Seen seen;
    std::thread thread([&] {
        if (kind == QLatin1String("std-qobject"))
            QObject first;
        else if (kind == QLatin1String("std-ensure"))
            guard::ensureSignalStack();
        seen = currentStack();
    });
    thread.join();
    return seen;
}

// The hook that "someone else" installed before the shell.
std::atomic<int> earlierHookCalls{0};
std::atomic<QObject *> earlierHookSaw{nullptr};
void earlierHook(QObject *object)
{
    earlierHookCalls.fetch_add(1);
    earlierHookSaw.store(object);
}

// Reads one byte, bounded; 0 when none came. poll is not restarted after a
// signal handler, whatever SA_RESTART says: the request interrupts it.
char readByte(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    int ready = -1;
    for (int tries = 0; tries < 100 && ready < 0; ++tries) {
        ready = poll(&p, 1, 10000);
        if (ready < 0 && errno != EINTR)
            return 0;
    }
    char c = 0;
    return ready == 1 && read(fd, &c, 1) == 1 ? c : 0;
}

// A thread that never touches Qt and waits, bounded, until it has an
// alternate signal stack (the request's handler cuts its poll short) or is
// released. It tells what it saw on a pipe, then stays until released.
class LateThread
{
public:
    explicit LateThread(bool blocksSignals = false)
    {
        if (pipe(m_seen) != 0 || pipe(m_release) != 0)
            return;
        m_thread = std::thread([this, blocksSignals] {
            if (blocksSignals) {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            m_tid = pid_t(syscall(SYS_gettid));
            if (write(m_seen[1], "r", 1) != 1)
                return;
            Seen seen = currentStack();
            struct pollfd released = {m_release[0], POLLIN, 0};
            for (int i = 0; i < 20 && !seen.stack && !blocksSignals; ++i) {
                if (poll(&released, 1, 1000) == 1)
                    break;
                seen = currentStack();
            }
            m_stack = seen;
            if (write(m_seen[1], seen.stack ? "y" : "n", 1) != 1)
                return;
            readByte(m_release[0]);
        });
    }

    ~LateThread()
    {
        end();
        for (int fd : {m_seen[0], m_seen[1], m_release[0], m_release[1]})
            close(fd);
    }

    // True once the thread runs.
    bool started() { return readByte(m_seen[0]) == 'r'; }

    // Its kernel thread id, once started.
    pid_t tid() const { return m_tid; }

    // What the thread saw, once it has seen it.
    Seen stack()
    {
        const char c = readByte(m_seen[0]);
        return c == 'y' || c == 'n' ? m_stack : Seen();
    }

    void end()
    {
        if (!m_thread.joinable())
            return;
        if (write(m_release[1], "x", 1) != 1)
            return;
        m_thread.join();
    }

private:
    int m_seen[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    Seen m_stack;
    pid_t m_tid = 0;
    std::thread m_thread;
};

// Start time of a thread of this process in clock ticks since boot, field
// 22 of its stat line; 0 when it cannot be read.
quint64 threadStart(pid_t tid)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0;
}

quint64 ticksSinceBoot()
{
    struct timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const quint64 hz = quint64(sysconf(_SC_CLK_TCK));
    return quint64(now.tv_sec) * hz + quint64(now.tv_nsec) * hz / 1000000000u;
}

// Runs the named test function again in a PID namespace of its own, where
// ns_last_pid can be wound back without handing other programs' ids out
// again. True when this is the outer run (the result is then the inner
// run's, already passed on); false inside, where the test goes on.
bool rerunInOwnPidNamespace(const QString &function)
{
    if (qgetenv("DOVRIK_OWN_PID_NAMESPACE") == "1")
        return false;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DOVRIK_OWN_PID_NAMESPACE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                 QCoreApplication::applicationFilePath(), function});
    if (!child.waitForStarted(10000)) {
        QTest::qSkip("unshare cannot be started here", __FILE__, __LINE__);
        return true;
    }
    if (!child.waitForFinished(120000)) {
        QTest::qFail("the run in a PID namespace of its own did not end", __FILE__, __LINE__);
        return true;
    }
    const QByteArray output = child.readAll();
    if (child.exitCode() != 0 && output.contains("unshare:")) {
        QTest::qSkip(qPrintable("no PID namespace of its own here: " + QString::fromLocal8Bit(output.trimmed())),
                     __FILE__, __LINE__);
        return true;
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        QTest::qFail(output.constData(), __FILE__, __LINE__);
        return true;
    }
    const int skip = output.indexOf("SKIP   :");
    if (skip >= 0) {
        QTest::qSkip(output.mid(skip, output.indexOf('\n', skip) - skip).constData(), __FILE__, __LINE__);
        return true;
    }
    const QByteArray passed = "PASS   : TestSignalStack::" + function.toLatin1() + "()";
    if (!output.contains(passed))
        QTest::qFail(output.constData(), __FILE__, __LINE__);
    return true;
}

// Waits, bounded, until the kernel has let go of a thread id that ended.
// Joined is not yet gone: under qemu-user the emulator's thread ends after
// the guest's join returns, and its id is free only then.
bool idFreed(pid_t tid)
{
    for (int i = 0; i < 2000 && syscall(SYS_tgkill, long(getpid()), long(tid), 0) == 0; ++i)
        usleep(1000);
    return syscall(SYS_tgkill, long(getpid()), long(tid), 0) != 0 && errno == ESRCH;
}

// Makes the next thread started get tid (root, in a PID namespace of its
// own). False when ns_last_pid cannot be written.
bool nextThreadGets(pid_t tid)
{
    QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (!lastPid.open(QIODevice::WriteOnly))
        return false;
    const QByteArray before = QByteArray::number(tid - 1);
    return lastPid.write(before) == before.size() && lastPid.flush();
}

// Start times count in clock ticks: a second thread with the id must start
// in a later one to be told apart, as it always is when ids come back after
// the kernel went once round all of them.
bool laterTickThan(quint64 start)
{
    for (int i = 0; i < 1000 && ticksSinceBoot() <= start + 1; ++i)
        usleep(1000);
    return ticksSinceBoot() > start + 1;
}

// Run by the scan between its listing and its requests.
std::function<void()> betweenListingAndRequests;
void callBetweenListingAndRequests()
{
    if (betweenListingAndRequests)
        betweenListingAndRequests();
}

} // namespace

class TestSignalStack : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        guard::unhookQObjectCreation();
        qtHookData[kAddQObject] = 0;
    }

    // Which threads have a stack of ours.
    void stackPerThread_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("hooked");
        QTest::addColumn<bool>("expected");
        QTest::newRow("QThread, hooked") << "qthread" << true << true;
        QTest::newRow("std::thread making a QObject, hooked") << "std-qobject" << true << true;
        QTest::newRow("std::thread asking for one itself") << "std-ensure" << false << true;
        QTest::newRow("std::thread without Qt, hooked") << "std-bare" << true << false;
        QTest::newRow("QThread, not hooked") << "qthread" << false << false;
        QTest::newRow("std::thread making a QObject, not hooked") << "std-qobject" << false << false;
    }

    void stackPerThread()
    {
        QFETCH(QString, kind);
        QFETCH(bool, hooked);
        QFETCH(bool, expected);
        if (hooked) {
            guard::hookQObjectCreation(guard::ensureSignalStack);
            QVERIFY(guard::qobjectCreationHooked());
        }
        const Seen seen = onThread(kind);
        QCOMPARE(seen.stack, expected);
        if (!expected)
            return;
        QCOMPARE(seen.size, guard::kSignalStackBytes);
    }

    // The stacks of threads that have ended are given back: a few are kept
    // for the next threads, the others unmapped with their guard pages.
    void stacksGivenBackWhenThreadsEnd()
    {
        guard::hookQObjectCreation(guard::ensureSignalStack);
        constexpr int kThreads = 3 * guard::kKeptSignalStacks;
        std::vector<Seen> seen(kThreads);
        std::atomic<int> arrived{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                QObject first;
                seen[size_t(i)] = currentStack();
                arrived.fetch_add(1);
                // All alive at once, so no two share a stack.
                while (!release.load())
                    usleep(1000);
            });
        }
        for (int i = 0; i < 10000 && arrived.load() < kThreads; ++i)
            usleep(1000);
        release.store(true);
        for (auto &t : threads)
            t.join();
        QCOMPARE(arrived.load(), kThreads);

        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        int stillMapped = 0;
        for (const Seen &s : seen) {
            QVERIFY(s.stack);
            QCOMPARE(s.size, guard::kSignalStackBytes);
            if (mapped(s.base - page, page + s.size))
                ++stillMapped;
        }
        QVERIFY2(stillMapped <= guard::kKeptSignalStacks, qPrintable(QString::number(stillMapped)));
        QVERIFY(stillMapped >= 1);

        // The next thread takes one of those kept.
        const Seen next = onThread(QStringLiteral("std-qobject"));
        bool reused = false;
        for (const Seen &s : seen)
            reused = reused || s.base == next.base;
        QVERIFY(reused);
    }

    // A stack that the thread had before its first QObject is not replaced,
    // and not unmapped when the thread ends.
    void foreignStackLeftAlone()
    {
        guard::hookQObjectCreation(guard::ensureSignalStack);
        const size_t bytes = 64 * 1024;
        void *foreign = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        QVERIFY(foreign != MAP_FAILED);
        Seen seen;
        std::thread thread([&] {
            stack_t stack = {};
            stack.ss_sp = foreign;
            stack.ss_size = bytes;
            if (sigaltstack(&stack, nullptr) != 0)
                return;
            QObject first;
            guard::ensureSignalStack();
            seen = currentStack();
        });
        thread.join();
        QVERIFY(seen.stack);
        QCOMPARE(static_cast<void *>(seen.base), foreign);
        QCOMPARE(seen.size, bytes);
        QVERIFY(mapped(foreign, bytes));
        munmap(foreign, bytes);
    }

    // Threads that were running before the shell set anything up (under the
    // phone's launcher, before main) get one when asked, unless they block
    // the request; a request left pending does no harm.
    void runningThreadsAsked_data()
    {
        QTest::addColumn<bool>("blocksSignals");
        QTest::newRow("thread that takes signals") << false;
        QTest::newRow("thread that blocks every signal") << true;
    }

    void runningThreadsAsked()
    {
        QFETCH(bool, blocksSignals);
        int ready[2];
        int go[2];
        QVERIFY(pipe(ready) == 0);
        QVERIFY(pipe(go) == 0);
        Seen seen;
        std::thread thread([&] {
            if (blocksSignals) {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            const Seen before = currentStack();
            if (write(ready[1], before.stack ? "y" : "n", 1) != 1)
                return;
            // The request arrives while the thread waits here, at the
            // latest when the read returns.
            if (readByte(go[0]) != 0)
                seen = currentStack();
        });
        // None before the request: nothing hooked, nothing asked.
        QCOMPARE(readByte(ready[0]), 'n');
        QVERIFY(guard::signalRunningThreads() >= 1);
        QCOMPARE(write(go[1], "x", 1), ssize_t(1));
        thread.join();
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            close(fd);
        QCOMPARE(seen.stack, !blocksSignals);
        if (seen.stack)
            QCOMPARE(seen.size, guard::kSignalStackBytes);
    }

    // The scan asks each thread without a stack once: a thread that got
    // its stack, one that blocks the request and one that has a stack of
    // its own are not asked again, so no library on them sees another
    // EINTR.
    void lateThreadsAskedOnce()
    {
        guard::signalRunningThreads(); // whatever ran before
        LateThread takes;
        LateThread blocks(true);
        int ownReady[2];
        int ownRelease[2];
        QVERIFY(pipe(ownReady) == 0);
        QVERIFY(pipe(ownRelease) == 0);
        std::thread own([&] {
            guard::ensureSignalStack();
            if (write(ownReady[1], "r", 1) == 1)
                readByte(ownRelease[0]);
        });
        QVERIFY(takes.started());
        QVERIFY(blocks.started());
        QCOMPARE(readByte(ownReady[0]), 'r');

        QCOMPARE(guard::signalRunningThreads(), 2);
        const Seen given = takes.stack();
        QVERIFY(given.stack);
        QCOMPARE(given.size, guard::kSignalStackBytes);
        QCOMPARE(guard::signalRunningThreads(), 0);

        QCOMPARE(write(ownRelease[1], "x", 1), ssize_t(1));
        own.join();
        for (int fd : {ownReady[0], ownReady[1], ownRelease[0], ownRelease[1]})
            close(fd);
    }

    // Stacks given by the request are given back once their threads have
    // ended, at the next scan: a few kept for new threads, the others
    // unmapped.
    void lateStacksGivenBackWhenThreadsEnd()
    {
        guard::signalRunningThreads();
        constexpr int kThreads = 3 * guard::kKeptSignalStacks;
        std::vector<std::unique_ptr<LateThread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back(new LateThread);
            QVERIFY(threads.back()->started());
        }
        QCOMPARE(guard::signalRunningThreads(), kThreads);
        std::vector<Seen> seen;
        for (auto &t : threads) {
            seen.push_back(t->stack());
            QVERIFY(seen.back().stack);
            t->end();
        }
        threads.clear();

        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const auto stillMapped = [&] {
            int n = 0;
            for (const Seen &s : seen)
                n += mapped(s.base - page, page + s.size) ? 1 : 0;
            return n;
        };
        // Nothing frees them until the scan sees their threads gone.
        QCOMPARE(stillMapped(), kThreads);
        QCOMPARE(guard::signalRunningThreads(), 0);
        const int kept = stillMapped();
        QVERIFY2(kept <= guard::kKeptSignalStacks, qPrintable(QString::number(kept)));
    }

    // A thread id that comes back for a new thread before the next scan:
    // the new thread is asked all the same. The kernel gives the next
    // thread the id after the one written to ns_last_pid (root, in this
    // PID namespace); another process that starts a thread in between takes
    // it first, and the test has nothing to show then.
    //
    // Winding ns_last_pid back would let other programs running beside this
    // test get the ids of their own processes that ended a moment ago: the
    // case runs again in a PID namespace of its own, where it has the ids
    // to itself.
    void reusedThreadIdAskedAgain()
    {
        if (rerunInOwnPidNamespace(QStringLiteral("reusedThreadIdAskedAgain")))
            return;
        guard::signalRunningThreads();
        LateThread first;
        QVERIFY(first.started());
        QCOMPARE(guard::signalRunningThreads(), 1);
        QVERIFY(first.stack().stack);
        const pid_t tid = first.tid();
        const quint64 firstStart = threadStart(tid);
        QVERIFY(firstStart > 0);
        first.end();
        QVERIFY(idFreed(tid));
        QVERIFY(laterTickThan(firstStart));
        if (!nextThreadGets(tid))
            QSKIP("ns_last_pid cannot be written here");
        LateThread second;
        QVERIFY(second.started());
        if (second.tid() != tid)
            QSKIP("another process took the thread id first");
        QCOMPARE(guard::signalRunningThreads(), 1);
        const Seen seen = second.stack();
        QVERIFY(seen.stack);
        QCOMPARE(seen.size, guard::kSignalStackBytes);
    }

    // The same id reused within one scan: the thread listed ends, and its
    // id goes to a new thread, after the listing but before the request is
    // sent. The request, and the stack it gives, go to the new thread; the
    // next scan must not take that stack back while the new thread runs on
    // it (as its own, or by handing it to the next thread that starts).
    void threadIdReusedDuringScanKeepsStack()
    {
        if (rerunInOwnPidNamespace(QStringLiteral("threadIdReusedDuringScanKeepsStack")))
            return;
        guard::signalRunningThreads();
        std::unique_ptr<LateThread> first(new LateThread);
        QVERIFY(first->started());
        const pid_t tid = first->tid();
        const quint64 firstStart = threadStart(tid);
        QVERIFY(firstStart > 0);

        std::unique_ptr<LateThread> second;
        QString problem;
        betweenListingAndRequests = [&] {
            first.reset(); // ended and joined before it was asked
            if (!idFreed(tid))
                problem = QStringLiteral("the first thread's id was not freed");
            else if (!laterTickThan(firstStart))
                problem = QStringLiteral("the clock did not move on");
            else if (!nextThreadGets(tid))
                problem = QStringLiteral("ns_last_pid cannot be written here");
            else {
                second.reset(new LateThread);
                if (!second->started())
                    problem = QStringLiteral("the second thread did not start");
            }
        };
        guard::signalRunningThreadsListed = callBetweenListingAndRequests;
        const int asked = guard::signalRunningThreads();
        guard::signalRunningThreadsListed = nullptr;
        betweenListingAndRequests = nullptr;
        if (problem.startsWith(QLatin1String("ns_last_pid")))
            QSKIP(qPrintable(problem));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(second);
        if (second->tid() != tid)
            QSKIP("another process took the thread id first");
        QCOMPARE(asked, 1);
        const Seen given = second->stack();
        QVERIFY(given.stack);
        QCOMPARE(given.size, guard::kSignalStackBytes);

        // Not asked again, and its stack neither unmapped nor handed on.
        QCOMPARE(guard::signalRunningThreads(), 0);
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        QVERIFY(mapped(given.base - page, page + given.size));
        const Seen next = onThread(QStringLiteral("std-ensure"));
        QVERIFY(next.stack);
        QVERIFY(next.base != given.base);
        second->end();
    }

    // A hook that was there first is still called, once, with each object;
    // hooking twice does not chain the shell's hook to itself; unhooking
    // puts the first one back.
    void earlierHookChained()
    {
        earlierHookCalls.store(0);
        qtHookData[kAddQObject] = reinterpret_cast<quintptr>(&earlierHook);
        guard::hookQObjectCreation(guard::ensureSignalStack);
        guard::hookQObjectCreation(guard::ensureSignalStack);
        QVERIFY(guard::qobjectCreationHooked());

        Seen seen;
        QObject *made = nullptr;
        std::thread thread([&] {
            QObject first;
            made = &first;
            seen = currentStack();
        });
        thread.join();
        QVERIFY(seen.stack);
        // The thread's own adopted-thread object comes first, then ours.
        QCOMPARE(earlierHookSaw.load(), made);
        QVERIFY(earlierHookCalls.load() >= 1);
        const int calls = earlierHookCalls.load();
        {
            QObject another;
            QCOMPARE(earlierHookCalls.load(), calls + 1);
        }

        guard::unhookQObjectCreation();
        QVERIFY(!guard::qobjectCreationHooked());
        QCOMPARE(qtHookData[kAddQObject], reinterpret_cast<quintptr>(&earlierHook));
    }
};

QTEST_GUILESS_MAIN(TestSignalStack)
#include "tst_signalstack.moc"
