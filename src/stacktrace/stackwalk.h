#pragma once

// The walk over a thread's call stack, guarded: on a wrecked stack the
// unwinder faults, and that fault must end the walk, not the caller's work;
// an unwinder that waits for a lock another thread holds must not keep the
// caller past its deadline.

#include <csignal>
#include <cstdint>
#include <unwind.h>

namespace guard {

// What ends a walk that takes too long. The caller owns the timer; the walk
// only tells its signal apart and passes it on. Every function here runs in
// a signal handler and must be async-signal-safe.
struct WalkDeadline
{
    // The signal the caller's timer sends; 0 for a walk without deadline.
    int signal = 0;
    // Whether a delivery of that signal is the timer firing (and not, say,
    // a fault of the same kind).
    bool (*fired)(const siginfo_t *info) = nullptr;
    // The timer fired on another thread, and the walker has been signalled
    // to stop: arms the timer once more, for the walker to come out. Called
    // with signal. Null: not armed again.
    void (*rearm)(int signal) = nullptr;
    // The walker did not come out within the second period either (it
    // waits where no signal reaches it), or no walk runs: what must not
    // wait any longer. Called with signal. Null: nothing.
    void (*giveUp)(int signal) = nullptr;
};

enum class WalkEnd {
    Finished,  // the work came to an end of its own
    Fault,     // a SIGSEGV or SIGBUS on this thread stopped it
    OutOfTime, // the deadline fired first
    Busy,      // another thread was walking already: not started
};

struct WalkResult
{
    WalkEnd end = WalkEnd::Finished;
    int signal = 0;       // what stopped the walk (Fault)
    uintptr_t address = 0; // where it faulted (Fault)
};

// Async-signal-safe. Runs _Unwind_Backtrace(step, arg) on this thread. While
// it runs, a SIGSEGV or SIGBUS on this thread, or the deadline, ends the
// walk and this returns; the unwinder is abandoned where it was, with
// whatever locks it held (none where the C library's lookup of loaded
// objects is lock-free, glibc 2.35 on). A SIGSEGV, SIGBUS or deadline signal on another
// thread meanwhile meets what it would have met without the walk: the
// handler that was installed, with its one delivery where that handler asked
// for SA_RESETHAND, the default action otherwise. The signal actions are put
// back as they were before returning. One walk at a time in the process.
WalkResult guardedWalk(_Unwind_Trace_Fn step, void *arg, const WalkDeadline &deadline);

// The same guard around work(arg) in place of the unwinder: for the stack
// scan, which reads memory that may be gone, and the module lookup, which
// reads the memory map.
WalkResult guardedRun(void (*work)(void *arg), void *arg, const WalkDeadline &deadline);

// Async-signal-safe. The line that says why a walk stopped early, to fd;
// nothing for a walk that finished.
void writeWalkEnd(int fd, const WalkResult &result);

} // namespace guard
