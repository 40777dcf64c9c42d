// Test-only hooks that fixture QML uses to act like the user-interface side
// of the shell, or to fail on purpose.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QStandardPaths>
#include <QThread>
#include <QtQml>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// Blocks the calling thread the way a stuck main loop would: in the kernel,
// not spinning.
void blockFor(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Keeps the calling thread busy on a CPU for ms, in no system call: the
// clock is read through the vDSO where there is one.
__attribute__((noinline)) void spinFor(int ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long until = start.tv_sec * 1000LL + start.tv_nsec / 1000000 + ms;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= until)
            return;
    }
}

// Blocks in read on fd until a byte comes; a signal handled with SA_RESTART
// does not end the read.
__attribute__((noinline)) int readOneByte(int fd)
{
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    return n == 1 ? byte : -1;
}

// Blocks for ms with every real-time signal held back: a thread that takes
// no signal, as one in uninterruptible sleep. They come in afterwards.
__attribute__((noinline)) void sleepDeaf(int ms)
{
    sigset_t realtime;
    sigemptyset(&realtime);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&realtime, sig);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &realtime, &before);
    blockFor(ms);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Parks the calling thread in uninterruptible sleep for about ms: vfork
// holds the parent until the child, which shares its memory, has ended.
// Returns whether it held the parent (an emulator may make it a fork).
__attribute__((noinline)) bool sleepUninterruptible(int ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = vfork();
    if (child == 0) {
        struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    if (child < 0)
        return false;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const long long heldMs = (end.tv_sec - start.tv_sec) * 1000LL + (end.tv_nsec - start.tv_nsec) / 1000000;
    return heldMs >= ms - 100;
}

// Straight to descriptor 2, past the shell's message handler, so a fixture
// can speak while the shell is torn down.
void say(const QByteArray &line)
{
    const QByteArray bytes = "fixture: " + line + '\n';
    if (::write(STDERR_FILENO, bytes.constData(), size_t(bytes.size())) < 0) {
        // nothing to be done in a fixture
    }
}

// A lock that a named thread holds while it sleeps, and the function it
// sleeps in, for a trace to name.
std::mutex heldLock;

__attribute__((noinline)) void holdLock(int ms)
{
    blockFor(ms);
    heldLock.unlock();
}

// Starts "dovrik-holder", which takes heldLock and sleeps ms with it, then
// waits for the lock itself, the way a main loop hangs on a lock another
// thread keeps. Says the holder's thread id.
void waitForHeldLock(int ms)
{
    std::atomic<bool> holding{false};
    std::thread([ms, &holding] {
        pthread_setname_np(pthread_self(), "dovrik-holder");
        heldLock.lock();
        say("holder " + QByteArray::number(qlonglong(syscall(SYS_gettid))));
        holding.store(true);
        holdLock(ms);
    }).detach();
    while (!holding.load())
        blockFor(1);
    heldLock.lock();
    heldLock.unlock();
}

// Sleeps for good on a thread named "dovrik-sleeper".
__attribute__((noinline)) void sleepForever()
{
    for (;;)
        blockFor(60000);
}

struct NullTarget
{
    char before[0x28];
    int field;
};

// Not instrumented: the sanitizers would report the write instead of letting
// it fault.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeNull()
{
    // Both volatile: the compiler may neither assume the pointer nor drop
    // the store.
    volatile NullTarget *volatile target = nullptr;
    target->field = 1;
}

// Not instrumented either: UBSan would stop the process before the CPU
// sees the division.
__attribute__((noinline, no_sanitize("undefined"))) int divideByZero()
{
    volatile int numerator = 1;
    volatile int denominator = 0;
    return numerator / denominator;
}

// Read through a volatile, so the compiler can neither see that the
// recursion never ends nor turn it into a loop.
volatile int recursionStop = -1;

// Unbounded native recursion: each level keeps a frame of its own, so the
// thread's stack runs out.
__attribute__((noinline)) int recurseWithoutEnd(int depth)
{
    volatile char frame[256];
    frame[depth & 255] = static_cast<char>(depth);
    if (depth == recursionStop)
        return 0;
    return recurseWithoutEnd(depth + 1) + frame[(depth + 1) & 255];
}

__attribute__((noinline)) void callAbort()
{
    abort();
}

// The way a failed check ends the process: Qt aborts after the handler.
__attribute__((noinline)) void callFatal()
{
    qFatal("fixture: fatal on purpose, %d of %d", 1, 1);
}

// A fault that a fixture asks for on a thread of its choosing.
enum class Deed { None, NullWrite, Overflow, Abort };

Deed deedNamed(const QString &name)
{
    if (name == QLatin1String("null-write"))
        return Deed::NullWrite;
    if (name == QLatin1String("overflow"))
        return Deed::Overflow;
    if (name == QLatin1String("abort"))
        return Deed::Abort;
    return Deed::None;
}

// Touches nothing of Qt: a thread that must stay unknown to Qt runs it.
__attribute__((noinline)) void doDeed(Deed deed)
{
    switch (deed) {
    case Deed::NullWrite:
        writeNull();
        break;
    case Deed::Overflow:
        recurseWithoutEnd(0);
        break;
    case Deed::Abort:
        callAbort();
        break;
    case Deed::None:
        break;
    }
}

// Threads still to arrive before any of them acts; they all act at once.
std::atomic<int> threadsToArrive{0};

void arriveAndWait()
{
    threadsToArrive.fetch_sub(1);
    while (threadsToArrive.load() > 0) {
    }
}

class DeedThread : public QThread
{
public:
    DeedThread(Deed deed, bool together)
        : m_deed(deed)
        , m_together(together)
    {
    }

protected:
    void run() override
    {
        if (m_together)
            arriveAndWait();
        doDeed(m_deed);
    }

private:
    const Deed m_deed;
    const bool m_together;
};

// The file an agent writes when it is sent SIGTERM; set before the fork.
char agentMarker[512];

// Runs in the agent's signal handler: POSIX calls only.
void agentTerminated(int)
{
    const int fd = ::open(agentMarker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static const char text[] = "SIGTERM\n";
        if (::write(fd, text, sizeof text - 1) < 0) {
            // nothing to be done in an agent that is going away
        }
        ::close(fd);
    }
    _exit(0);
}

// The SIGHUP of PR_SET_PDEATHSIG: the shell has gone. A SIGTERM that it sent
// just before may still be pending here, and the lower-numbered SIGHUP is
// delivered first: that SIGTERM still counts.
void agentOrphaned(int)
{
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1)
        agentTerminated(SIGTERM);
    _exit(0);
}

