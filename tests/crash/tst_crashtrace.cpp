// The call stack after the crash record: the memory-map reading it rests on
// and the stack scan on stacks and code made up here, in process; the real
// executable dying of a stack overflow, a null write, abort() and a fault
// inside the handler itself, each in a child process; and
// scripts/symbolize-crash on what they leave.

#include "agentprocess.h"
#include "countingagent.h"
#include "crashdeadline.h"
#include "crashgate.h"
#include "crashhandler.h"
#include "elfsymbols.h"
#include "fullpipe.h"
#include "guardstate.h"
#include "processwait.h"
#include "procmaps.h"
#include "shellrun.h"
#include "signalframeprobe.h"
#include "signalstack.h"
#include "stackscan.h"
#include "stackwalk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

// Under AddressSanitizer: its runtime would give every thread it starts a
// signal stack of its own, too small for its frames in the crash handler;
// the threads here crash on their own stacks, as the shell's threads
// without one do. Read by the runtime at start-up; no effect without it.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options()
{
    return "use_sigaltstack=0";
}

namespace {

const QRegularExpression &recordLine()
{
    static const QRegularExpression re(QStringLiteral("^\n=== \\[CRASH\\] fatal (\\w+) at 0x[0-9a-f]{16} ===\n"));
    return re;
}

const QRegularExpression &traceLine()
{
    static const QRegularExpression re(
            QStringLiteral("^  #(\\d\\d) 0x([0-9a-f]+) (?:(/.+?)\\+0x([0-9a-f]+)|\\?)( \\(scanned\\))?"
                           "(?: (\\S+)\\+0x([0-9a-f]+))?$"));
    return re;
}

// The lines between the record and the call stack: the thread, the cause,
// the fatal message, the registers.
const QRegularExpression &headerLine()
{
    static const QRegularExpression re(QStringLiteral("^  thread \\d+ (?:\"[^\"]*\"|\\?)$|^  cause \\S.*$"
                                                      "|^  fatal message: .*$|^ (?: [a-z][a-z0-9]* 0x[0-9a-f]{8,16})+$"));
    return re;
}

const QRegularExpression &buildIdLine()
{
    static const QRegularExpression re(QStringLiteral("^  build-id ([0-9a-f]+|none|\\?) (/.+)$"));
    return re;
}

// What the record says before and after the call stack.
struct RecordHeader
{
    QString thread;        // "  thread <tid> \"<name>\""
    QString cause;         // "  cause ..."
    QString fatalMessage;  // the text after "  fatal message: "
    QMap<QString, quint64> registers; // by name
    QMap<QString, QString> buildIds; // by module path
    // The other threads' lines, each from its "  thread " line on.
    QStringList otherThreads;
};

struct Frame
{
    int number = -1;
    QString module; // empty for "?"
    QString function; // from the module's own symbol tables; empty when none
    quint64 address = 0;
    quint64 offset = 0;
    bool scanned = false; // found by the stack scan, after the unwinder's
};

int unwoundFrames(const std::vector<Frame> &frames)
{
    int n = 0;
    while (n < int(frames.size()) && !frames[size_t(n)].scanned)
        ++n;
    return n;
}

// The line that ends a walk stopped by a fault in the unwinder.
const QRegularExpression &walkStoppedByFault()
{
    static const QRegularExpression re(
            QStringLiteral("^  -- walk stopped by (SIGSEGV|SIGBUS) at 0x[0-9a-f]{16} while reading the stack$"));
    return re;
}

// The trace after the one crash record, line by line, with the line that
// ends a walk stopped early in *walkEnd (empty when it finished). Fails
// (empty) on a line of any other shape, so nothing but the record and the
// trace is in the log.
std::vector<Frame> traceAfterRecord(const QByteArray &log, QString *why, QString *walkEnd = nullptr,
                                    QString *signalName = nullptr, RecordHeader *header = nullptr)
{
    RecordHeader ignored;
    if (header == nullptr)
        header = &ignored;
    if (walkEnd != nullptr)
        walkEnd->clear();
    std::vector<Frame> frames;
    const QString text = QString::fromUtf8(log);
    const QRegularExpressionMatch record = recordLine().match(text);
    if (!record.hasMatch()) {
        *why = QStringLiteral("no record at the start:\n") + text;
        return {};
    }
    if (signalName != nullptr)
        *signalName = record.captured(1);
    const QString rest = text.mid(record.capturedLength());
    if (rest.isEmpty())
        return frames;
    if (!rest.endsWith(QLatin1Char('\n'))) {
        *why = QStringLiteral("trace does not end with a line feed:\n") + text;
        return {};
    }
    QStringList lines = rest.left(rest.size() - 1).split(QLatin1Char('\n'));
    while (!lines.isEmpty() && headerLine().match(lines.first()).hasMatch()) {
        const QString line = lines.takeFirst();
        if (line.startsWith(QStringLiteral("  thread ")))
            header->thread = line;
        else if (line.startsWith(QStringLiteral("  cause ")))
            header->cause = line;
        else if (line.startsWith(QStringLiteral("  fatal message: ")))
            header->fatalMessage = line.mid(17);
        else {
            QStringList words = line.split(QLatin1Char(' '));
            words.removeAll(QString());
            for (int i = 0; i + 1 < words.size(); i += 2)
                header->registers.insert(words.at(i), words.at(i + 1).mid(2).toULongLong(nullptr, 16));
        }
    }
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).startsWith(QStringLiteral("  thread "))) {
            header->otherThreads = lines.mid(i);
            lines = lines.mid(0, i);
            break;
        }
    }
    while (!lines.isEmpty()) {
        const QRegularExpressionMatch m = buildIdLine().match(lines.last());
        if (!m.hasMatch())
            break;
        header->buildIds.insert(m.captured(2), m.captured(1));
        lines.removeLast();
    }
    if (lines.isEmpty())
        return frames;
    if (walkEnd != nullptr && lines.last().startsWith(QStringLiteral("  -- ")))
        *walkEnd = lines.takeLast();
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = traceLine().match(line);
        if (!m.hasMatch()) {
            *why = QStringLiteral("not a trace line: \"") + line + QStringLiteral("\" in\n") + text;
            return {};
        }
        Frame f;
        f.number = m.captured(1).toInt();
        f.address = m.captured(2).toULongLong(nullptr, 16);
        f.module = m.captured(3);
        f.offset = m.captured(4).toULongLong(nullptr, 16);
        f.scanned = !m.captured(5).isEmpty();
        f.function = m.captured(6);
        if (!f.scanned && !frames.empty() && frames.back().scanned) {
            *why = QStringLiteral("an unwound frame after a scanned one:\n") + text;
            return {};
        }
        frames.push_back(f);
    }
    return frames;
}

// Runs the symbolizer over text; its output lines, or an empty list (with
// the reason in *why) when it fails.
QStringList symbolize(const QByteArray &text, const QStringList &options, QString *why)
{
    QProcess proc;
    proc.start(QStringLiteral("python3"), QStringList{QStringLiteral(DOVRIK_SYMBOLIZER)} + options);
    if (!proc.waitForStarted(10000)) {
        *why = QStringLiteral("symbolizer did not start");
        return {};
    }
    proc.write(text);
    proc.closeWriteChannel();
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) {
        *why = QStringLiteral("symbolizer failed: ") + QString::fromUtf8(proc.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(proc.readAllStandardOutput()).split(QLatin1Char('\n'));
}

// The frame lines of the first thread's trace: the other threads' follow
// it, each from its "  thread " line on.
QStringList traceLinesOf(const QStringList &lines)
{
    QStringList out;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("  thread ")) && !out.isEmpty())
            break;
        if (line.startsWith(QStringLiteral("  #")))
            out << line;
    }
    return out;
}

// A finite stack limit for the shells started while it is in place (they
// inherit it); this process gets its own back afterwards.
class StackLimit
{
public:
    explicit StackLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_STACK, &m_saved);
        struct rlimit limit = m_saved;
        limit.rlim_cur = m_saved.rlim_max == RLIM_INFINITY ? bytes : qMin(bytes, m_saved.rlim_max);
        setrlimit(RLIMIT_STACK, &limit);
    }
    ~StackLimit() { setrlimit(RLIMIT_STACK, &m_saved); }

private:
    struct rlimit m_saved;
};

// The agents fixture with one published agent, doing action.
struct CrashRun
{
    explicit CrashRun(const QString &action)
        : shell(QStringLiteral("agents.qml"))
    {
        shell.leaveFatalSignalsToShell();
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), action);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), QString::number(agent.pid()));
    }

    AgentProcess agent;
    ShellRun shell;
};

// The lines of one thread among the other threads of a record: its thread
// line and what follows up to the next one.
QStringList threadSection(const QStringList &otherThreads, qint64 tid)
{
    const QString head = QStringLiteral("  thread ") + QString::number(tid) + QLatin1Char(' ');
    QStringList out;
    for (const QString &line : otherThreads) {
        if (line.startsWith(QStringLiteral("  thread ")) && !out.isEmpty())
            break;
        if (!out.isEmpty() || line.startsWith(head))
            out << line;
    }
    return out;
}

