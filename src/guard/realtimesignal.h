#pragma once

// Claiming a real-time signal for a request between threads of the process
// (the stall trace's, the signal stacks'). Called once at start-up, before
// the signal is in use; the handlers it installs must be signal-safe.

#include <csignal>
#include <sys/types.h>

namespace guard {

// Installs handler for good, with flags (SA_SIGINFO is added), on the
// highest real-time signal that nothing has claimed (no handler, not
// ignored, not blocked on the calling thread: a library that waits for one
// with sigwait blocks it) and that can be sent to thread probe, which it is
// sent once: an emulator may carry fewer signals than the kernel has, and
// libraries that use one mostly take the lowest. For good, because a
// request still pending must never meet the default action, which ends the
// process. Returns the signal, or 0 when none could be had.
int claimRealTimeSignal(void (*handler)(int, siginfo_t *, void *), int flags, pid_t probe);

} // namespace guard