__attribute__((noinline)) void throwOne()
{
    throw std::runtime_error("fixture");
}

// Throws and catches on a thread of its own; whether that was done within
// ms. Where libgcc is older than GCC 12 the throw looks up each frame with
// the loader's lock held: a lock left held by a walk keeps it for ever.
bool throwOnAnotherThread(int ms)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::thread([fd = fds[1]] {
        try {
            throwOne();
        } catch (const std::runtime_error &) {
        }
        if (::write(fd, "x", 1) < 0) {
            // the reader sees nothing and says so
        }
        ::close(fd);
    }).detach();
    struct pollfd p = {fds[0], POLLIN, 0};
    const bool done = poll(&p, 1, ms) > 0;
    // Left open when not done: the thread may still write.
    if (done)
        ::close(fds[0]);
    return done;
}

} // namespace

// A function that faults with its frame pointer spoilt: its unwind data
// says the caller's frame is found through that register, so an unwinder
// that goes past it reads from an unmapped page.
extern "C" void dovrikFaultWithBrokenFrame();
#if defined(__x86_64__)
asm(".pushsection .text\n"
    ".type dovrikFaultWithBrokenFrame, @function\n"
    "dovrikFaultWithBrokenFrame:\n"
    ".cfi_startproc\n"
    "  pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "  movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "  movq $0x10, %rbp\n"
    "  xorl %eax, %eax\n"
    "  movl $1, (%rax)\n"
    "  ud2\n"
    ".cfi_endproc\n"
    ".size dovrikFaultWithBrokenFrame, .-dovrikFaultWithBrokenFrame\n"
    ".popsection\n");