// The GNU build ID of a file as binutils' readelf shows it; empty when it
// shows none.
QString readelfBuildId(const QString &path)
{
    QProcess readelf;
    readelf.start(QStringLiteral(DOVRIK_READELF), {QStringLiteral("-n"), path});
    if (!readelf.waitForFinished(30000))
        return QString();
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Build ID: ([0-9a-f]+)"))
                                              .match(QString::fromUtf8(readelf.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// A line for a trace that says: this function, in the module that holds it.
QByteArray traceLineFor(const void *function, const QString &modulePathShown)
{
    Dl_info info;
    if (dladdr(function, &info) == 0)
        return QByteArray();
    const quintptr offset = quintptr(function) - quintptr(info.dli_fbase);
    return "  #00 0x" + QByteArray::number(quint64(quintptr(function)), 16) + ' ' + modulePathShown.toUtf8() + "+0x"
            + QByteArray::number(quint64(offset), 16);
}

// Whether the unwinder alone walks a crashed thread's stack to its first
// frame: it passes the signal frame, and every library has unwind entries
// for it (not so on ARM32, where Debian's Qt and C library have none, and a
// recursion's entry push stops it).
bool unwinderWalksEveryFrame(const ShellRun &shell)
{
    return unwinderPassesSignalFrames() && shell.shellMachine() != ShellRun::Machine::Arm;
}

QString moduleOf(const void *function)
{
    Dl_info info;
    return dladdr(function, &info) != 0 ? QString::fromLocal8Bit(info.dli_fname) : QString();
}

// The guarded walk in a child process, with steps that stand in for an
// unwinder that faults, hangs or meets another thread's crash.
namespace walkchild {

int out = -1;
const volatile int *shortMapping = nullptr;
int crashSignal = SIGILL;

void say(const char *text)
{
    const size_t n = strlen(text);
    if (write(out, text, n) != ssize_t(n)) {
        // the parent sees the text come out short
    }
}

void markerHandler(int sig, siginfo_t *, void *)
{
    say(sig == SIGBUS ? "handled SIGBUS;" : "handled SIGSEGV;");
}

void blockFor(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

_Unwind_Reason_Code finish(struct _Unwind_Context *, void *)
{
    return _URC_END_OF_STACK;
}

// Not instrumented: the sanitizers would report the access instead of
// letting it fault.
__attribute__((no_sanitize("address", "undefined"))) _Unwind_Reason_Code fault(struct _Unwind_Context *, void *)
{
    // Through a volatile: the compiler may neither assume the address nor
    // drop the store.
    volatile uintptr_t address = 0x28;
    *reinterpret_cast<volatile int *>(address) = 1;
    return _URC_END_OF_STACK;
}

__attribute__((no_sanitize("address", "undefined"))) _Unwind_Reason_Code busError(struct _Unwind_Context *, void *)
{
    return *shortMapping == 0 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

_Unwind_Reason_Code hang(struct _Unwind_Context *, void *)
{
    blockFor(10000);
    return _URC_END_OF_STACK;
}

void *idle(void *)
{
    // Started from the walker, whose mask it inherits: this one takes the
    // crash's signal.
    sigset_t crash;
    sigemptyset(&crash);
    sigaddset(&crash, crashSignal);
    pthread_sigmask(SIG_UNBLOCK, &crash, nullptr);
    for (;;)
        pause();
    return nullptr;
}

_Unwind_Reason_Code hangDeaf(struct _Unwind_Context *, void *)
{
    // Only the other thread can take the deadline's signal.
    sigset_t crash;
    sigemptyset(&crash);
    sigaddset(&crash, crashSignal);
    pthread_sigmask(SIG_BLOCK, &crash, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, idle, nullptr);
    blockFor(10000);
    return _URC_END_OF_STACK;
}

__attribute__((no_sanitize("address", "undefined"))) void *readShortMapping(void *)
{
    say(*shortMapping == 0 ? "read 0;" : "read;");
    return nullptr;
}

_Unwind_Reason_Code otherThreadBus(struct _Unwind_Context *, void *)
{
    pthread_t thread;
    pthread_create(&thread, nullptr, readShortMapping, nullptr);
    blockFor(10000);
    return _URC_END_OF_STACK;
}

_Unwind_Reason_Code nested(struct _Unwind_Context *, void *)
{
    const guard::WalkResult inner = guard::guardedWalk(finish, nullptr, guard::crashWalkDeadline(SIGILL));
    say(inner.end == guard::WalkEnd::Busy ? "inner ends=busy;" : "inner walked;");
    return _URC_END_OF_STACK;
}

// As a thread that crashed and whose handler now waits on a disk that
// hangs: the record is its own, the crash deadline armed, and no signal
// reaches it, so the deadline's timer lands on the walker.
std::atomic<bool> recordClaimed{false};

void *claimRecordAndHang(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (guard::claimCrashRecord(SIGSEGV) == guard::CrashClaim::Claimed) {
        guard::setCrashDeadline(SIGSEGV, 200);
        recordClaimed.store(true);
    }
    blockFor(10000);
    return nullptr;
}

const char *actionText(int sig)
{
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) != 0)
        return now.sa_sigaction == markerHandler ? "handler" : "other";
    return now.sa_handler == SIG_DFL ? "default" : "other";
}

[[noreturn]] void run(const QByteArray &step)
{
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // As the crash handler leaves them while it walks: the crash's signal
    // back to its default action, the others still with their handler.
    struct sigaction marker = {};
    marker.sa_sigaction = markerHandler;
    sigemptyset(&marker.sa_mask);
    marker.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigaction(SIGSEGV, &marker, nullptr);
    sigaction(SIGBUS, &marker, nullptr);
    // qemu-user takes a blocked SIGILL or SIGSEGV for a fault of the thread
    // it lands on: a walker that blocks the crash's signal does so for
    // SIGABRT.
    if (step == "hang-deaf" || step == "deadline-pending")
        crashSignal = SIGABRT;
    signal(SIGILL, SIG_DFL);
    signal(crashSignal, SIG_DFL);

    char path[] = "/tmp/dovrik-walk-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
        unlink(path);
        void *mapped = mmap(nullptr, size_t(sysconf(_SC_PAGESIZE)), PROT_READ, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED)
            shortMapping = static_cast<const volatile int *>(mapped);
    }
    guard::prepareCrashDeadlines();
    // The walk of a process that goes on, with no deadline of its own that
    // cuts it, while another thread's crash record is being written.
    const bool crashMeanwhile = step == "crash-deadline";
    if (crashMeanwhile) {
        guard::installCrashHandler();
        pthread_t thread;
        if (pthread_create(&thread, nullptr, claimRecordAndHang, nullptr) != 0)
            _exit(3);
        for (int i = 0; i < 5000 && !recordClaimed.load(); ++i)
            usleep(1000);
        if (!recordClaimed.load())
            _exit(3);
    }

    _Unwind_Trace_Fn fn = step == "finish" || step == "deadline-pending" ? finish
            : step == "fault"              ? fault
            : step == "bus"                ? busError
            : step == "hang" || crashMeanwhile ? hang
            : step == "hang-deaf"          ? hangDeaf
            : step == "other-thread-bus"   ? otherThreadBus
            : step == "nested"             ? nested
                                           : nullptr;
    if (fn == nullptr || shortMapping == nullptr)
        _exit(3);
    if (step.startsWith("hang"))
        guard::setCrashDeadline(crashSignal, 200);
    if (step == "deadline-pending") {
        // The deadline fired before the walk began, while its signal was
        // blocked (a handler's own signal is, while it runs): pending.
        sigset_t crash;
        sigemptyset(&crash);
        sigaddset(&crash, crashSignal);
        pthread_sigmask(SIG_BLOCK, &crash, nullptr);
        guard::setCrashDeadline(crashSignal, 1);
        sigset_t pending;
        sigemptyset(&pending);
        for (int i = 0; i < 5000 && sigismember(&pending, crashSignal) != 1; ++i) {
            usleep(1000);
            sigpending(&pending);
        }
        if (sigismember(&pending, crashSignal) != 1)
            _exit(3);
    }
    const guard::WalkResult result = guard::guardedWalk(
            fn, nullptr, crashMeanwhile ? guard::WalkDeadline() : guard::crashWalkDeadline(crashSignal));
    guard::setCrashDeadline(crashSignal, 0);

    const char *ends = result.end == guard::WalkEnd::Finished ? "finished"
            : result.end == guard::WalkEnd::Fault             ? "fault"
            : result.end == guard::WalkEnd::OutOfTime         ? "out-of-time"
                                                              : "busy";
    char text[256];
    int n = snprintf(text, sizeof text, "ends=%s", ends);
    if (result.end == guard::WalkEnd::Fault)
        n += snprintf(text + n, sizeof text - size_t(n), " by=%s", guard::crashSignalName(result.signal));
    if (result.end == guard::WalkEnd::Fault && result.signal == SIGSEGV)
        n += snprintf(text + n, sizeof text - size_t(n), " at=0x%llx", static_cast<unsigned long long>(result.address));
    snprintf(text + n, sizeof text - size_t(n), " segv=%s bus=%s ill=%s", actionText(SIGSEGV), actionText(SIGBUS),
             actionText(SIGILL));
    say(text);
    _exit(0);
}

} // namespace walkchild

// What the child said, then "died by <signal>" when a signal ended it.
QString walkInChild(const QString &step)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return QStringLiteral("no pipe");
    const QByteArray stepBytes = step.toLatin1();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        walkchild::out = fds[1];
        walkchild::run(stepBytes);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return QStringLiteral("no child");
    }
    const ChildReport report = collectChild(child, fds[0], 20000);
    QString result = QString::fromLatin1(report.said);
    if (!report.ended)
        result += QStringLiteral("outlived every bound");
    else if (WIFSIGNALED(report.status))
        result += QStringLiteral("died by ") + QString::fromLatin1(guard::crashSignalName(WTERMSIG(report.status)));
    else if (WEXITSTATUS(report.status) != 0)
        result += QStringLiteral("exit ") + QString::number(WEXITSTATUS(report.status));
    return result;
}

} // namespace

