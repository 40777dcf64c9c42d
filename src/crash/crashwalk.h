#pragma once

// The crash handler's walk over the call stack, guarded: on a wrecked stack
// the unwinder faults, and that fault must end the walk, not the record.

#include <cstdint>
#include <unwind.h>

namespace guard {

enum class WalkEnd {
    Finished,  // the unwinder came to an end of its own
    Fault,     // a SIGSEGV or SIGBUS on this thread stopped it
    OutOfTime, // the crash deadline fired first
    Busy,      // another thread was walking already: not started
};

struct WalkResult
{
    WalkEnd end = WalkEnd::Finished;
    int signal = 0;       // what stopped the walk (Fault)
    uintptr_t address = 0; // where it faulted (Fault)
};

// Async-signal-safe. Runs _Unwind_Backtrace(step, arg) on this thread. While
// it runs, a SIGSEGV or SIGBUS on this thread, or the crash deadline of
// crashSignal (see crashdeadline.h), ends the walk and this returns; the
// unwinder is abandoned where it was, with whatever locks it held. A crash
// on another thread meanwhile meets what it would have met without the walk:
// the crash handler where that signal kind has not had its delivery yet,
// the default action where it has. The signal actions are put back as they
// were before returning. One walk at a time in the process.
WalkResult guardedWalk(_Unwind_Trace_Fn step, void *arg, int crashSignal);

// The same guard around work(arg) in place of the unwinder: for the stack
// scan, which reads memory that may be gone.
WalkResult guardedRun(void (*work)(void *arg), void *arg, int crashSignal);

// Async-signal-safe. The line that says why a walk stopped early, to fd;
// nothing for a walk that finished.
void writeWalkEnd(int fd, const WalkResult &result);

} // namespace guard