#elif defined(__aarch64__)
asm(".pushsection .text\n"
    ".type dovrikFaultWithBrokenFrame, %function\n"
    "dovrikFaultWithBrokenFrame:\n"
    ".cfi_startproc\n"
    "  stp x29, x30, [sp, #-16]!\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset 29, -16\n"
    ".cfi_offset 30, -8\n"
    "  mov x29, sp\n"
    ".cfi_def_cfa_register 29\n"
    "  mov x29, #0x10\n"
    "  mov x0, #0\n"
    "  str w1, [x0]\n"
    "  brk #0\n"
    ".cfi_endproc\n"
    ".size dovrikFaultWithBrokenFrame, .-dovrikFaultWithBrokenFrame\n"
    ".popsection\n");
#elif defined(__i386__)
asm(".pushsection .text\n"
    ".type dovrikFaultWithBrokenFrame, @function\n"
    "dovrikFaultWithBrokenFrame:\n"
    ".cfi_startproc\n"
    "  pushl %ebp\n"
    ".cfi_def_cfa_offset 8\n"
    ".cfi_offset %ebp, -8\n"
    "  movl %esp, %ebp\n"
    ".cfi_def_cfa_register %ebp\n"
    "  movl $0x10, %ebp\n"
    "  xorl %eax, %eax\n"
    "  movl $1, (%eax)\n"
    "  ud2\n"
    ".cfi_endproc\n"
    ".size dovrikFaultWithBrokenFrame, .-dovrikFaultWithBrokenFrame\n"
    ".popsection\n");
#elif defined(__arm__)
// ARM's EHABI unwind table, not DWARF CFI, is what the unwinder reads here.
asm(".pushsection .text\n"
    ".syntax unified\n"
    ".arm\n"
    ".p2align 2\n"
    ".type dovrikFaultWithBrokenFrame, %function\n"
    "dovrikFaultWithBrokenFrame:\n"
    ".fnstart\n"
    "  push {r11, lr}\n"
    ".save {r11, lr}\n"
    "  mov r11, sp\n"
    ".setfp r11, sp\n"
    "  mov r11, #0x10\n"
    "  mov r0, #0\n"
    "  str r1, [r0]\n"
    "  udf #0\n"
    ".fnend\n"
    ".size dovrikFaultWithBrokenFrame, .-dovrikFaultWithBrokenFrame\n"
    ".popsection\n");
#else
#define DOVRIK_NO_BROKEN_FRAME
#endif

// Faults with the stack pointer and the frame pointer set to 0x10, as a wild
// write or a bad longjmp leaves them: an illegal instruction, a load from
// address, or the tgkill system call for the signals that no instruction
// raises on every architecture. Nothing after the stack is wrecked may touch
// it, so each is one piece of assembly with its inputs in fixed registers.
namespace {

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)

[[noreturn]] __attribute__((noinline)) void illegalOnWreckedStack()
{
#if defined(__x86_64__)
    asm volatile("movq $0x10, %%rsp\n\tmovq $0x10, %%rbp\n\tud2" ::: "memory");
#elif defined(__i386__)
    asm volatile("movl $0x10, %%esp\n\tmovl $0x10, %%ebp\n\tud2" ::: "memory");
#elif defined(__aarch64__)
    asm volatile("mov x9, #0x10\n\tmov sp, x9\n\tmov x29, x9\n\tudf #0" ::: "x9", "memory");
#else
    asm volatile("mov r12, #0x10\n\tmov sp, r12\n\tmov r11, r12\n\tmov r7, r12\n\tudf #0" ::: "r12", "memory");
#endif
    __builtin_unreachable();
}