// Seams for the crash handler's own calls, in children of this test only:
// the test program's definitions come before the C library's for the crash
// code linked into it. Outside those children they pass straight through.
namespace seam {

// fsync takes this long, with every signal blocked meanwhile, as a flush in
// uninterruptible sleep does, or taking signals, as one in a killable sleep
// does; 0: as the disk takes it.
std::atomic<int> slowFsyncMs{0};
std::atomic<bool> fsyncTakesSignals{false};

// The unwinder's lookup of the frame that returns here hangs (until a
// signal takes the thread out of it); 0: none does. Once it hangs, no
// descriptor can be opened any more, so whatever still reads the memory map
// finds nothing.
std::atomic<uintptr_t> hangLookupOf{0};
std::atomic<bool> lookupHung{false};

// Every lookup of unwind entries takes this long, as on a slow flash; with
// libgcc before GCC 12 inside dl_iterate_phdr, the loader's lock held. 0: as
// fast as it is.
std::atomic<int> slowLookupMs{0};

void sleepMs(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void maybeHang(uintptr_t looked)
{
    const uintptr_t at = hangLookupOf.load();
    // The unwinders look up one or two bytes before a return address.
    if (at == 0 || looked > at + 1 || looked + 4 < at)
        return;
    // The lowest free descriptor becomes the limit: every open fails.
    const int lowest = fcntl(STDERR_FILENO, F_DUPFD, 0);
    if (lowest >= 0) {
        close(lowest);
        const struct rlimit none = {rlim_t(lowest), rlim_t(lowest)};
        setrlimit(RLIMIT_NOFILE, &none);
    }
    lookupHung.store(true);
    // Longer than any bound of the test: only the deadline ends it.
    sleepMs(60000);
}

struct SlowLookup
{
    int (*callback)(struct dl_phdr_info *, size_t, void *);
    void *data;
    bool slept;
};

int slowFirst(struct dl_phdr_info *info, size_t size, void *arg)
{
    auto *lookup = static_cast<SlowLookup *>(arg);
    if (!lookup->slept) {
        lookup->slept = true;
        sleepMs(slowLookupMs.load());
    }
    return lookup->callback(info, size, lookup->data);
}

} // namespace seam

#if !defined(__SANITIZE_ADDRESS__)
// libgcc before GCC 12 looks up unwind entries through this, with the
// loader's lock held while it calls back. Exported for it (CMakeLists.txt).
// Not with AddressSanitizer, whose start-up calls it before this program's
// code can run (and whose build has the system's libgcc 12).
using IteratePhdr = int (*)(int (*)(struct dl_phdr_info *, size_t, void *), void *);
IteratePhdr realIteratePhdr = reinterpret_cast<IteratePhdr>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
extern "C" int dl_iterate_phdr(int (*callback)(struct dl_phdr_info *, size_t, void *), void *data)
{
    if (realIteratePhdr == nullptr)
        realIteratePhdr = reinterpret_cast<IteratePhdr>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
    // libgcc's lookup passes the address it looks up as the first word of
    // its callback's data.
    if (seam::hangLookupOf.load() != 0 && data != nullptr)
        seam::maybeHang(*static_cast<const uintptr_t *>(data));
    if (seam::slowLookupMs.load() == 0)
        return realIteratePhdr(callback, data);
    seam::SlowLookup lookup = {callback, data, false};
    return realIteratePhdr(seam::slowFirst, &lookup);
}
#endif

extern "C" int fsync(int fd)
{
    if (const int ms = seam::slowFsyncMs.load(); ms > 0 && seam::fsyncTakesSignals.load()) {
        seam::sleepMs(ms);
    } else if (ms > 0) {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        seam::sleepMs(ms);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    return int(syscall(SYS_fsync, fd));
}

#if defined(__arm__)
// ARM's unwinder finds a function's unwind entries through this.
using FindExidx = _Unwind_Ptr (*)(_Unwind_Ptr, int *);
FindExidx realFindExidx = reinterpret_cast<FindExidx>(dlsym(RTLD_NEXT, "__gnu_Unwind_Find_exidx"));
extern "C" _Unwind_Ptr __gnu_Unwind_Find_exidx(_Unwind_Ptr pc, int *count)
{
    seam::maybeHang(uintptr_t(pc));
    seam::sleepMs(seam::slowLookupMs.load());
    if (realFindExidx == nullptr)
        realFindExidx = reinterpret_cast<FindExidx>(dlsym(RTLD_NEXT, "__gnu_Unwind_Find_exidx"));
    return realFindExidx(pc, count);
}
#else
// The DWARF unwinder finds a function's unwind entries through this.
using FindObject = int (*)(void *, struct dl_find_object *);
FindObject realFindObject = reinterpret_cast<FindObject>(dlsym(RTLD_NEXT, "_dl_find_object"));
extern "C" int _dl_find_object(void *address, struct dl_find_object *result) noexcept
{
    seam::maybeHang(reinterpret_cast<uintptr_t>(address));
    seam::sleepMs(seam::slowLookupMs.load());
    if (realFindObject == nullptr)
        realFindObject = reinterpret_cast<FindObject>(dlsym(RTLD_NEXT, "_dl_find_object"));
    return realFindObject(address, result);
}
#endif

// A walk that runs out of time while every lookup is slow, then a C++
// exception on another thread, in a child process.
namespace lookupchild {

_Unwind_Reason_Code countFrame(struct _Unwind_Context *, void *arg)
{
    ++*static_cast<int *>(arg);
    return _URC_NO_REASON;
}

__attribute__((noinline)) void throwOne()
{
    throw std::runtime_error("thrown on another thread");
}

// Writes "ends=<how> throw=<caught|blocked>" to out.
[[noreturn]] void run(int out)
{
    seam::slowLookupMs.store(200);
    int frames = 0;
    const guard::WalkResult walk = guard::guardedWalk(countFrame, &frames, guard::deadlineBetweenFrames(300));
    seam::slowLookupMs.store(0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        _exit(3);
    std::thread([fd = fds[1]] {
        try {
            throwOne();
        } catch (const std::runtime_error &) {
        }
        if (write(fd, "x", 1) < 0) {
            // the reader's bound says so
        }
    }).detach();
    struct pollfd p = {fds[0], POLLIN, 0};
    const bool caught = poll(&p, 1, 3000) > 0;
    const char *ends = walk.end == guard::WalkEnd::Finished ? "finished"
            : walk.end == guard::WalkEnd::OutOfTime         ? "out-of-time"
            : walk.end == guard::WalkEnd::Fault             ? "fault"
                                                            : "busy";
    char text[128];
    const int n = snprintf(text, sizeof text, "ends=%s throw=%s", ends, caught ? "caught" : "blocked");
    if (write(out, text, size_t(n)) != n)
        _exit(3);
    _exit(0);
}

} // namespace lookupchild

namespace crashchild {

// The crash a child dies of: a null write in a function of its own, called
// from another one, so that the unwinder has two frames of this program to
// find.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeNull()
{
    volatile uintptr_t address = 0x28;
    *reinterpret_cast<volatile int *>(address) = 1;
    asm volatile("");
}

__attribute__((noinline)) void callWriteNull()
{
    // The lookup of this function's caller is the one that hangs, where a
    // row asks: writeNull's and this one's frame are found by then.
    if (seam::hangLookupOf.load() == 1)
        seam::hangLookupOf.store(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    writeNull();
    asm volatile("");
}

void *crashOnThread(void *)
{
    callWriteNull();
    return nullptr;
}

void *idle(void *)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;)
        pause();
    return nullptr;
}

// How the child crashes. ProgramMain: this program started again, crashing
// in main itself, with nothing but the C library's start of main above it
// (QTest's frames are in Qt, which may have no unwind entries).
enum class Where { MainThread, PosixThread, StdThread, ProgramMain };
constexpr char kCrashInMain[] = "--crash-in-main";

// Runs in the forked child: the crash handler with debug.log at logFd,
// standard error at errFd and the agent published; another thread that
// takes whatever signal it is sent; then the crash.
[[noreturn]] void crash(int logFd, int errFd, pid_t agent, Where where)
{
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    dup2(errFd, STDERR_FILENO);
    // As the shell's threads have: QTest's own alternate stack is too small
    // for the trace.
    stack_t own = {};
    own.ss_size = guard::kSignalStackBytes;
    own.ss_sp = mmap(nullptr, own.ss_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (own.ss_sp == MAP_FAILED || sigaltstack(&own, nullptr) != 0)
        _exit(3);
    guard::rawLogFd = logFd;
    guard::agentPids[0].store(agent);
    guard::installCrashHandler();
    pthread_t other;
    if (pthread_create(&other, nullptr, idle, nullptr) != 0)
        _exit(3);
    switch (where) {
    case Where::MainThread:
        callWriteNull();
        break;
    case Where::PosixThread: {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, crashOnThread, nullptr) == 0)
            pthread_join(thread, nullptr);
        break;
    }
    case Where::StdThread:
        std::thread(callWriteNull).join();
        break;
    case Where::ProgramMain:
        callWriteNull();
        break;
    }
    _exit(4);
}

struct Outcome
{
    bool ended = false;
    int status = 0;
    QByteArray log;
    QByteArray err;
    int agentTerms = -1;
};

// Forks a child that crashes as crash() says after prepare() ran in it, and
// waits for it, at most boundMs.
template<typename Prepare>
Outcome run(Where where, int boundMs, Prepare prepare)
{
    Outcome outcome;
    QTemporaryDir dir;
    if (!dir.isValid())
        return outcome;
    const QByteArray logPath = QFile::encodeName(dir.path() + QStringLiteral("/debug.log"));
    const int logFd = open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int errPipe[2];
    if (logFd < 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return outcome;
    CountingAgent agent;
    const pid_t child = agent.pid() > 0 ? fork() : -1;
    if (child == 0) {
        close(errPipe[0]);
        if (where == Where::ProgramMain) {
            // Kept open across exec, by their numbers.
            const int log = dup(logFd);
            const int err = dup(errPipe[1]);
            const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
            const QByteArray args[] = {QByteArray::number(log), QByteArray::number(err), QByteArray::number(agent.pid())};
            execl(program.constData(), program.constData(), kCrashInMain, args[0].constData(), args[1].constData(),
                  args[2].constData(), static_cast<char *>(nullptr));
            _exit(5);
        }
        prepare();
        crash(logFd, errPipe[1], agent.pid(), where);
    }
    close(errPipe[1]);
    close(logFd);
    if (child > 0) {
        outcome.ended = waitChildExit(child, &outcome.status, boundMs);
        if (!outcome.ended) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        outcome.agentTerms = agent.termsReceived();
    }
    // The child and everything it started are gone: the pipe has an end.
    char buf[512];
    ssize_t n;
    while ((n = read(errPipe[0], buf, sizeof buf)) > 0)
        outcome.err.append(buf, int(n));
    close(errPipe[0]);
    QFile log(QString::fromLocal8Bit(logPath));
    if (log.open(QIODevice::ReadOnly))
        outcome.log = log.readAll();
    return outcome;
}

} // namespace crashchild

// Something for the symbolizer to find in this executable's symbol table.
extern "C" __attribute__((noinline, used)) int dovrikTraceTarget(int x)
{
    return x * 3 + 1;
}

// The stack scan on words and code made up here.
namespace scanfixture {

// Where it was called from: an address just after a call instruction of
// this executable, as a return address on a stack is.
__attribute__((noinline)) uintptr_t returnAddress()
{
    asm volatile("");
    return reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

// What the scan gives for a return address: on ARM without the Thumb bit.
quint64 asFrame(uintptr_t address)
{
#if defined(__arm__)
    address &= ~uintptr_t(1);
#endif
    return quint64(address);
}

QList<quint64> scan(const std::vector<uintptr_t> &words, int maxOut)
{
    std::vector<uintptr_t> out(size_t(maxOut), 0);
    char line[4096];
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return {};
    const auto begin = reinterpret_cast<uintptr_t>(words.data());
    const int found = guard::scanForReturnAddresses(maps, begin, begin + words.size() * sizeof(uintptr_t), out.data(),
                                                    maxOut, line, sizeof line);
    close(maps);
    QList<quint64> result;
    for (int i = 0; i < found; ++i)
        result << quint64(out[size_t(i)]);
    return result;
}

// Code in a page of its own, readable and executable, between two pages
// that cannot be touched: a scan that reads outside the page faults.
class CodePage
{
public:
    CodePage(const QByteArray &code, size_t at)
    {
        m_pageBytes = size_t(sysconf(_SC_PAGESIZE));
        void *pages = mmap(nullptr, 3 * m_pageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return;
        m_pages = static_cast<char *>(pages);
        char *page = m_pages + m_pageBytes;
        if (at + size_t(code.size()) > m_pageBytes || mprotect(page, m_pageBytes, PROT_READ | PROT_WRITE) != 0)
            return;
        memcpy(page + at, code.constData(), size_t(code.size()));
        m_ready = mprotect(page, m_pageBytes, PROT_READ | PROT_EXEC) == 0;
    }
    ~CodePage()
    {
        if (m_pages != nullptr)
            munmap(m_pages, 3 * m_pageBytes);
    }
    bool ready() const { return m_ready; }
    size_t pageBytes() const { return m_pageBytes; }
    uintptr_t page() const { return reinterpret_cast<uintptr_t>(m_pages + m_pageBytes); }

private:
    char *m_pages = nullptr;
    size_t m_pageBytes = 0;
    bool m_ready = false;
};

} // namespace scanfixture

class TestCrashTrace : public QObject
{
    Q_OBJECT

private slots:
    // Which deliveries of a fatal signal get a call stack.
    // Which deliveries get a call stack, and which are raised again so that
    // they end the process.
    void traceWanted_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("ownPid");
        QTest::addColumn<bool>("wanted");
        QTest::addColumn<bool>("raisedAgain");
        QTest::newRow("fault") << int(SEGV_MAPERR) << false << true << false;
        QTest::newRow("fault, si_pid field matches by chance") << int(SEGV_MAPERR) << true << true << false;
        QTest::newRow("kernel") << int(SI_KERNEL) << false << true << false;
        QTest::newRow("abort() or raise(): tgkill to itself") << int(SI_TKILL) << true << true << true;
        QTest::newRow("kill() to itself") << int(SI_USER) << true << true << true;
        QTest::newRow("kill() from another process") << int(SI_USER) << false << false << false;
        QTest::newRow("sigqueue() from another process") << int(SI_QUEUE) << false << false << false;
    }

    void traceWanted()
    {
        QFETCH(int, code);
        QFETCH(bool, ownPid);
        QFETCH(bool, wanted);
        QFETCH(bool, raisedAgain);
        siginfo_t info = {};
        info.si_signo = SIGSEGV;
        info.si_code = code;
        // For a fault the same bytes hold the address; here its low half
        // spells this process's pid.
        info.si_pid = ownPid ? getpid() : getpid() + 1;
        QCOMPARE(guard::wantsTrace(&info), wanted);
        QCOMPARE(guard::sentByThisProcess(&info), raisedAgain);
    }

    void parseMapsLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<bool>("fileBacked");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<quint64>("start");
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<QByteArray>("path");

        // Addresses above 32 bits only where a pointer holds them.
        if (sizeof(uintptr_t) == 8) {
            QTest::newRow("shared library code")
                    << QByteArray("7f12a4c00000-7f12a4d8b000 r-xp 00028000 fe:01 1314098                    "
                                  "/usr/lib/x86_64-linux-gnu/libc.so.6")
                    << true << true << true << quint64(0x7f12a4c00000) << quint64(0x28000)
                    << QByteArray("/usr/lib/x86_64-linux-gnu/libc.so.6");
            QTest::newRow("vdso") << QByteArray("7ffd1b5f0000-7ffd1b5f2000 r-xp 00000000 00:00 0  [vdso]") << true
                                  << false << true << quint64(0x7ffd1b5f0000) << quint64(0) << QByteArray("[vdso]");
        }
        QTest::newRow("shared library code, 32-bit addresses")
                << QByteArray("b6c00000-b6d8b000 r-xp 00028000 fe:01 1314098          "
                              "/usr/lib/arm-linux-gnueabihf/libc.so.6")
                << true << true << true << quint64(0xb6c00000) << quint64(0x28000)
                << QByteArray("/usr/lib/arm-linux-gnueabihf/libc.so.6");
        QTest::newRow("vdso, 32-bit addresses") << QByteArray("bec2f000-bec30000 r-xp 00000000 00:00 0  [vdso]")
                                                << true << false << true << quint64(0xbec2f000) << quint64(0)
                                                << QByteArray("[vdso]");
        QTest::newRow("path with spaces")
                << QByteArray("400000-401000 r--p 00000000 08:11 12 /opt/my apps/bin/tool") << true << true << true
                << quint64(0x400000) << quint64(0) << QByteArray("/opt/my apps/bin/tool");
        QTest::newRow("execute-only") << QByteArray("1000-2000 --xp 00000000 08:01 5 /x") << true << true << false
                                      << quint64(0x1000) << quint64(0) << QByteArray("/x");
        QTest::newRow("anonymous") << QByteArray("7f000000-7f021000 rw-p 00000000 00:00 0") << true << false
                                   << true << quint64(0x7f000000) << quint64(0) << QByteArray();
        QTest::newRow("anonymous, trailing spaces")
                << QByteArray("7f000000-7f021000 rw-p 00000000 00:00 0                          ") << true
                << false << true << quint64(0x7f000000) << quint64(0) << QByteArray();
        QTest::newRow("deleted file") << QByteArray("1000-2000 r-xp 00000000 08:01 77 /tmp/old.so (deleted)") << true
                                      << false << true << quint64(0x1000) << quint64(0)
                                      << QByteArray("/tmp/old.so (deleted)");
        QTest::newRow("memfd") << QByteArray("1000-2000 r-xp 00000000 00:01 9 /memfd:jit (deleted)") << true << false
                               << true << quint64(0x1000) << quint64(0) << QByteArray("/memfd:jit (deleted)");
        QTest::newRow("no range") << QByteArray("r-xp 00000000 08:01 77 /x") << false << false << false << quint64(0)
                                  << quint64(0) << QByteArray();
        QTest::newRow("cut after the device") << QByteArray("1000-2000 r-xp 00000000 08:01") << false << false
                                              << false << quint64(0) << quint64(0) << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << false << false << quint64(0) << quint64(0) << QByteArray();
    }

    void parseMapsLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, parsed);
        QFETCH(bool, fileBacked);
        QFETCH(bool, readable);
        QFETCH(quint64, start);
        QFETCH(quint64, offset);
        QFETCH(QByteArray, path);

        guard::MapsLine out;
        QCOMPARE(guard::parseMapsLine(line.constData(), size_t(line.size()), out), parsed);
        if (!parsed)
            return;
        QCOMPARE(guard::isFileBacked(out), fileBacked);
        QCOMPARE(out.readable, readable);
        QCOMPARE(quint64(out.start), start);
        QCOMPARE(quint64(out.offset), offset);
        QCOMPARE(QByteArray(out.path, int(out.pathLength)).trimmed(), path);
    }

