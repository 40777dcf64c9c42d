// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. The
// record is put together from fixed strings and a hand-made hexadecimal
// conversion because nothing that formats is safe here.

#include "crashhandler.h"

#include "agents.h"
#include "crashdeadline.h"
#include "crashgate.h"
#include "fatalmessage.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"
#include "stacktrace.h"
#include "stderrwrite.h"
#include "threadheader.h"
#include "threadtraces.h"

#include <cerrno>
#include <initializer_list>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

bool sentByThisProcess(const siginfo_t *info)
{
    // si_code 0 or below: sent with kill, tgkill or sigqueue, not a fault.
    return info != nullptr && info->si_code <= 0 && info->si_pid == getpid();
}

bool wantsTrace(const siginfo_t *info)
{
    // A fault (si_code above 0) or a signal this process sent itself, such as
    // abort()'s. One sent by another process interrupts healthy code, which
    // goes on running afterwards: a trace would only show where it was.
    return info == nullptr || info->si_code > 0 || sentByThisProcess(info);
}

namespace {

// A fault on another thread waits for the record's writer: the deadline, its
// second period for a walker that was signalled, and the flush fit in that
// wait.
// The other threads have a bound of their own: their time, and a margin for
// the one answer that may still be under way.
constexpr int kOtherThreadsDeadlineMs = kOtherThreadsMs + 2 * kThreadAnswerMs + 100;
static_assert(2 * kCrashDeadlineMs + kOtherThreadsDeadlineMs + kCrashFlushMs < kCrashWaitMs,
              "the crash handler outlasts the wait of others");

void restoreDefaultAction(int sig)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Which thread, why, and (for a fault or a signal the process sent itself)
// the thread's registers; the fatal message that aborted, when one did.
void writeCrashHeader(int fd, int sig, const siginfo_t *info, const void *context)
{
    if (fd < 0)
        return;
    writeThreadLine(fd, static_cast<pid_t>(syscall(SYS_gettid)));
    writeSignalCause(fd, sig, info);
    if (const char *message = fatalMessage()) {
        rawWrite(fd, text::kFatalMessageHead);
        rawWrite(fd, message);
        rawWrite(fd, text::kCrashLineEnd);
    }
    if (wantsTrace(info))
        writeRegisters(fd, context);
}

} // namespace

void crashHandler(int sig, siginfo_t *info, void *context)
{
    // A signal sent with kill() returns into whatever code it interrupted.
    const int savedErrno = errno;
    // One record per crash. A fault on another thread meanwhile waits here
    // until this one ends the process; a fault inside the handler itself,
    // the deadline's timer on whatever thread it lands, and a wait that
    // outlasts every bound end it at once, by the signal of the crash that
    // is being recorded.
    if (isCrashDeadline(info) || claimCrashRecord(sig) != CrashClaim::Claimed) {
        const int recorded = crashRecordSignal();
        const int ending = recorded != 0 ? recorded : sig;
        restoreDefaultAction(ending);
        raise(ending);
        // Should this thread block that one, its own signal ends it.
        restoreDefaultAction(sig);
        raise(sig);
        errno = savedErrno;
        return;
    }
    const char *name = crashSignalName(sig);
    char address[kFaultAddressBytes];
    faultAddressText(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0u, address);

    // First what never waits: the line on standard error (dropped where the
    // pipe has no room) and the agents' SIGTERM (kill). Whatever the disk
    // does later, the agents are told.
    // One piece, so that a pipe with little room takes the whole line or
    // none of it; a reader that has stopped must not keep the agents from
    // their SIGTERM.
    char line[sizeof text::kCrashHead + 8 + sizeof text::kCrashLineEnd];
    size_t used = 0;
    for (const char *piece : {text::kCrashHead, name, text::kCrashLineEnd}) {
        for (; *piece != '\0' && used + 1 < sizeof line; ++piece)
            line[used++] = *piece;
    }
    line[used] = '\0';
    stderrWrite(line);

    signalAgents();

    // From the first write on, anything here may hang: a disk that stopped,
    // an unwinder waiting for a lock. The deadline ends the process by this
    // signal all the same. A write only hands the text to the kernel, which
    // keeps it whatever becomes of the process.
    setCrashDeadline(sig, kCrashDeadlineMs);
    const int fd = rawLogFd;
    rawWrite(fd, text::kCrashHead);
    rawWrite(fd, name);
    rawWrite(fd, text::kCrashAt);
    rawWrite(fd, address);
    rawWrite(fd, text::kCrashTail);
    writeCrashHeader(fd, sig, info, context);

    // After everything the record promises. A fault in the unwinder on a
    // broken stack ends the trace, not the process: the process still ends
    // by this signal, below.
    if (fd >= 0 && wantsTrace(info))
        writeStackTrace(fd, context, crashWalkDeadline(sig));

    // Then every other thread, each walking its own stack when asked. Not
    // for a signal from another process: the process goes on.
    if (fd >= 0 && wantsTrace(info)) {
        setCrashDeadline(sig, kOtherThreadsDeadlineMs);
        writeOtherThreads(fd, 0, monotonicMs() + kOtherThreadsMs);
    }

    // Record and trace to the disk in one flush, then the folder, whose
    // entry for a debug.log made new since it was last flushed (the first
    // run, a rotation) a power cut would otherwise undo. A slow flash may
    // take seconds over them: a bound of their own, so that a slow flush is
    // waited for and one that never ends still ends the process by this
    // signal.
    if (fd >= 0) {
        setCrashDeadline(sig, kCrashFlushMs);
        fsync(fd);
        if (rawLogFolderFd >= 0)
            fsync(rawLogFolderFd);
    }
    setCrashDeadline(sig, 0);
    // One shot per signal kind: the hardware fault coming back after the
    // return meets the default action and ends the process by the signal.
    // Not on entry (SA_RESETHAND): the same fault on another thread would
    // then end the process before the record and the trace are out.
    restoreDefaultAction(sig);
    // A signal the process raised itself does not come back by itself: on
    // ARM32, libgcc's division by zero raises SIGFPE and then returns 0, and
    // the process would run on with a wrong result after a fatal record.
    if (sentByThisProcess(info))
        raise(sig);
    // Sent by another process: the process lives on. This signal kind now
    // meets the default action, with no record; a later crash by another
    // kind still reaches the handler and gets a record of its own.
    if (!wantsTrace(info))
        releaseCrashRecord();
    errno = savedErrno;
}

void installCrashHandler()
{
    prepareStackTrace();
    prepareCrashDeadlines();
    prepareThreadTraces();
    struct sigaction action = {};
    action.sa_sigaction = crashHandler;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK: on the thread's alternate stack where it has one, so a
    // stack overflow gets its record too. No SA_RESETHAND: the handler puts
    // the default action back itself once the record and trace are out.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    for (int sig : kCrashSignals)
        sigaction(sig, &action, nullptr);
}

} // namespace guard