[[noreturn]] __attribute__((noinline)) void loadOnWreckedStack(const volatile void *address)
{
#if defined(__x86_64__)
    asm volatile("movq $0x10, %%rsp\n\tmovq $0x10, %%rbp\n\tmovl (%%rdi), %%eax\n\tud2"
                 :: "D"(address) : "rax", "memory");
#elif defined(__i386__)
    asm volatile("movl $0x10, %%esp\n\tmovl $0x10, %%ebp\n\tmovl (%%ecx), %%eax\n\tud2"
                 :: "c"(address) : "eax", "memory");
#elif defined(__aarch64__)
    register const volatile void *x0 asm("x0") = address;
    asm volatile("mov x9, #0x10\n\tmov sp, x9\n\tmov x29, x9\n\tldr w9, [x0]\n\tudf #0"
                 :: "r"(x0) : "x9", "memory");
#else
    register const volatile void *r0 asm("r0") = address;
    asm volatile("mov r12, #0x10\n\tmov sp, r12\n\tmov r11, r12\n\tmov r7, r12\n\tldr r12, [r0]\n\tudf #0"
                 :: "r"(r0) : "r12", "memory");
#endif
    __builtin_unreachable();
}

[[noreturn]] __attribute__((noinline)) void signalOnWreckedStack(long pid, long tid, long sig)
{
#if defined(__x86_64__)
    asm volatile("movq $0x10, %%rsp\n\tmovq $0x10, %%rbp\n\tsyscall\n\tud2"
                 :: "a"(long(SYS_tgkill)), "D"(pid), "S"(tid), "d"(sig) : "rcx", "r11", "memory");
#elif defined(__i386__)
    asm volatile("movl $0x10, %%esp\n\tmovl $0x10, %%ebp\n\tint $0x80\n\tud2"
                 :: "a"(long(SYS_tgkill)), "b"(pid), "c"(tid), "d"(sig) : "memory");
#elif defined(__aarch64__)
    register long x0 asm("x0") = pid;
    register long x1 asm("x1") = tid;
    register long x2 asm("x2") = sig;
    register long x8 asm("x8") = SYS_tgkill;
    asm volatile("mov x9, #0x10\n\tmov sp, x9\n\tmov x29, x9\n\tsvc #0\n\tudf #0"
                 :: "r"(x0), "r"(x1), "r"(x2), "r"(x8) : "x9", "memory");
#else
    // r7 carries the call number (it is the Thumb frame pointer, left
    // unnamed here: the compiler may not be told it changes).
    register long r0 asm("r0") = pid;
    register long r1 asm("r1") = tid;
    register long r2 asm("r2") = sig;
    asm volatile("mov r12, #0x10\n\tmov sp, r12\n\tmov r11, r12\n\tmovw r7, %[nr]\n\tsvc #0\n\tudf #0"
                 :: "r"(r0), "r"(r1), "r"(r2), [nr] "i"(SYS_tgkill) : "r12", "memory");
#endif
    __builtin_unreachable();
}

#define DOVRIK_WRECKED_STACK
#endif

} // namespace

// A thread that a library starts after main with pthread_create and that
// never touches Qt: it waits until it has an alternate signal stack (the
// shell's heartbeat asks it to give itself one; the request's handler cuts
// the poll short), says so, and then does its deed. Without a stack after
// bound it says that instead and does the deed all the same.
namespace latethread {

void tell(const char *text)
{
    if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
        // nothing to be done in a fixture
    }
}

bool hasAltStack()
{
    stack_t current = {};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

void *run(void *argument)
{
    const Deed deed = static_cast<Deed>(reinterpret_cast<intptr_t>(argument));
    // Bounded: 20 waits of at most 1 s, several heartbeats' worth.
    bool stack = hasAltStack();
    for (int i = 0; i < 20 && !stack; ++i) {
        poll(nullptr, 0, 1000);
        stack = hasAltStack();
    }
    tell(stack ? "fixture: late thread has a signal stack\n" : "fixture: late thread has no signal stack\n");
    doDeed(deed);
    return nullptr;
}

bool start(Deed deed)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, reinterpret_cast<void *>(intptr_t(deed))) != 0)
        return false;
    pthread_detach(thread);
    return true;
}

} // namespace latethread