    // Addresses resolved against a memory map given as text, in one pass.
    // Every address fits 32 bits, so the rows hold on every architecture.
    void resolveModules_data()
    {
        const QByteArray maps = "55550000-55551000 r--p 00000000 fe:01 100 /usr/bin/app\n"
                                "55551000-55555000 r-xp 00001000 fe:01 100 /usr/bin/app\n"
                                "55555000-55556000 rw-p 00000000 00:00 0 [heap]\n"
                                "7f000000-7f002000 r--p 00000000 fe:01 200 /usr/lib/libone.so\n"
                                // Another file mapped in between; its start must not be taken for libone's.
                                "7f002000-7f003000 r--p 00000000 fe:01 300 /usr/share/font.ttf\n"
                                "7f003000-7f008000 r-xp 00002000 fe:01 200 /usr/lib/libone.so\n"
                                // Code without a mapping at offset 0 before it.
                                "7f010000-7f011000 r-xp 00004000 fe:01 400 /usr/lib/libtwo.so\n"
                                "7f020000-7f021000 r-xp 00000000 fe:01 500 /tmp/gone.so (deleted)\n"
                                "7f030000-7f031000 --xp 00000000 00:00 0\n"
                                "7f040000-7f041000 r-xp 00000000 fe:01 600 /"
                                + QByteArray(5000, 'x') + "\n";
        QTest::addColumn<QByteArray>("maps");
        QTest::addColumn<quint64>("address");
        QTest::addColumn<int>("arenaBytes");
        QTest::addColumn<QString>("expected"); // "path+offset", "?" or "-" (unmapped); ":r" when readable

        QTest::newRow("executable, first page") << maps << quint64(0x55550010) << 4096
                                                << QStringLiteral("/usr/bin/app+10:r");
        QTest::newRow("executable code counts from its start")
                << maps << quint64(0x55552345) << 4096 << QStringLiteral("/usr/bin/app+2345:r");
        QTest::newRow("library code after another file's mapping")
                << maps << quint64(0x7f003010) << 4096 << QStringLiteral("/usr/lib/libone.so+3010:r");
        QTest::newRow("no offset-0 mapping: where offset 0 would be")
                << maps << quint64(0x7f010020) << 4096 << QStringLiteral("/usr/lib/libtwo.so+4020:r");
        QTest::newRow("heap") << maps << quint64(0x55555008) << 4096 << QStringLiteral("?:r");
        QTest::newRow("deleted file") << maps << quint64(0x7f020000) << 4096 << QStringLiteral("?:r");
        QTest::newRow("anonymous, not readable") << maps << quint64(0x7f030000) << 4096 << QStringLiteral("?");
        QTest::newRow("between mappings") << maps << quint64(0x7f009000) << 4096 << QStringLiteral("-");
        QTest::newRow("end is outside") << maps << quint64(0x55555000 + 0x1000) << 4096
                                        << QStringLiteral("-");
        QTest::newRow("line longer than the buffer is skipped")
                << maps << quint64(0x7f040000) << 4096 << QStringLiteral("-");
        QTest::newRow("path does not fit the arena")
                << maps << quint64(0x7f003010) << 8 << QStringLiteral("?:r");
        QTest::newRow("no line feed at the end")
                << QByteArray("55550000-55551000 r--p 00000000 fe:01 100 /usr/bin/app\n"
                              "1000-2000 r-xp 00000000 08:01 7 /bin/x")
                << quint64(0x1800) << 4096
                << QStringLiteral("/bin/x+800:r");
    }

    void resolveModules()
    {
        QFETCH(QByteArray, maps);
        QFETCH(quint64, address);
        QFETCH(int, arenaBytes);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        QFile file(dir.path() + QStringLiteral("/maps"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(maps);
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));

        // Several addresses in one pass: the one under test between two
        // others, so the table is filled in the right slot.
        const uintptr_t addresses[] = {0x55550001, uintptr_t(address), 0x1};
        guard::ModuleRef out[3];
        std::vector<char> arena(size_t(arenaBytes), '\0');
        char line[4096];
        guard::resolveModules(file.handle(), addresses, 3, out, arena.data(), arena.size(), line, sizeof line);

        const guard::ModuleRef &m = out[1];
        QString got = !m.mapped ? QStringLiteral("-")
                : m.path == nullptr ? QStringLiteral("?")
                                    : QString::fromLocal8Bit(m.path) + QLatin1Char('+')
                                        + QString::number(quint64(address - m.base), 16);
        if (m.mapped && m.readable)
            got += QStringLiteral(":r");
        QCOMPARE(got, expected);
        QVERIFY(out[0].mapped);
        QVERIFY(!out[2].mapped);
    }

