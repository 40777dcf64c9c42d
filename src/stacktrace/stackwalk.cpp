// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. The
// state is plain static: one walk at a time.

#include "stackwalk.h"

#include "faulttext.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

// The faults the unwinder can raise, and the deadline's signal.
constexpr int kMaxGuarded = 3;

struct Guarded
{
    int signal = 0;
    struct sigaction before = {};
};

Guarded guarded[kMaxGuarded];
int guardedCount = 0;
WalkDeadline walkDeadline;
sigjmp_buf walkStart;
WalkResult walkEnd;
// What guardedRun puts back: the mask, and the actions of the first
// installedCount guarded signals (a jump may come before all are in place).
sigset_t maskBefore;
int installedCount = 0;

// The kernel's id of the walking thread; 0 when no walk runs. No thread
// pointer or TLS: an id compares the same from any handler.
std::atomic<long> walker{0};
static_assert(std::atomic<long>::is_always_lock_free, "the walker's id is read in signal handlers");
// The deadline has fired and was passed on to the walker.
std::atomic<bool> deadlinePassedOn{false};

long currentThread()
{
    return syscall(SYS_gettid);
}

Guarded *guardedFor(int sig)
{
    for (int i = 0; i < guardedCount; ++i) {
        if (guarded[i].signal == sig)
            return &guarded[i];
    }
    return nullptr;
}

void setDefault(int sig)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void giveUp()
{
    if (walkDeadline.giveUp != nullptr)
        walkDeadline.giveUp(walkDeadline.signal);
}

// A signal on a thread that is not walking: what it would have met had
// there been no walk.
void deliverAsBefore(int sig, siginfo_t *info, void *context)
{
    Guarded *g = guardedFor(sig);
    if (g == nullptr)
        return;
    struct sigaction before = g->before;
    const bool handled = (before.sa_flags & SA_SIGINFO) != 0
            ? before.sa_sigaction != nullptr
            : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
    if (handled) {
        // As SA_RESETHAND would have done on delivery; this is also what
        // the walk puts back when it ends.
        if ((before.sa_flags & SA_RESETHAND) != 0) {
            g->before = {};
            g->before.sa_handler = SIG_DFL;
            sigemptyset(&g->before.sa_mask);
        }
        if ((before.sa_flags & SA_SIGINFO) != 0)
            before.sa_sigaction(sig, info, context);
        else
            before.sa_handler(sig);
        // A hardware fault that recurs comes back here and, the kind's one
        // delivery spent, meets the default action below.
        return;
    }
    setDefault(sig);
    // A fault recurs by itself when this returns; a sent signal has to be
    // raised again to meet the default action.
    if (info == nullptr || info->si_code <= 0)
        raise(sig);
}

// A fault the kernel raised on this thread, not a signal someone sent (a
// timer, kill, tgkill): only that is the walk's own.
bool isFault(int sig, const siginfo_t *info)
{
    return (sig == SIGSEGV || sig == SIGBUS) && (info == nullptr || info->si_code > 0);
}

void walkInterrupted(int sig, siginfo_t *info, void *context)
{
    const bool deadline = walkDeadline.signal != 0 && sig == walkDeadline.signal && walkDeadline.fired != nullptr
            && walkDeadline.fired(info);
    if (currentThread() == walker.load()) {
        const bool passedOn = sig == walkDeadline.signal && deadlinePassedOn.load();
        if (deadline || passedOn || isFault(sig, info)) {
            walkEnd.signal = sig;
            walkEnd.address = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0u;
            walkEnd.end = deadline || passedOn ? WalkEnd::OutOfTime : WalkEnd::Fault;
            // Out of the unwinder, back into guardedRun. A fault comes from
            // reading the walked stack, outside the loader's lock; a cutting
            // deadline leaves whatever the unwinder held, in a process that
            // is ending.
            siglongjmp(walkStart, 1);
        }
        // Sent to this thread, and none of the walk's own: the crash
        // deadline of another thread's crash, say, which must still end the
        // process.
        deliverAsBefore(sig, info, context);
        return;
    }
    if (deadline) {
        // The timer signal went to another thread; the walker may be
        // waiting for a lock that never comes free. A signal wakes it from
        // that wait. Should it still not leave, the next deadline gives up
        // (the crash's ends the process from here).
        if (!deadlinePassedOn.exchange(true)) {
            const long tid = walker.load();
            if (tid != 0) {
                syscall(SYS_tgkill, static_cast<long>(getpid()), tid, static_cast<long>(sig));
                if (walkDeadline.rearm != nullptr)
                    walkDeadline.rearm(walkDeadline.signal);
                return;
            }
        }
        giveUp();
        return;
    }
    deliverAsBefore(sig, info, context);
}