class TestHooks : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    ~TestHooks() override
    {
        // Destroyed with the QML engine, that is in the shell's teardown
        // after the event loop has returned.
        if (m_teardownBlockMs <= 0)
            return;
        if (!m_teardownFile.isEmpty())
            writeFile(m_teardownFile);
        say("blocking in teardown");
        blockFor(m_teardownBlockMs);
        if (!m_teardownWarning.isEmpty())
            qWarning("%s", qPrintable(m_teardownWarning));
    }

    Q_INVOKABLE int dumpable() const { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }

    Q_INVOKABLE QString env(const QString &name) const
    {
        return QString::fromLocal8Bit(qgetenv(name.toLocal8Bit().constData()));
    }

    Q_INVOKABLE QString appData() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }

    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }

    // Entries of a folder, hidden ones and "." and ".." left out.
    Q_INVOKABLE int entryCount(const QString &folder) const
    {
        return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    }

    Q_INVOKABLE void writeFile(const QString &path) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write("plaintext\n");
    }

    // The whole file as UTF-8 text; empty when it cannot be read.
    Q_INVOKABLE QString readFile(const QString &path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    Q_INVOKABLE void say(const QString &line) const { ::say(line.toUtf8()); }

    // Sets "dovrikAgentPids" on the application object from the
    // comma-separated DOVRIK_TEST_AGENT_PIDS; elements that are not numbers
    // stay strings. No variable: no property.
    Q_INVOKABLE void publishAgentPids() const
    {
        if (!qEnvironmentVariableIsSet("DOVRIK_TEST_AGENT_PIDS"))
            return;
        QVariantList pids;
        const QString spec = QString::fromLocal8Bit(qgetenv("DOVRIK_TEST_AGENT_PIDS"));
        for (const QString &part : spec.split(QLatin1Char(','))) {
            if (part.isEmpty())
                continue;
            bool ok = false;
            const int pid = part.toInt(&ok);
            pids.append(ok ? QVariant(pid) : QVariant(part));
        }
        QCoreApplication::instance()->setProperty("dovrikAgentPids", pids);
    }

    Q_INVOKABLE void blockMainLoop(int ms) const { blockFor(ms); }

    // Ways for the main loop to hang for a stall trace to show: "spin" (on
    // a CPU, in no system call), "sleep" (nanosleep), "fifo" (read on the
    // FIFO at path, until someone writes a byte into it), "deaf" (asleep
    // with real-time signals held back), "uninterruptible" (vfork: says
    // "fixture: not held" when that did not hold the thread). ms for all
    // but "fifo". False for a name it does not know, or a FIFO it cannot
    // open.
    Q_INVOKABLE bool hangMainLoop(const QString &how, int ms, const QString &path = QString()) const
    {
        if (how == QLatin1String("spin")) {
            spinFor(ms);
        } else if (how == QLatin1String("sleep")) {
            blockFor(ms);
        } else if (how == QLatin1String("fifo")) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return false;
            readOneByte(fd);
            ::close(fd);
        } else if (how == QLatin1String("deaf")) {
            sleepDeaf(ms);
        } else if (how == QLatin1String("lock")) {
            waitForHeldLock(ms);
        } else if (how == QLatin1String("uninterruptible")) {
            if (!sleepUninterruptible(ms))
                ::say("not held");
        } else {
            return false;
        }
        return true;
    }

    Q_INVOKABLE bool throwOnAnotherThread(int ms) const { return ::throwOnAnotherThread(ms); }

    Q_INVOKABLE void blockInAboutToQuit(int ms)
    {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [ms] {
            ::say("blocking in aboutToQuit");
            blockFor(ms);
        });
    }

    // Writes file (if given), blocks, then raises warning (if given) as a
    // warning when this object is destroyed.
    Q_INVOKABLE void blockInTeardown(int ms, const QString &file = QString(), const QString &warning = QString())
    {
        m_teardownBlockMs = ms;
        m_teardownFile = file;
        m_teardownWarning = warning;
    }

    Q_INVOKABLE void writeThroughNull() const { writeNull(); }

    // x86 traps (SIGFPE); AArch64 returns 0 and goes on; ARM32 has no divide
    // instruction, and libgcc's helper raises SIGFPE, then returns 0.
    Q_INVOKABLE int divideByZero() const { return ::divideByZero(); }

    Q_INVOKABLE void overflowStack() const { recurseWithoutEnd(0); }

    Q_INVOKABLE void abortNow() const { callAbort(); }

    // A thread named "dovrik-sleeper" that sleeps for good; says its id.
    // With signalStackBytes, it first gives itself an alternate signal
    // stack of that size, as a library may for its own threads.
    Q_INVOKABLE void startSleeper(int signalStackBytes) const
    {
        std::atomic<bool> started{false};
        std::thread([&started, signalStackBytes] {
            pthread_setname_np(pthread_self(), "dovrik-sleeper");
            if (signalStackBytes > 0) {
                stack_t own = {};
                own.ss_size = size_t(signalStackBytes);
                own.ss_sp = mmap(nullptr, own.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                                 -1, 0);
                if (own.ss_sp == MAP_FAILED || sigaltstack(&own, nullptr) != 0)
                    ::say("sleeper without its signal stack");
            }
            ::say("sleeper " + QByteArray::number(qlonglong(syscall(SYS_gettid))));
            started.store(true);
            sleepForever();
        }).detach();
        while (!started.load())
            blockFor(1);
    }

    Q_INVOKABLE void fatalNow() const { callFatal(); }

    // False where the fixture has no such function for the architecture.
    Q_INVOKABLE bool faultWithBrokenFrame() const
    {
#ifdef DOVRIK_NO_BROKEN_FRAME
        return false;
#else
        dovrikFaultWithBrokenFrame();
        return true;
#endif
    }

    // False where the fixture cannot wreck the stack on this architecture or
    // knows no such signal; otherwise it does not come back. SIGBUS is a
    // load past the end of a file mapped longer than it is.
    Q_INVOKABLE bool faultOnWreckedStack(const QString &signalName) const
    {
#ifdef DOVRIK_WRECKED_STACK
        if (signalName == QLatin1String("SIGILL"))
            illegalOnWreckedStack();
        if (signalName == QLatin1String("SIGSEGV"))
            loadOnWreckedStack(reinterpret_cast<const volatile void *>(uintptr_t(0x28)));
        if (signalName == QLatin1String("SIGBUS")) {
            const QByteArray path = QFile::encodeName(appData() + QStringLiteral("/short-file"));
            QDir().mkpath(appData());
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const long page = sysconf(_SC_PAGESIZE);
            void *mapped = fd >= 0 ? mmap(nullptr, size_t(page), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
            if (mapped == MAP_FAILED)
                return false;
            loadOnWreckedStack(mapped);
        }
        const int sig = signalName == QLatin1String("SIGABRT") ? SIGABRT
                : signalName == QLatin1String("SIGFPE")        ? SIGFPE
                                                               : 0;
        if (sig != 0)
            signalOnWreckedStack(long(::getpid()), long(syscall(SYS_gettid)), long(sig));
#else
        Q_UNUSED(signalName)
#endif
        return false;
    }

    // Does fault ("null-write", "overflow", "abort") on a new thread of
    // kind: "qthread" (a QThread), "std-qobject" (a std::thread that makes a
    // QObject first), "std-bare" (a std::thread that never touches Qt),
    // "pthread-late" (a POSIX thread that never touches Qt and waits for its
    // signal stack first). The
    // thread is never joined: the process is meant to die of it. False for
    // a name it does not know. "named": a std::thread named "dovrik-named".
    Q_INVOKABLE bool faultOnThread(const QString &kind, const QString &fault) const
    {
        const Deed deed = deedNamed(fault);
        if (deed == Deed::None)
            return false;
        if (kind == QLatin1String("qthread")) {
            (new DeedThread(deed, false))->start();
        } else if (kind == QLatin1String("std-qobject")) {
            std::thread([deed] {
                QObject first;
                doDeed(deed);
            }).detach();
        } else if (kind == QLatin1String("std-bare")) {
            std::thread([deed] { doDeed(deed); }).detach();
        } else if (kind == QLatin1String("named")) {
            // Named the way a library names its workers.
            std::thread([deed] {
                pthread_setname_np(pthread_self(), "dovrik-named");
                doDeed(deed);
            }).detach();
        } else if (kind == QLatin1String("pthread-late")) {
            return latethread::start(deed);
        } else {
            return false;
        }
        return true;
    }

    // Starts one QThread per fault in the list; they all wait for each
    // other and then do their faults at the same moment.
    Q_INVOKABLE bool faultOnThreadsAtOnce(const QStringList &faults) const
    {
        for (const QString &fault : faults) {
            if (deedNamed(fault) == Deed::None)
                return false;
        }
        threadsToArrive.store(faults.size());
        for (const QString &fault : faults)
            (new DeedThread(deedNamed(fault), true))->start();
        return true;
    }

    Q_INVOKABLE void raiseSignal(int sig) const { ::kill(::getpid(), sig); }

    // Whether an object is exported at path on the shell's own connection
    // to the session bus.
    Q_INVOKABLE bool exported(const QString &path) const
    {
        return QDBusConnection::sessionBus().objectRegisteredAt(path) != nullptr;
    }

    // Starts an agent process (a child of the shell, as the user interface
    // would start one) that writes "SIGTERM" to marker when it gets that
    // signal, and adds it to "dovrikAgentPids". Returns its id, or -1.
    // Inside a sandbox the id is the one of the sandbox's PID namespace.
    Q_INVOKABLE int spawnAgent(const QString &marker) const
    {
        const QByteArray path = QFile::encodeName(marker);
        if (path.size() >= int(sizeof agentMarker))
            return -1;
        std::memcpy(agentMarker, path.constData(), size_t(path.size()) + 1);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Goes when the shell goes, as agents do, but not by SIGTERM:
            // only the shell's own SIGTERM may leave the marker.
            prctl(PR_SET_PDEATHSIG, SIGHUP);
            if (::getppid() != parent)
                _exit(0);
            // The shell's handlers came along with the fork.
            signal(SIGINT, SIG_DFL);
            struct sigaction sa = {};
            sa.sa_handler = agentTerminated;
            sigemptyset(&sa.sa_mask);
            sigaddset(&sa.sa_mask, SIGHUP);
            sigaction(SIGTERM, &sa, nullptr);
            struct sigaction orphaned = {};
            orphaned.sa_handler = agentOrphaned;
            sigemptyset(&orphaned.sa_mask);
            sigaddset(&orphaned.sa_mask, SIGTERM);
            sigaction(SIGHUP, &orphaned, nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (;;)
                pause();
        }
        if (pid < 0)
            return -1;
        QVariantList pids = QCoreApplication::instance()->property("dovrikAgentPids").toList();
        pids.append(int(pid));
        QCoreApplication::instance()->setProperty("dovrikAgentPids", pids);
        return int(pid);
    }

private:
    int m_teardownBlockMs = 0;
    QString m_teardownFile;
    QString m_teardownWarning;
};

class DovrikTestPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterSingletonType<TestHooks>(uri, 1, 0, "TestHooks",
                                            [](QQmlEngine *, QJSEngine *) -> QObject * { return new TestHooks; });
    }
};

#include "testhooks.moc"