    // The bound on the handler's work: a handler that never returns (an
    // unwinder waiting for a lock another thread holds) still ends in the
    // crash's own signal, and a deadline taken back again ends nothing.
    void crashDeadline_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("disarmed");
        for (int sig : guard::kCrashSignals)
            QTest::newRow(guard::crashSignalName(sig)) << sig << false;
        QTest::newRow("SIGSEGV, disarmed") << int(SIGSEGV) << true;
    }

    void crashDeadline()
    {
        QFETCH(int, sig);
        QFETCH(bool, disarmed);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            // As while the handler writes the trace: the handler in place
            // for every fatal signal, the record held by this thread.
            guard::installCrashHandler();
            if (guard::claimCrashRecord(sig) != guard::CrashClaim::Claimed)
                _exit(3);
            guard::setCrashDeadline(sig, 100);
            if (disarmed)
                guard::setCrashDeadline(sig, 0);
            // The handler that hangs; ends on its own well after the deadline.
            for (int i = 0; i < 100; ++i)
                usleep(20000);
            _exit(0);
        }
        int status = 0;
        if (!waitChildExit(child, &status, 10000))
            QFAIL("the child outlived every bound");
        if (disarmed) {
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        } else {
            QVERIFY(WIFSIGNALED(status));
            QCOMPARE(WTERMSIG(status), sig);
        }
    }

    // Standard error is a pipe nobody reads any more (a stalled journal, a
    // paused terminal): the crash line is dropped, and everything else the
    // handler does still happens. The fixture writes nothing to standard
    // error itself, or the main thread would block there first.
    void crashWithStderrStalled()
    {
        CountingAgent agent;
        QVERIFY(agent.pid() > 0);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.leaveFatalSignalsToShell();
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("null-write"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_SILENT"), QStringLiteral("1"));
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), QString::number(agent.pid()));
        QVERIFY(shell.stallStderr());
        QVERIFY(shell.start());
        // The handler's line on standard error comes before the agents'
        // SIGTERM: a handler that waits on the full pipe never sends it.
        QVERIFY(agent.waitForTerm(30000));
        // Past it, the pipe may be read: under qemu-user the emulator itself
        // then reports the guest's death on standard error, and waits.
        QVERIFY(shell.waitForExitReadingStderr(30000));
        QVERIFY(shell.crashed());
        QCOMPARE(shell.exitCode(), SIGSEGV);
        QCOMPARE(agent.termsReceived(), 1);
        const QByteArray log = shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        // A walk that stops early (qemu-user's i386 signal trampoline) still
        // leaves its frames.
        QString why;
        QString walkEnd;
        QVERIFY2(!traceAfterRecord(log, &why, &walkEnd).empty(), qPrintable(why));
        // Dropped, not waited on.
        const QByteArray stderrText = shell.stalledStderr();
        QVERIFY2(!stderrText.contains("[CRASH]"), stderrText.constData());
    }

    // The deadline runs from the handler's first write, not from the call
    // stack's: a record that cannot be written (debug.log on a disk that
    // hangs, here a full pipe) still ends in the crash's own signal.
    void crashDeadlineFromFirstWrite()
    {
        FullPipe stalledLog;
        QVERIFY(stalledLog.ok());
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            guard::rawLogFd = stalledLog.writeFd();
            guard::installCrashHandler();
            raise(SIGBUS);
            // Never here: the handler hangs in its first write until the
            // deadline ends the process.
            _exit(0);
        }
        int status = 0;
        if (!waitChildExit(child, &status, 10000))
            QFAIL("the child outlived every bound");
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGBUS);
        QCOMPARE(stalledLog.takeWritten(), QByteArray());
    }

    // The main thread's stack runs out in native recursion: the handler
    // still runs (on its own stack), the record, the SIGTERM and the death
    // by SIGSEGV follow, and the trace is the recursion: the unwinder's 64
    // frames, or, where the unwinder stops early, at least 16 with the
    // stack scan's.
    void stackOverflowOnMainThread_data()
    {
        QTest::addColumn<int>("padding");
        QTest::newRow("environment as given") << 0;
#if defined(__arm__)
        // ARM32's unwinder stops at once where the stack ran out on the
        // recursion's entry push, and goes on where it ran out further in:
        // a longer environment moves the main thread's stack, and so where
        // in the recursion's frame it ends. The rows, 48 bytes apart, span
        // more than one of its frames (272 bytes with Debian's compiler).
        for (int padding = 48; padding <= 240; padding += 48)
            QTest::newRow(qPrintable(QStringLiteral("environment %1 bytes longer").arg(padding))) << padding;
#endif
    }

    void stackOverflowOnMainThread()
    {
        QFETCH(int, padding);
        CrashRun run(QStringLiteral("overflow"));
        if (padding > 0)
            run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_PADDING"), QString(padding, QLatin1Char('x')));
        {
            const StackLimit limit(8 * 1024 * 1024);
            QVERIFY(run.shell.start());
        }
        QVERIFY(run.shell.waitForExit(30000));
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.shell.exitCode(), SIGSEGV);
        QVERIFY2(run.shell.stderrText().contains("\n=== [CRASH] fatal SIGSEGV\n"), run.shell.stderrText().constData());
        QCOMPARE(run.agent.endedBy(), SIGTERM);

        const QByteArray log = run.shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why));
        for (size_t i = 0; i < frames.size(); ++i)
            QCOMPARE(frames[i].number, int(i));
        QVERIFY2(frames.front().module.endsWith(QStringLiteral("/libdovriktestplugin.so")), log.constData());
        const QStringList named = traceLinesOf(
                symbolize(log, {QStringLiteral("--build-dir"), QStringLiteral(DOVRIK_BUILD_DIR)}, &why));
        QVERIFY2(named.size() == int(frames.size()), qPrintable(why));
        const int recursing = named.filter(QStringLiteral(" (anonymous namespace)::recurseWithoutEnd(int)")).size();
        if (unwinderWalksEveryFrame(run.shell)) {
            QVERIFY2(walkEnd.isEmpty(), log.constData());
            QCOMPARE(int(frames.size()), 64);
            QCOMPARE(unwoundFrames(frames), 64);
            QVERIFY2(recursing == 64, qPrintable(named.join(QLatin1Char('\n'))));
        } else {
            // The unwinder stops early: on qemu-user's i386 signal
            // trampoline, or on ARM32 where the stack ran out on the
            // recursion's entry push, before its frame was set up. The
            // stack scan goes on from there.
            QVERIFY2(recursing >= 16, qPrintable(named.join(QLatin1Char('\n'))));
        }
    }

    // A fault on a thread other than the main one, by kind of thread. A
    // thread that makes a QObject (a QThread does as it starts) has a signal
    // stack of its own from then on, and a thread that never touches Qt gets
    // one at the heartbeat after it started: even its stack overflow leaves
    // the record, the SIGTERM to the agents and that thread's call stack,
    // and the process dies by SIGSEGV. A null write is recorded on any
    // thread (the handler runs on the thread's own stack).
    void faultOnThread_data()
    {
        QTest::addColumn<QString>("thread");
        QTest::addColumn<QString>("fault");
        QTest::newRow("QThread, null write") << "qthread" << "null-write";
        QTest::newRow("QThread, overflow") << "qthread" << "overflow";
        QTest::newRow("std::thread with a QObject, null write") << "std-qobject" << "null-write";
        QTest::newRow("std::thread with a QObject, overflow") << "std-qobject" << "overflow";
        QTest::newRow("std::thread without Qt, null write") << "std-bare" << "null-write";
        // Started after main with pthread_create; it overflows once it has
        // its stack (it waits for that, bounded, and says so).
        QTest::newRow("POSIX thread without Qt, overflow after a heartbeat") << "pthread-late" << "overflow";
    }

    void faultOnThread()
    {
        QFETCH(QString, thread);
        QFETCH(QString, fault);

        CrashRun run(fault);
        run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_THREAD"), thread);
        {
            // A new thread's stack is as large as this limit.
            const StackLimit limit(8 * 1024 * 1024);
            QVERIFY(run.shell.start());
        }
        QVERIFY(run.shell.waitForExit(30000));
        QVERIFY2(!run.shell.stderrText().contains("fixture: no such"), run.shell.stderrText().constData());
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.shell.exitCode(), SIGSEGV);
        if (thread == QLatin1String("pthread-late"))
            QVERIFY2(run.shell.stderrText().contains("fixture: late thread has a signal stack\n"),
                     run.shell.stderrText().constData());
        const QByteArray log = run.shell.debugLog();
        QVERIFY2(run.shell.stderrText().contains("\n=== [CRASH] fatal SIGSEGV\n"), run.shell.stderrText().constData());
        QCOMPARE(run.agent.endedBy(), SIGTERM);
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why));
        QVERIFY2(frames.front().module.endsWith(QStringLiteral("/libdovriktestplugin.so")), log.constData());

        const bool overflow = fault == QLatin1String("overflow");
        const bool wholeWalk = unwinderWalksEveryFrame(run.shell);
        if (!unwinderPassesSignalFrames()) {
            // qemu-user's i386 signal trampoline: the unwinder faults on it,
            // and its stop line ends the trace, after the scanned frames.
            QVERIFY2(walkStoppedByFault().match(walkEnd).hasMatch(), log.constData());
        } else if (wholeWalk) {
            QVERIFY2(walkEnd.isEmpty(), log.constData());
            // The unwinder walks to the thread's first frame or to 64:
            // nothing is scanned.
            QCOMPARE(unwoundFrames(frames), int(frames.size()));
        }
        // ARM32's unwinder may also stop on a fault while reading beyond
        // the stack's end.
        if (overflow && wholeWalk) {
            QCOMPARE(int(frames.size()), 64);
            for (const Frame &f : frames)
                QVERIFY2(f.module.endsWith(QStringLiteral("/libdovriktestplugin.so")), log.constData());
        }
        const QStringList named = traceLinesOf(
                symbolize(log, {QStringLiteral("--build-dir"), QStringLiteral(DOVRIK_BUILD_DIR)}, &why));
        QVERIFY2(named.size() == int(frames.size()), qPrintable(why));
        if (overflow) {
            const int recursing = named.filter(QStringLiteral(" (anonymous namespace)::recurseWithoutEnd(int)")).size();
            QVERIFY2(wholeWalk ? recursing == 64 : recursing >= 16, qPrintable(named.join(QLatin1Char('\n'))));
        } else {
            QVERIFY2(named.first().contains(QStringLiteral(" (anonymous namespace)::writeNull()")),
                     qPrintable(named.join(QLatin1Char('\n'))));
        }
    }

    // Several threads fault at the same moment: one of them writes the one
    // record and its trace, the others wait, and the process dies by the
    // signal the record names.
    void faultsOnThreadsAtOnce_data()
    {
        QTest::addColumn<QString>("faults");
        QTest::newRow("four null writes") << "null-write,null-write,null-write,null-write";
        QTest::newRow("abort and null writes") << "abort,null-write,null-write";
        QTest::newRow("overflow and null writes") << "overflow,null-write,null-write";
    }

    void faultsOnThreadsAtOnce()
    {
        QFETCH(QString, faults);

        CrashRun run(QString{});
        run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_AT_ONCE"), faults);
        {
            const StackLimit limit(8 * 1024 * 1024);
            QVERIFY(run.shell.start());
        }
        QVERIFY(run.shell.waitForExit(30000));
        QVERIFY2(!run.shell.stderrText().contains("fixture: no such"), run.shell.stderrText().constData());
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.agent.endedBy(), SIGTERM);
        const QByteArray name = guard::crashSignalName(run.shell.exitCode());
        QCOMPARE(run.shell.stderrText().count("[CRASH]"), 1);
        QVERIFY2(run.shell.stderrText().contains("\n=== [CRASH] fatal " + name + '\n'),
                 run.shell.stderrText().constData());

        const QByteArray log = run.shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QVERIFY2(log.startsWith("\n=== [CRASH] fatal " + name + " at "), log.constData());
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why));
        // Where the unwinder cannot pass the signal trampoline (qemu-user's
        // i386) its fault there ends the walk, with a line that says so.
        if (!unwinderPassesSignalFrames())
            QVERIFY2(walkEnd.isEmpty() || walkStoppedByFault().match(walkEnd).hasMatch(), log.constData());
    }

    void traceNamesTheCrashingFunction_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("frameAtMost"); // the function's frame number is at most this

        // The fault is in the function itself: it is #00.
        QTest::newRow("null write") << QStringLiteral("null-write") << int(SIGSEGV)
                                    << QStringLiteral("(anonymous namespace)::writeNull()") << 0;
        // abort() signals the process itself; libc's frames come first.
        QTest::newRow("abort") << QStringLiteral("abort") << int(SIGABRT)
                               << QStringLiteral("(anonymous namespace)::callAbort()") << 8;
    }

    void traceNamesTheCrashingFunction()
    {
        QFETCH(QString, action);
        QFETCH(int, signal);
        QFETCH(QString, function);
        QFETCH(int, frameAtMost);

        CrashRun run(action);
        QVERIFY(run.shell.start());
        QVERIFY(run.shell.waitForExit());
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.shell.exitCode(), signal);
        QCOMPARE(run.agent.endedBy(), SIGTERM);

        const QByteArray log = run.shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why));
        for (size_t i = 0; i < frames.size(); ++i)
            QCOMPARE(frames[i].number, int(i));
        // Where the unwinder cannot pass the signal trampoline (qemu-user's
        // i386), its fault there ends the trace after the faulting frame:
        // the function is named only where it is that frame.
        const bool trampolinePassed = unwinderPassesSignalFrames();
        const int unwound = unwoundFrames(frames);
        if (!trampolinePassed) {
            QCOMPARE(unwound, 1);
            QVERIFY2(walkStoppedByFault().match(walkEnd).hasMatch(), log.constData());
        } else {
            QVERIFY2(walkEnd.isEmpty(), log.constData());
            // ARM32 unwinds by each library's own EHABI table, and Debian's
            // armhf Qt has none: there the unwinder stops with the test
            // plugin's frames, and the scanned frames follow.
            const bool arm32 = run.shell.shellMachine() == ShellRun::Machine::Arm;
            QVERIFY2(unwound >= (arm32 ? 2 : 3), log.constData());
            // Elsewhere it comes to the thread's first frame: nothing is
            // scanned, the trace is the unwinder's alone.
            if (!arm32)
                QVERIFY2(unwound == int(frames.size()), log.constData());
        }

        const QStringList named = traceLinesOf(
                symbolize(log, {QStringLiteral("--build-dir"), QStringLiteral(DOVRIK_BUILD_DIR)}, &why));
        QVERIFY2(named.size() == int(frames.size()), qPrintable(why));
        const QRegularExpression at(QStringLiteral(" ") + QRegularExpression::escape(function)
                                    + QStringLiteral(" at \\S*/testhooks\\.cpp:\\d+$"));
        int found = -1;
        for (int i = 0; i < named.size() && found < 0; ++i) {
            if (at.match(named.at(i)).hasMatch())
                found = i;
        }
        // Past the trampoline, the function is not in the trace: what was
        // checked above (one record, the stop line, the signal) is all.
        if (!trampolinePassed && frameAtMost > 0)
            return;
        const bool arm32 = run.shell.shellMachine() == ShellRun::Machine::Arm;
        if (found < 0 && arm32 && frames.front().module.contains(QStringLiteral("/libc.so"))
            && frames.back().module.contains(QStringLiteral("/libc.so")))
            QSKIP("ARM32: the trace ends inside the C library, whose abort path has no unwind entries to go on by");
        QVERIFY2(found >= 0 && found <= frameAtMost, qPrintable(named.join(QLatin1Char('\n'))));
    }

    // The lines between the record and the call stack say which thread and
    // why; after it, each module a frame names has its build ID, as readelf
    // reads it from the file; frames name their function from the module's
    // own symbol table. A fatal signal from outside names its sender and
    // goes without registers, as without a trace.
    void recordSaysWhereAndWhy_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("thread");   // DOVRIK_TEST_THREAD
        QTest::addColumn<int>("sentByTest");  // a signal this test sends, or 0
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("threadName"); // empty: the main thread
        QTest::addColumn<QString>("cause");      // %1: the shell's pid, %2: this test's, %3: uid
        QTest::addColumn<QString>("fatalMessage");
        QTest::addColumn<QString>("function"); // the symbol of the first frame in the test plugin

        QTest::newRow("null write on the main thread")
                << "null-write" << "" << 0 << int(SIGSEGV) << "" << "  cause SEGV_MAPERR" << ""
                << "_ZN12_GLOBAL__N_19writeNullEv";
        QTest::newRow("null write on a named thread")
                << "null-write" << "named" << 0 << int(SIGSEGV) << "dovrik-named" << "  cause SEGV_MAPERR" << ""
                << "_ZN12_GLOBAL__N_19writeNullEv";
        QTest::newRow("abort") << "abort" << "" << 0 << int(SIGABRT) << "" << "  cause SI_TKILL from pid %1 uid %3"
                               << "" << "_ZN12_GLOBAL__N_19callAbortEv";
        QTest::newRow("qFatal") << "qfatal" << "" << 0 << int(SIGABRT) << ""
                                << "  cause SI_TKILL from pid %1 uid %3" << "fixture: fatal on purpose, 1 of 1"
                                << "_ZN12_GLOBAL__N_19callFatalEv";
        QTest::newRow("kill from another process") << "" << "" << int(SIGBUS) << int(SIGBUS) << ""
                                                   << "  cause SI_USER from pid %2 uid %3" << "" << "";
    }

    void recordSaysWhereAndWhy()
    {
        QFETCH(QString, action);
        QFETCH(QString, thread);
        QFETCH(int, sentByTest);
        QFETCH(int, signal);
        QFETCH(QString, threadName);
        QFETCH(QString, cause);
        QFETCH(QString, fatalMessage);
        QFETCH(QString, function);

        CrashRun run(action);
        if (!thread.isEmpty())
            run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_THREAD"), thread);
        run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_SLEEPER"), QStringLiteral("1"));
        QVERIFY(run.shell.start());
        const qint64 shellPid = run.shell.pid();
        if (sentByTest != 0) {
            QVERIFY(run.shell.waitForStderr("fixture: running"));
            run.shell.sendSignal(sentByTest);
            // Recorded and survived: the process goes on.
            QVERIFY(run.shell.waitFor([&] { return run.shell.debugLog().contains("  cause "); }));
            run.shell.sendSignal(SIGKILL);
        }
        QVERIFY(run.shell.waitForExit(30000));
        QVERIFY2(!run.shell.stderrText().contains("fixture: no such"), run.shell.stderrText().constData());
        QCOMPARE(run.shell.exitCode(), sentByTest != 0 ? int(SIGKILL) : signal);

        const QByteArray log = run.shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        QString signalName;
        RecordHeader header;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd, &signalName, &header);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(signalName, QString::fromLatin1(guard::crashSignalName(signal)));

        const QRegularExpressionMatch t = QRegularExpression(QStringLiteral("^  thread (\\d+) \"([^\"]+)\"$"))
                                                  .match(header.thread);
        QVERIFY2(t.hasMatch(), log.constData());
        if (sentByTest != 0) {
            // Sent to the process: the kernel gives it to a thread of its
            // choice, mostly the main thread.
        } else if (threadName.isEmpty()) {
            QCOMPARE(t.captured(1).toLongLong(), shellPid);
        } else {
            QVERIFY2(t.captured(1).toLongLong() != shellPid, log.constData());
            QCOMPARE(t.captured(2), threadName);
        }
        cause.replace(QStringLiteral("%1"), QString::number(shellPid));
        cause.replace(QStringLiteral("%2"), QString::number(getpid()));
        cause.replace(QStringLiteral("%3"), QString::number(getuid()));
        QCOMPARE(header.cause, cause);
        QCOMPARE(header.fatalMessage, fatalMessage);

        if (sentByTest != 0) {
            QVERIFY2(frames.empty() && header.registers.isEmpty() && header.buildIds.isEmpty()
                             && header.otherThreads.isEmpty(),
                     log.constData());
            return;
        }
        // Every other thread follows, each with its id and name and its own
        // call stack: the main thread when another one faulted, and the
        // sleeping thread, in the fixture's function.
        const QRegularExpressionMatch sleeper
                = QRegularExpression(QStringLiteral("fixture: sleeper (\\d+)\n")).match(run.shell.stderrText());
        QVERIFY2(sleeper.hasMatch(), run.shell.stderrText().constData());
        const QStringList sleeperLines = threadSection(header.otherThreads, sleeper.captured(1).toLongLong());
        QVERIFY2(sleeperLines.value(0) == QStringLiteral("  thread %1 \"dovrik-sleeper\"").arg(sleeper.captured(1)),
                 log.constData());
        if (unwinderPassesSignalFrames())
            QVERIFY2(!sleeperLines.filter(QRegularExpression(QStringLiteral("^  #\\d\\d .* \\S*sleepForever\\S*\\+0x")))
                              .isEmpty(),
                     log.constData());
        if (!threadName.isEmpty()) {
            const QStringList mainLines = threadSection(header.otherThreads, shellPid);
            QVERIFY2(mainLines.size() > 1 && mainLines.at(1).startsWith(QStringLiteral("  #00 ")), log.constData());
        }
        QVERIFY2(!frames.empty(), log.constData());
        // The program counter among the registers is where #00 is.
        const quint64 pc = header.registers.value(QStringLiteral("rip"),
                           header.registers.value(QStringLiteral("eip"), header.registers.value(QStringLiteral("pc"))));
        QCOMPARE(pc & ~quint64(1), frames.front().address & ~quint64(1));

        // Every module a frame names has its build ID, the file's own.
        for (const Frame &f : frames) {
            if (f.module.isEmpty())
                continue;
            QVERIFY2(header.buildIds.contains(f.module), qPrintable(f.module + QStringLiteral(" in\n") + log));
        }
        for (auto it = header.buildIds.cbegin(); it != header.buildIds.cend(); ++it) {
            const QString expected = readelfBuildId(it.key());
            QCOMPARE(it.value(), expected.isEmpty() ? QStringLiteral("none") : expected);
        }

        // The fixture's own function is named from its symbol table, on the
        // first frame in the plugin.
        const auto inPlugin = std::find_if(frames.begin(), frames.end(), [](const Frame &f) {
            return f.module.endsWith(QStringLiteral("/libdovriktestplugin.so"));
        });
        // Past qemu-user's i386 signal trampoline only the stack scan goes
        // on, and it may pass over the fixture's function (the return
        // address of a call that never returns lies past its end).
        if (!unwinderPassesSignalFrames() && (inPlugin == frames.end() || inPlugin->scanned))
            QSKIP("qemu-user's i386: the walk ends on the signal trampoline, before the plugin's frames");
        QVERIFY2(inPlugin != frames.end(), log.constData());
        QCOMPARE(inPlugin->function, function);
    }

    // A thread whose own signal stack (a library's) has no room for a walk
    // gets a line that says so in place of its frames, and the record goes
    // on: the walk would have overrun that stack and ended the process by
    // SIGSEGV in the middle of the record.
    void otherThreadWithASmallSignalStack()
    {
        CrashRun run(QStringLiteral("abort"));
        run.shell.environment().insert(QStringLiteral("DOVRIK_TEST_SLEEPER"), QStringLiteral("small-stack"));
        QVERIFY(run.shell.start());
        QVERIFY(run.shell.waitForExit(30000));
        QVERIFY2(!run.shell.stderrText().contains("sleeper without"), run.shell.stderrText().constData());
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.shell.exitCode(), int(SIGABRT));
        const QByteArray log = run.shell.debugLog();
        QString why;
        // The faulting thread's walk may end early (qemu-user's i386 signal
        // trampoline); its frames are not what this is about.
        QString walkEnd;
        RecordHeader header;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd, nullptr, &header);
        QVERIFY2(why.isEmpty() && !frames.empty(), qPrintable(why + QString::fromUtf8(log)));
        const QRegularExpressionMatch sleeper
                = QRegularExpression(QStringLiteral("fixture: sleeper (\\d+)\n")).match(run.shell.stderrText());
        QVERIFY2(sleeper.hasMatch(), run.shell.stderrText().constData());
        const QStringList sleeperLines = threadSection(header.otherThreads, sleeper.captured(1).toLongLong());
        QCOMPARE(sleeperLines,
                 QStringList({QStringLiteral("  thread %1 \"dovrik-sleeper\"").arg(sleeper.captured(1)),
                              QStringLiteral("  -- walk not started: too little room on this thread's signal stack")}));
    }

    // The unwinder faults on a frame pointer that points at page 0: a second
    // SIGSEGV inside the handler. It ends the trace after the faulting
    // frame, with a line that says so, and the process dies by the first.
    void faultInsideTheHandler()
    {
        CrashRun run(QStringLiteral("broken-frame"));
        QVERIFY(run.shell.start());
        // Without such a function the shell goes on running.
        QVERIFY(run.shell.waitFor([&] {
            return !run.shell.running() || run.shell.stderrText().contains("fixture: no broken frame");
        }));
        if (run.shell.running()) {
            run.shell.sendSignal(SIGTERM);
            QVERIFY(run.shell.waitForExit());
            QSKIP("the fixture has no function with a broken frame for this architecture");
        }
        QVERIFY(run.shell.crashed());
        QCOMPARE(run.shell.exitCode(), SIGSEGV);
        QCOMPARE(run.agent.endedBy(), SIGTERM);

        const QByteArray log = run.shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd);
        // The unwinder's frame, then what the stack scan found.
        QVERIFY2(!frames.empty() && unwoundFrames(frames) == 1,
                 qPrintable(why.isEmpty() ? QString::fromUtf8(log) : why));
        QVERIFY2(walkStoppedByFault().match(walkEnd).hasMatch(), log.constData());
        const QStringList named = traceLinesOf(symbolize(log, {}, &why));
        QVERIFY2(named.size() == int(frames.size())
                         && named.first().contains(QStringLiteral(" dovrikFaultWithBrokenFrame at ")),
                 qPrintable(why + named.join(QLatin1Char('\n'))));
    }

    // The stack pointer and the frame pointer set to 0x10 before the signal:
    // the unwinder faults on its first read of the stack. That ends the trace
    // and nothing else: one record, for the crash's own signal; the frames
    // found until then and the line that says why the walk stopped; one
    // SIGTERM to the agent; death by the crash's own signal.
    void wreckedStack_data()
    {
        QTest::addColumn<int>("sig");
        for (int sig : guard::kCrashSignals)
            QTest::newRow(guard::crashSignalName(sig)) << sig;
    }

    void wreckedStack()
    {
        QFETCH(int, sig);
        const QString name = QString::fromLatin1(guard::crashSignalName(sig));
        CountingAgent agent;
        QVERIFY(agent.pid() > 0);
        ShellRun shell(QStringLiteral("agents.qml"));
        shell.leaveFatalSignalsToShell();
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("wrecked-stack ") + name);
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_AGENT_PIDS"), QString::number(agent.pid()));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit(30000));
        const QByteArray err = shell.stderrText();
        QVERIFY2(shell.crashed(), err.constData());
        QCOMPARE(shell.exitCode(), sig);
        QCOMPARE(err.count("[CRASH]"), 1);
        QVERIFY2(err.contains("\n=== [CRASH] fatal " + name.toLatin1() + '\n'), err.constData());

        const QByteArray log = shell.debugLog();
        QCOMPARE(log.count("[CRASH]"), 1);
        QString why;
        QString walkEnd;
        QString recorded;
        const std::vector<Frame> frames = traceAfterRecord(log, &why, &walkEnd, &recorded);
        QVERIFY2(!frames.empty(), qPrintable(why));
        QCOMPARE(recorded, name);
        for (size_t i = 0; i < frames.size(); ++i)
            QCOMPARE(frames[i].number, int(i));
        // The signal comes from the fixture's own instruction, whichever way.
        QVERIFY2(frames.front().module.endsWith(QStringLiteral("/libdovriktestplugin.so")), log.constData());
        QVERIFY2(walkStoppedByFault().match(walkEnd).hasMatch(), log.constData());
        QCOMPARE(agent.termsReceived(), 1);
    }

    // The guarded walk on its own, in a child process: what ends it, what it
    // says about that, and that the signal actions are as before afterwards.
    // The crash's signal is SIGILL (SIGABRT in one row), whose action, as
    // after its one delivery, is the default; SIGSEGV and SIGBUS have a
    // handler that, like the crash handler, is reset on delivery.
    void guardedWalk_data()
    {
        QTest::addColumn<QString>("step");
        // "ends=<how> by=<signal> at=<address>" and the actions afterwards,
        // or "died by <signal>" after what the child wrote.
        QTest::addColumn<QString>("expected");
        QTest::newRow("unwinder finishes") << QStringLiteral("finish")
                                           << QStringLiteral("ends=finished segv=handler bus=handler ill=default");
        QTest::newRow("unwinder reads page 0")
                << QStringLiteral("fault")
                << QStringLiteral("ends=fault by=SIGSEGV at=0x28 segv=handler bus=handler ill=default");
        QTest::newRow("unwinder reads past the end of a file")
                << QStringLiteral("bus") << QStringLiteral("ends=fault by=SIGBUS segv=handler bus=handler ill=default");
        // It ends the walk before the unwinder runs, back in this walk's
        // own start.
        QTest::newRow("deadline pending as the walk begins")
                << QStringLiteral("deadline-pending")
                << QStringLiteral("ends=out-of-time segv=handler bus=handler ill=default");
        QTest::newRow("unwinder hangs: the deadline ends the walk")
                << QStringLiteral("hang") << QStringLiteral("ends=out-of-time segv=handler bus=handler ill=default");
        // The deadline's signal goes to another thread, and the walker does
        // not take the one passed on to it: the second deadline ends the
        // process by the crash's signal (SIGABRT in this row).
        QTest::newRow("walker never leaves: the process ends")
                << QStringLiteral("hang-deaf") << QStringLiteral("died by SIGABRT");
        // A crash on another thread meanwhile meets the handler it had, and
        // then, that handler spent, its default action.
        QTest::newRow("another thread crashes meanwhile")
                << QStringLiteral("other-thread-bus") << QStringLiteral("handled SIGBUS;died by SIGBUS");
        // The crash deadline of another thread's crash, a process-wide
        // timer's SIGSEGV, lands on the walker: no fault of the walk's, it
        // ends the process as it would have without the walk.
        QTest::newRow("another thread's crash deadline meanwhile")
                << QStringLiteral("crash-deadline") << QStringLiteral("died by SIGSEGV");
        QTest::newRow("second walk while one runs")
                << QStringLiteral("nested") << QStringLiteral("inner ends=busy;ends=finished segv=handler bus=handler ill=default");
    }

    void guardedWalk()
    {
        QFETCH(QString, step);
        QFETCH(QString, expected);
        QCOMPARE(walkInChild(step), expected);
    }

    // The flush of the record and the trace is slow, or never ends, on the
    // thread that crashed, which takes no signal meanwhile: the agents get
    // their SIGTERM and standard error its line before anything waits on the
    // disk, the record and the call stack are written, and the process dies
    // by the crash's own signal; the flush that never ends is cut off by its
    // own bound.
    void slowFlushAtCrash_data()
    {
        QTest::addColumn<int>("fsyncMs");
        QTest::addColumn<bool>("takesSignals");
        QTest::newRow("a quick flush") << 0 << false;
        QTest::newRow("a flush longer than the crash deadline, in uninterruptible sleep")
                << guard::kCrashDeadlineMs + 1000 << false;
        // Killable: the bound's signal ends it on this thread or another.
        // (One in uninterruptible sleep for ever is ended by the signal on
        // another thread; qemu-user leaves a signal with the thread that
        // blocks it, which would never end.)
        QTest::newRow("a flush that never ends") << 60000 << true;
    }

    void slowFlushAtCrash()
    {
        QFETCH(int, fsyncMs);
        QFETCH(bool, takesSignals);
        const crashchild::Outcome out = crashchild::run(crashchild::Where::MainThread, 30000, [=] {
            seam::slowFsyncMs.store(fsyncMs);
            seam::fsyncTakesSignals.store(takesSignals);
        });
        QVERIFY2(out.ended, "the child outlived every bound");
        QVERIFY2(WIFSIGNALED(out.status), qPrintable(QString::number(out.status)));
        QCOMPARE(WTERMSIG(out.status), SIGSEGV);
        QCOMPARE(out.agentTerms, 1);
        QVERIFY2(out.err.contains("\n=== [CRASH] fatal SIGSEGV\n"), out.err.constData());
        QCOMPARE(out.log.count("[CRASH]"), 1);
        // A walk that stops early (qemu-user's i386 signal trampoline) still
        // leaves its frames, and the flush still comes after them.
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(out.log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why + QString::fromUtf8(out.log)));
        QCOMPARE(frames.front().module, QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }

    // The unwinder hangs looking up a frame's unwind entries (as it does
    // waiting for the loader's lock that another thread holds), and from then
    // on no descriptor can be opened: the deadline ends the walk, and the
    // trace ends at once all the same, with the frames found until then named
    // from the memory map as read before the walk, nothing scanned, and the
    // line that says the walk ran out of time.
    void walkOutOfTime()
    {
        if (!unwinderPassesSignalFrames())
            QSKIP("the unwinder stops at the signal frame before it reaches the frame whose lookup hangs");
#if defined(__SANITIZE_ADDRESS__)
        // When the walk's guard leaves the handler by longjmp, AddressSanitizer
        // reads /proc/self/maps for the main thread's stack; with no descriptor
        // left its check fails, and its report unwinds into the same hanging
        // lookup. The seam, not the trace, is what it cannot take.
        QSKIP("AddressSanitizer needs a descriptor where this case leaves none");
#endif
        const crashchild::Outcome out = crashchild::run(crashchild::Where::MainThread, 30000,
                                                        [] { seam::hangLookupOf.store(1); });
        QVERIFY2(out.ended, "the child outlived every bound");
        QVERIFY2(WIFSIGNALED(out.status), qPrintable(QString::number(out.status)));
        QCOMPARE(WTERMSIG(out.status), SIGSEGV);
        QCOMPARE(out.agentTerms, 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(out.log, &why, &walkEnd);
        QVERIFY2(!frames.empty(), qPrintable(why + QString::fromUtf8(out.log)));
        QCOMPARE(walkEnd, QStringLiteral("  -- walk stopped: out of time"));
        QVERIFY2(unwoundFrames(frames) == int(frames.size()), out.log.constData());
        // writeNull and callWriteNull, both of this program.
        QVERIFY2(frames.size() == 2, out.log.constData());
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        for (const Frame &f : frames)
            QVERIFY2(f.module == self, out.log.constData());
    }

    // A walk of a process that goes on runs out of time while every lookup
    // of unwind entries is slow (with libgcc before GCC 12, inside the
    // loader's lock): it stops between frames, and a C++ exception thrown
    // on another thread afterwards is caught within a bound, where a walk
    // cut inside a lookup would leave that lock held for ever.
    void walkOutOfTimeLeavesNoLock()
    {
        int fds[2];
        QVERIFY(pipe2(fds, O_CLOEXEC) == 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(fds[0]);
            lookupchild::run(fds[1]);
        }
        close(fds[1]);
        const ChildReport report = collectChild(child, fds[0], 20000);
        QVERIFY2(report.ended && WIFEXITED(report.status) && WEXITSTATUS(report.status) == 0, report.said.constData());
        QCOMPARE(report.said, QByteArray("ends=out-of-time throw=caught"));
    }

    // The walk comes to a thread's start: the unwinder's frames and what the
    // stack scan finds up to the thread's first function (clone, or the
    // program's _start) make the trace, and nothing above that, which never
    // ran (argv, the environment, the auxiliary vector, the thread's own
    // bookkeeping). ARM's unwinder stops at those functions without saying
    // it has come to the end, just as at a function without unwind entries
    // (Debian's armhf thread start has none): a walk that came to the
    // thread's start is followed by no scanned frame, one that stopped short
    // of it by the frames up to it.
    void walkToTheThreadsStart_data()
    {
        QTest::addColumn<int>("where");
        QTest::newRow("main of a program without Qt") << int(crashchild::Where::ProgramMain);
        QTest::newRow("POSIX thread") << int(crashchild::Where::PosixThread);
        QTest::newRow("std::thread") << int(crashchild::Where::StdThread);
    }

    void walkToTheThreadsStart()
    {
        QFETCH(int, where);
        if (!unwinderPassesSignalFrames())
            QSKIP("the unwinder stops at the signal frame: no walk comes to the thread's start");
        const crashchild::Outcome out = crashchild::run(crashchild::Where(where), 30000, [] {});
        QVERIFY2(out.ended, "the child outlived every bound");
        QVERIFY2(WIFSIGNALED(out.status), qPrintable(QString::number(out.status) + QString::fromUtf8(out.err)));
        QCOMPARE(WTERMSIG(out.status), SIGSEGV);
        QCOMPARE(out.agentTerms, 1);
        QString why;
        QString walkEnd;
        const std::vector<Frame> frames = traceAfterRecord(out.log, &why, &walkEnd);
        QVERIFY2(frames.size() >= 3, qPrintable(why + QString::fromUtf8(out.log)));
        QVERIFY2(walkEnd.isEmpty(), out.log.constData());
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        QCOMPARE(frames[0].module, self);
        QCOMPARE(frames[1].module, self);
        if (crashchild::Where(where) == crashchild::Where::ProgramMain) {
            // Every frame from main on has unwind entries, up to _start.
            QVERIFY2(unwoundFrames(frames) == int(frames.size()), out.log.constData());
        } else {
            // The thread library's start of the thread, or clone, in the C
            // library, found by the unwinder or by the scan: the last frame.
            QVERIFY2(frames.back().module.contains(QStringLiteral("/libc.so")), out.log.constData());
        }
    }

    // The stack that a fault's stack pointer belongs to, from a memory map
    // given as text. Every address fits 32 bits.
    void findStack_data()
    {
        const QByteArray maps = "00400000-00401000 r-xp 00000000 fe:01 100 /usr/bin/app\n"
                                "00600000-00601000 rw-p 00000000 fe:01 100 /usr/bin/app\n"
                                "10000000-10001000 ---p 00000000 00:00 0\n"
                                "10001000-10100000 rw-p 00000000 00:00 0\n"
                                "20000000-20001000 ---p 00000000 00:00 0\n"
                                "20002000-20100000 rw-p 00000000 00:00 0\n"
                                "7f000000-7f021000 rw-p 00000000 00:00 0                  [stack]\n";
        QTest::addColumn<QByteArray>("maps");
        QTest::addColumn<quint64>("sp");
        QTest::addColumn<QString>("expected"); // "begin-end" in hex, or "-"

        QTest::newRow("main thread") << maps << quint64(0x7f010000) << QStringLiteral("7f000000-7f021000");
        QTest::newRow("thread") << maps << quint64(0x10050000) << QStringLiteral("10001000-10100000");
        QTest::newRow("overflow: in the guard page")
                << maps << quint64(0x10000800) << QStringLiteral("10001000-10100000");
        QTest::newRow("overflow: a frame that jumped over the guard page")
                << maps << quint64(0x0ffff000) << QStringLiteral("10001000-10100000");
        QTest::newRow("overflow: below the main stack") << maps << quint64(0x7eff8000)
                                                        << QStringLiteral("7f000000-7f021000");
        QTest::newRow("far below the main stack") << maps << quint64(0x7ef00000) << QStringLiteral("-");
        QTest::newRow("guard page with a gap above it") << maps << quint64(0x20000800) << QStringLiteral("-");
        QTest::newRow("a file's data") << maps << quint64(0x00600800) << QStringLiteral("-");
        QTest::newRow("code") << maps << quint64(0x00400800) << QStringLiteral("-");
        QTest::newRow("page 0") << maps << quint64(0x10) << QStringLiteral("-");
        QTest::newRow("above every mapping") << maps << quint64(0x80000000) << QStringLiteral("-");
    }

    void findStack()
    {
        QFETCH(QByteArray, maps);
        QFETCH(quint64, sp);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        QFile file(dir.path() + QStringLiteral("/maps"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(maps);
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        guard::StackRange stack;
        char line[4096];
        const bool found = guard::findStack(file.handle(), uintptr_t(sp), stack, line, sizeof line);
        QCOMPARE(found ? QString::number(quint64(stack.begin), 16).rightJustified(8, QLatin1Char('0')) + QLatin1Char('-')
                                 + QString::number(quint64(stack.end), 16).rightJustified(8, QLatin1Char('0'))
                       : QStringLiteral("-"),
                 expected);
    }

    // A word is taken for a return address by the instruction before it:
    // code made up here, one instruction of this architecture each, in a
    // page between two that cannot be read.
    void scanTakesCallsOnly_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<int>("returnAt"); // offset from the code's start
        QTest::addColumn<QString>("place"); // of the code in its page: "middle", "start", "end"
        QTest::addColumn<bool>("thumb");
        QTest::addColumn<bool>("taken");
        const auto row = [](const char *name, const char *hex, int returnAt, const char *place, bool thumb,
                            bool taken) {
            QTest::newRow(name) << QByteArray::fromHex(hex) << returnAt << QString::fromLatin1(place) << thumb
                                << taken;
        };
#if defined(__x86_64__) || defined(__i386__)
        row("call rel32", "e800000000", 5, "middle", false, true);
        row("call *reg", "ffd0", 2, "middle", false, true);
        row("call *(reg)", "ff10", 2, "middle", false, true);
        row("call *disp8(reg)", "ff5310", 3, "middle", false, true);
        row("call *(sp): SIB", "ff1424", 3, "middle", false, true);
        row("call *disp8(sp)", "ff542408", 4, "middle", false, true);
        row("call *disp32: RIP-relative or absolute", "ff1500010000", 6, "middle", false, true);
        row("call *disp32(reg)", "ff9300010000", 6, "middle", false, true);
        row("call *disp32(sp)", "ff942400010000", 7, "middle", false, true);
        row("call *table(,index,8)", "ff14c500010000", 7, "middle", false, true);
        row("call with a REX prefix", "41ffd3", 3, "middle", false, true);
        row("jmp *reg", "ffe0", 2, "middle", false, false);
        row("push (reg)", "ff30", 2, "middle", false, false);
        row("one byte past a call", "e80000000090", 6, "middle", false, false);
        row("no-ops", "9090909090909090", 8, "middle", false, false);
        row("the bytes before lie outside the mapping", "d0", 1, "start", false, false);
        row("return address outside the mapping", "e800000000", 5, "end", false, false);
#elif defined(__aarch64__)
        row("BL", "00000094", 4, "middle", false, true);
        row("BLR", "20003fd6", 4, "middle", false, true);
        row("BLRAAZ", "3f083fd6", 4, "middle", false, true);
        row("BR", "20001fd6", 4, "middle", false, false);
        row("B", "00000014", 4, "middle", false, false);
        row("NOP", "1f2003d5", 4, "middle", false, false);
        row("not 4-byte aligned", "0000009400", 5, "middle", false, false);
        row("the bytes before lie outside the mapping", "00000094", 0, "start", false, false);
        row("return address outside the mapping", "00000094", 4, "end", false, false);
#elif defined(__arm__)
        row("ARM BL", "000000eb", 4, "middle", false, true);
        row("ARM BLX (immediate)", "000000fa", 4, "middle", false, true);
        row("ARM BLX (register)", "33ff2fe1", 4, "middle", false, true);
        row("ARM BX", "1eff2fe1", 4, "middle", false, false);
        row("ARM B", "000000ea", 4, "middle", false, false);
        row("Thumb BL", "00f000f8", 4, "middle", true, true);
        row("Thumb BLX (immediate)", "00f000e8", 4, "middle", true, true);
        row("Thumb BLX (register)", "9847", 2, "middle", true, true);
        row("Thumb BX", "1847", 2, "middle", true, false);
        row("Thumb B.W", "00f000b8", 4, "middle", true, false);
        row("ARM BL before a Thumb return address", "000000eb", 4, "middle", true, false);
        row("Thumb BL before an ARM return address", "00f000f8", 4, "middle", false, false);
        row("the bytes before lie outside the mapping", "00f0", 2, "start", true, false);
        row("return address outside the mapping", "000000eb", 4, "end", false, false);
#endif
    }

    void scanTakesCallsOnly()
    {
        QFETCH(QByteArray, code);
        QFETCH(int, returnAt);
        QFETCH(QString, place);
        QFETCH(bool, thumb);
        QFETCH(bool, taken);

        const size_t pageBytes = size_t(sysconf(_SC_PAGESIZE));
        const size_t at = place == QLatin1String("start") ? 0
                : place == QLatin1String("end")           ? pageBytes - size_t(code.size())
                                                          : 64;
        const scanfixture::CodePage page(code, at);
        QVERIFY(page.ready());
        const uintptr_t word = page.page() + at + size_t(returnAt) + (thumb ? 1 : 0);
        // Among words that are no code addresses at all.
        const QList<quint64> found = scanfixture::scan({0, 1, word, 0x1000}, 64);
        QCOMPARE(found, taken ? QList<quint64>{scanfixture::asFrame(word)} : QList<quint64>{});
    }

    // A stack made up here: return addresses after real calls of this
    // executable, a direct one and one through a pointer, among pointers to
    // data, to constants and to the stack itself. Found in the stack's
    // order, at most as many as asked for, and none beyond the bound on
    // what is read.
    void scanFabricatedStack()
    {
        static const char constant[] = "not code";
        static int data = 0;
        int local = 0;
        uintptr_t (*volatile viaPointer)() = scanfixture::returnAddress;
        const uintptr_t direct = scanfixture::returnAddress();
        const uintptr_t indirect = viaPointer();
        QVERIFY(direct != indirect);

        const std::vector<uintptr_t> words = {0,
                                              1,
                                              direct,
                                              reinterpret_cast<uintptr_t>(&data),
                                              reinterpret_cast<uintptr_t>(constant),
                                              reinterpret_cast<uintptr_t>(&local),
                                              indirect,
                                              0x1000,
                                              direct};
        const quint64 directFrame = scanfixture::asFrame(direct);
        const quint64 indirectFrame = scanfixture::asFrame(indirect);
        QCOMPARE(scanfixture::scan(words, 64), (QList<quint64>{directFrame, indirectFrame, directFrame}));
        QCOMPARE(scanfixture::scan(words, 2), (QList<quint64>{directFrame, indirectFrame}));

        std::vector<uintptr_t> deep(guard::kStackScanBytes / sizeof(uintptr_t) + 1, 0);
        deep[deep.size() - 2] = indirect;
        deep.back() = direct;
        QCOMPARE(scanfixture::scan(deep, 64), QList<quint64>{indirectFrame});
    }

    // A scanned frame keeps its mark, and is named like any other.
    void symbolizerShowsScannedFrames()
    {
        const auto function = reinterpret_cast<quintptr>(&dovrikTraceTarget) & ~quintptr(1);
        Dl_info info;
        QVERIFY(dladdr(reinterpret_cast<const void *>(function), &info) != 0);
        // A return address inside the function: looked up one byte back.
        const quintptr offset = function - quintptr(info.dli_fbase) + 2;
        const QByteArray at = "0x" + QByteArray::number(quint64(function + 2), 16) + ' '
                + QFile::encodeName(QString::fromLocal8Bit(info.dli_fname)) + "+0x" + QByteArray::number(quint64(offset), 16);
        const QByteArray unwound = "  #01 " + at;
        const QByteArray scanned = "  #02 " + at + " (scanned)";
        const QByteArray unknown = "  #03 0x1234 ? (scanned)";
        const QByteArray log = "\n=== [CRASH] fatal SIGSEGV at 0x0000000000000000 ===\n  #00 0x1234 ?\n" + unwound + '\n'
                + scanned + '\n' + unknown + "\n  -- walk stopped by SIGSEGV at 0x0000000000000010 while reading the stack\n";
        QString why;
        const QStringList out = symbolize(log, {}, &why);
        QVERIFY2(!out.isEmpty(), qPrintable(why));
        const QStringList input = QString::fromUtf8(log).split(QLatin1Char('\n'));
        QCOMPARE(out.size(), input.size());
        const QString named = QStringLiteral(" dovrikTraceTarget at ");
        QVERIFY2(out.at(3).startsWith(QString::fromUtf8(unwound) + named), qPrintable(out.at(3)));
        QVERIFY2(out.at(4).startsWith(QString::fromUtf8(scanned) + named), qPrintable(out.at(4)));
        for (int i : {0, 1, 2, 5, 6, 7})
            QCOMPARE(out.at(i), input.at(i));
    }

    // Where the symbolizer finds symbols. The lines point at functions of
    // this executable (position-independent) and of the test QML plugin (a
    // shared library), named as the module's path in a crashed process.
    // The module's own symbol tables name a function only where the address
    // lies inside it: a stripped copy keeps what the module exports (its
    // dynamic symbol table) and names nothing else, not even by the
    // neighbour's name. Both copies give the build ID readelf reads.
    void symbolTablesNameFunctions_data()
    {
        QTest::addColumn<bool>("stripped");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("named");
        QTest::newRow("exported") << false << "qt_plugin_instance" << true;
        QTest::newRow("exported, stripped copy") << true << "qt_plugin_instance" << true;
        QTest::newRow("file-local") << false << "_ZN12_GLOBAL__N_19writeNullEv" << true;
        QTest::newRow("file-local, stripped copy") << true << "_ZN12_GLOBAL__N_19writeNullEv" << false;
    }

    void symbolTablesNameFunctions()
    {
        QFETCH(bool, stripped);
        QFETCH(QString, symbol);
        QFETCH(bool, named);

        const QString plugin = QStringLiteral(DOVRIK_TEST_PLUGIN);
        QProcess readelf;
        readelf.start(QStringLiteral(DOVRIK_READELF), {QStringLiteral("-sW"), plugin});
        QVERIFY(readelf.waitForFinished(30000));
        const QRegularExpressionMatch m
                = QRegularExpression(QStringLiteral("^\\s*\\d+: ([0-9a-f]+)\\s+(\\d+) FUNC .* ")
                                             + QRegularExpression::escape(symbol) + QStringLiteral("$"),
                                     QRegularExpression::MultilineOption)
                          .match(QString::fromUtf8(readelf.readAllStandardOutput()));
        QVERIFY2(m.hasMatch(), qPrintable(symbol));
        // A shared library's addresses are its module offsets.
        quint64 value = m.captured(1).toULongLong(nullptr, 16);
        const quint64 size = m.captured(2).toULongLong();
        QVERIFY(size > 2);
        if (ShellRun().shellMachine() == ShellRun::Machine::Arm)
            value &= ~quint64(1);

        QTemporaryDir dir;
        QString path = plugin;
        if (stripped) {
            path = dir.path() + QStringLiteral("/libstripped.so");
            QCOMPARE(QProcess::execute(QStringLiteral(DOVRIK_OBJCOPY), {QStringLiteral("--strip-all"), plugin, path}),
                     0);
        }
        guard::ElfFile file;
        QVERIFY(guard::openElf(QFile::encodeName(path).constData(), file));
        char name[guard::kSymbolNameBytes];
        uint64_t start = 0;
        for (const quint64 offset : {value, value + size / 2, value + size - 1}) {
            const bool found = guard::functionAt(file, offset, name, start);
            QCOMPARE(found, named);
            if (found) {
                QCOMPARE(QString::fromLatin1(name), symbol);
                QCOMPARE(quint64(start), value);
            }
        }
        char hex[guard::kBuildIdTextBytes];
        QVERIFY(guard::readBuildId(file, hex) == guard::BuildId::Found);
        QCOMPARE(QString::fromLatin1(hex), readelfBuildId(plugin));
        guard::closeElf(file);
    }

    // A record's build ID decides which file may name its frames: the
    // module's own build names them; a file of another build is refused,
    // and the symbolizer says so instead of printing wrong names.
    void symbolizerChecksBuildIds_data()
    {
        QTest::addColumn<bool>("sameBuild");
        QTest::newRow("the build that ran") << true;
        QTest::newRow("another build") << false;
    }

    void symbolizerChecksBuildIds()
    {
        QFETCH(bool, sameBuild);

        void *plugin = dlopen(DOVRIK_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(plugin != nullptr, dlerror());
        const void *function = dlsym(plugin, "qt_plugin_instance");
        QVERIFY(function != nullptr);
        const QString path = moduleOf(function);
        const QByteArray line = traceLineFor(function, path);
        dlclose(plugin);
        QVERIFY(!line.isEmpty());
        const QString own = readelfBuildId(path);
        QVERIFY(!own.isEmpty());
        // The same length, every digit another.
        QString other = own;
        for (QChar &c : other)
            c = c == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        const QByteArray recorded = (sameBuild ? own : other).toLatin1();

        const QByteArray log = "\n=== [CRASH] fatal SIGSEGV at 0x0000000000000000 ===\n" + line
                + " qt_plugin_instance+0x0\n  build-id " + recorded + ' ' + QFile::encodeName(path) + '\n';
        QProcess proc;
        proc.start(QStringLiteral("python3"), {QStringLiteral(DOVRIK_SYMBOLIZER), QStringLiteral("--build-dir"),
                                               QStringLiteral(DOVRIK_BUILD_DIR)});
        QVERIFY(proc.waitForStarted(10000));
        proc.write(log);
        proc.closeWriteChannel();
        QVERIFY(proc.waitForFinished(60000));
        QCOMPARE(proc.exitCode(), 0);
        const QString out = QString::fromUtf8(proc.readAllStandardOutput());
        const QString err = QString::fromUtf8(proc.readAllStandardError());
        const QString frame = out.split(QLatin1Char('\n')).filter(QStringLiteral("  #00 ")).value(0);
        if (sameBuild) {
            QVERIFY2(frame.contains(QStringLiteral(" qt_plugin_instance at ")), qPrintable(out + err));
            QVERIFY2(err.isEmpty(), qPrintable(err));
        } else {
            // The frame as the record has it, and why.
            QCOMPARE(frame, QString::fromUtf8(line) + QStringLiteral(" qt_plugin_instance+0x0"));
            QVERIFY2(err.contains(QStringLiteral("the record gives build ID ") + other), qPrintable(err));
            QVERIFY2(err.contains(path + QStringLiteral(" (build ID ") + own + QLatin1Char(')')), qPrintable(err));
        }
    }

    void symbolizerFindsSymbols_data()
    {
        QTest::addColumn<QString>("module");  // "exe" or "plugin"
        // "real", "moved" (a path that no longer exists), "stripped" (a copy
        // without symbols)
        QTest::addColumn<QString>("shownAs");
        // "none", "build-dir", "debug-dir" (by file name), "debug-dir-tree"
        // (by path), "debug-dir-rpm" (by path, with rpm's -<version>-
        // <release>.<arch> suffix), "build-id"
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("named");

        QTest::newRow("executable itself") << "exe" << "real" << "none" << true;
        QTest::newRow("plugin itself") << "plugin" << "real" << "none" << true;
        QTest::newRow("moved executable, build tree") << "exe" << "moved" << "build-dir" << true;
        QTest::newRow("moved plugin, build tree") << "plugin" << "moved" << "build-dir" << true;
        QTest::newRow("moved plugin, debug file by name") << "plugin" << "moved" << "debug-dir" << true;
        QTest::newRow("moved plugin, debug file by path") << "plugin" << "moved" << "debug-dir-tree" << true;
        QTest::newRow("moved executable, rpm's debug file by path") << "exe" << "moved" << "debug-dir-rpm" << true;
        QTest::newRow("moved plugin, nothing at hand") << "plugin" << "moved" << "none" << false;
        QTest::newRow("stripped plugin, debug file by build ID") << "plugin" << "stripped" << "build-id" << true;
        QTest::newRow("stripped plugin, nothing at hand") << "plugin" << "stripped" << "none" << false;
    }

    void symbolizerFindsSymbols()
    {
        QFETCH(QString, module);
        QFETCH(QString, shownAs);
        QFETCH(QString, source);
        QFETCH(bool, named);

        const void *function = nullptr;
        QString expectedName;
        void *plugin = nullptr;
        if (module == QLatin1String("exe")) {
            function = reinterpret_cast<const void *>(&dovrikTraceTarget);
            expectedName = QStringLiteral("dovrikTraceTarget");
        } else {
            plugin = dlopen(DOVRIK_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
            QVERIFY2(plugin != nullptr, dlerror());
            function = dlsym(plugin, "qt_plugin_instance");
            QVERIFY(function != nullptr);
            expectedName = QStringLiteral("qt_plugin_instance");
        }
        const QString path = moduleOf(function);
        QVERIFY(!path.isEmpty());
        const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);

        QTemporaryDir dir;
        QString shown = path;
        if (shownAs == QLatin1String("moved")) {
            shown = QStringLiteral("/opt/gone/lib/") + fileName;
        } else if (shownAs == QLatin1String("stripped")) {
            shown = dir.path() + QStringLiteral("/stripped/") + fileName;
            QVERIFY(QDir().mkpath(QFileInfo(shown).absolutePath()));
            QCOMPARE(QProcess::execute(QStringLiteral(DOVRIK_OBJCOPY), {QStringLiteral("--strip-all"), path, shown}), 0);
        }
        QStringList options;
        if (source == QLatin1String("build-dir")) {
            options << QStringLiteral("--build-dir") << QStringLiteral(DOVRIK_BUILD_DIR);
        } else if (source.startsWith(QLatin1String("debug-dir"))) {
            const QString debugFile = source == QLatin1String("debug-dir")
                    ? dir.path() + QLatin1Char('/') + fileName + QStringLiteral(".debug")
                    : source == QLatin1String("debug-dir-rpm")
                    ? dir.path() + shown + QStringLiteral("-0.1.0-1.aarch64.debug")
                    : dir.path() + shown + QStringLiteral(".debug");
            QVERIFY(QDir().mkpath(QFileInfo(debugFile).absolutePath()));
            QCOMPARE(QProcess::execute(QStringLiteral(DOVRIK_OBJCOPY),
                                       {QStringLiteral("--only-keep-debug"), path, debugFile}),
                     0);
            options << QStringLiteral("--debug-dir") << dir.path();
        } else if (source == QLatin1String("build-id")) {
            QProcess readelf;
            readelf.start(QStringLiteral(DOVRIK_READELF), {QStringLiteral("-n"), path});
            QVERIFY(readelf.waitForFinished(10000));
            const QRegularExpressionMatch id = QRegularExpression(QStringLiteral("Build ID: ([0-9a-f]{3,})"))
                                                       .match(QString::fromUtf8(readelf.readAllStandardOutput()));
            QVERIFY2(id.hasMatch(), "the plugin has no build ID");
            const QString debugFile = dir.path() + QStringLiteral("/debug/.build-id/") + id.captured(1).left(2)
                    + QLatin1Char('/') + id.captured(1).mid(2) + QStringLiteral(".debug");
            QVERIFY(QDir().mkpath(QFileInfo(debugFile).absolutePath()));
            QCOMPARE(QProcess::execute(QStringLiteral(DOVRIK_OBJCOPY),
                                       {QStringLiteral("--only-keep-debug"), path, debugFile}),
                     0);
            options << QStringLiteral("--debug-dir") << dir.path() + QStringLiteral("/debug");
        }

        const QByteArray line = traceLineFor(function, shown);
        QVERIFY(!line.isEmpty());
        const QByteArray log = "2026-01-01T00:00:00 [W] before\n\n=== [CRASH] fatal SIGSEGV at 0x0000000000000000 ===\n"
                + line + "\n  #01 0x1234 ?\n";
        QString why;
        const QStringList out = symbolize(log, options, &why);
        if (plugin != nullptr)
            dlclose(plugin);
        QVERIFY2(!out.isEmpty(), qPrintable(why));

        const QStringList input = QString::fromUtf8(log).split(QLatin1Char('\n'));
        QCOMPARE(out.size(), input.size());
        for (int i = 0; i < input.size(); ++i) {
            if (input.at(i) == QString::fromUtf8(line) && named) {
                QVERIFY2(out.at(i).startsWith(input.at(i) + QLatin1Char(' ') + expectedName + QStringLiteral(" at ")),
                         qPrintable(out.at(i)));
            } else {
                // Everything else, the "?" frame and an unresolved frame
                // included, goes through unchanged.
                QCOMPARE(out.at(i), input.at(i));
            }
        }
    }
};

int main(int argc, char *argv[])
{
    if (argc == 5 && strcmp(argv[1], crashchild::kCrashInMain) == 0)
        crashchild::crash(atoi(argv[2]), atoi(argv[3]), pid_t(atoi(argv[4])), crashchild::Where::ProgramMain);
    QCoreApplication app(argc, argv);
    TestCrashTrace test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_crashtrace.moc"
