#pragma once

// The walk over a thread's call stack, guarded: on a wrecked stack the
// unwinder faults, and that fault must end the walk, not the caller's work;
// a walk that takes too long ends at its deadline, in a way that leaves
// nothing held in a process that goes on.

#include <csignal>
#include <cstdint>
#include <unwind.h>

namespace guard {

// What ends a walk that takes too long; one of two kinds.
//
// A walk in a process that goes on (the stall trace's) stops between frames:
// the unwinder is never interrupted. With libgcc older than GCC 12 (the
// phone's: GCC 8 and 10), or a C library older than 2.35, the unwinder looks
// up every frame's unwind entries inside dl_iterate_phdr, which holds the
// loader's lock; a walk cut there would leave that lock held, and every
// later throw, dlopen and crash walk on any other thread would wait for
// ever. So such a walk checks stopAtMs before each frame, and a lookup that
// waits (for that lock, or for a slow flash) delays the walk instead.
//
// A walk in a process that is ending (the crash's) is cut by a timer's
// signal wherever it is: whatever lock it leaves held, nothing waits for it
// for long.
struct WalkDeadline
{
    // Between frames: the time (monotonicMs) after which the walk takes no
    // further frame; 0 for none. Needs no timer and no signal, so it works
    // on any thread, each walk with its own.
    int64_t stopAtMs = 0;

    // Cutting: the signal the caller's timer sends; 0 for none. The caller
    // owns the timer; the walk only tells its signal apart and passes it on.
    // Every function here runs in a signal handler and must be
    // async-signal-safe.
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

// Async-signal-safe. A deadline ms from now that stops the walk between
// frames.
WalkDeadline deadlineBetweenFrames(int ms);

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

// Async-signal-safe. Runs _Unwind_Backtrace(step, arg) on this thread, on
// the thread's own signal context or stack: any thread can walk itself,
// one at a time in the process. While it runs, a SIGSEGV or SIGBUS fault
// on this thread ends the walk and this returns: the unwinder is left by a
// jump where it read the walked stack. It reads that stack after a frame's
// lookup, outside the loader's lock, so such a fault leaves no lock held. A
// cutting deadline leaves the unwinder where it is, with whatever it held; a
// deadline between frames ends the walk at the next frame (OutOfTime). A
// SIGSEGV, SIGBUS or deadline signal on another thread, and one sent to
// this thread that is no fault of its own (another timer's, say the crash
// deadline's), meets what it would have met without the walk: the handler
// that was installed, with its one delivery where that handler asked for
// SA_RESETHAND, the default action otherwise. The signal actions are put
// back as they were before returning.
WalkResult guardedWalk(_Unwind_Trace_Fn step, void *arg, const WalkDeadline &deadline);

// The same guard around work(arg) in place of the unwinder: for the stack
// scan, which reads memory that may be gone, and the module lookup, which
// reads the memory map. Neither takes a lock, so a cutting deadline may cut
// them anywhere; a deadline between frames is the caller's to check.
WalkResult guardedRun(void (*work)(void *arg), void *arg, const WalkDeadline &deadline);

// Async-signal-safe. The line that says why a walk stopped early, to fd;
// nothing for a walk that finished.
void writeWalkEnd(int fd, const WalkResult &result);

} // namespace guard