void addGuarded(int sig)
{
    if (sig <= 0 || guardedFor(sig) != nullptr || guardedCount == kMaxGuarded)
        return;
    guarded[guardedCount++].signal = sig;
}

} // namespace

namespace {

struct Backtrace
{
    _Unwind_Trace_Fn step;
    void *arg;
    int64_t stopAtMs;
    bool outOfTime;
};

// Between two frames: the unwinder holds nothing here.
_Unwind_Reason_Code stepInTime(struct _Unwind_Context *context, void *arg)
{
    auto *backtrace = static_cast<Backtrace *>(arg);
    if (backtrace->stopAtMs != 0 && monotonicMs() >= backtrace->stopAtMs) {
        backtrace->outOfTime = true;
        return _URC_END_OF_STACK;
    }
    return backtrace->step(context, backtrace->arg);
}

void runBacktrace(void *arg)
{
    auto *backtrace = static_cast<Backtrace *>(arg);
    // Its first lookup comes before the first frame.
    if (backtrace->stopAtMs != 0 && monotonicMs() >= backtrace->stopAtMs) {
        backtrace->outOfTime = true;
        return;
    }
    _Unwind_Backtrace(stepInTime, backtrace);
}

} // namespace

WalkDeadline deadlineBetweenFrames(int ms)
{
    WalkDeadline deadline;
    deadline.stopAtMs = monotonicMs() + ms;
    return deadline;
}

WalkResult guardedWalk(_Unwind_Trace_Fn step, void *arg, const WalkDeadline &deadline)
{
    Backtrace backtrace = {step, arg, deadline.stopAtMs, false};
    WalkResult result = guardedRun(runBacktrace, &backtrace, deadline);
    if (result.end == WalkEnd::Finished && backtrace.outOfTime)
        result.end = WalkEnd::OutOfTime;
    return result;
}

WalkResult guardedRun(void (*work)(void *arg), void *arg, const WalkDeadline &deadline)
{
    long expected = 0;
    const long self = currentThread();
    if (!walker.compare_exchange_strong(expected, self)) {
        WalkResult busy;
        busy.end = WalkEnd::Busy;
        return busy;
    }
    guardedCount = 0;
    addGuarded(SIGSEGV);
    addGuarded(SIGBUS);
    addGuarded(deadline.signal);
    walkDeadline = deadline;
    walkEnd = WalkResult();
    deadlinePassedOn.store(false);

    // The jump's target is set before anything can jump: a deadline signal
    // already pending (it fired while the caller read the memory map) is
    // taken the moment the guard unblocks it, and must find this walk's
    // start, not a stale one.
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
    installedCount = 0;
    if (sigsetjmp(walkStart, 1) == 0) {
        struct sigaction guard = {};
        guard.sa_sigaction = walkInterrupted;
        sigemptyset(&guard.sa_mask);
        // Not deferred: the walker must take a second fault while in the
        // first handler's nested frames; on the alternate stack, which the
        // walk is already on when it runs in a signal handler.
        guard.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigset_t unblocked;
        sigemptyset(&unblocked);
        for (int i = 0; i < guardedCount; ++i) {
            sigaction(guarded[i].signal, nullptr, &guarded[i].before);
            installedCount = i + 1;
            sigaction(guarded[i].signal, &guard, nullptr);
            sigaddset(&unblocked, guarded[i].signal);
        }
        // A fault that the thread blocks (abort() may block signals before
        // it raises) would meet the default action at once, and the
        // deadline's signal would go elsewhere.
        pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
        work(arg);
        walkEnd.end = WalkEnd::Finished;
    }

    pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
    for (int i = 0; i < installedCount; ++i)
        sigaction(guarded[i].signal, &guarded[i].before, nullptr);
    const WalkResult result = walkEnd;
    walker.store(0);
    return result;
}

void writeWalkEnd(int fd, const WalkResult &result)
{
    switch (result.end) {
    case WalkEnd::Finished:
        return;
    case WalkEnd::Fault: {
        char address[kFaultAddressBytes];
        faultAddressText(result.address, address);
        rawWrite(fd, text::kWalkStoppedBy);
        rawWrite(fd, crashSignalName(result.signal));
        rawWrite(fd, text::kCrashAt);
        rawWrite(fd, address);
        rawWrite(fd, text::kWalkStoppedByTail);
        return;
    }
    case WalkEnd::OutOfTime:
        rawWrite(fd, text::kWalkOutOfTime);
        return;
    case WalkEnd::Busy:
        rawWrite(fd, text::kWalkBusy);
        return;
    }
}

} // namespace guard
