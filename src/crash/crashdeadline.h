#pragma once

#include "stackwalk.h"

#include <signal.h>

namespace guard {

// How long the crash handler may take over the call stack: long enough for
// any healthy unwinding, short enough that a crashed process does not linger.
constexpr int kCrashDeadlineMs = 2000;

// How long the crash handler waits for the flush of the record and trace to
// the disk: a phone's flash can take seconds while another writer fills its
// cache. The deadline and this bound, with the walk's second period, stay
// well within kCrashWaitMs (crashgate.h).
constexpr int kCrashFlushMs = 4000;

// Creates, at start-up, one timer per fatal signal that sends that signal to
// the process. A failure leaves that signal without a deadline.
void prepareCrashDeadlines();

// Async-signal-safe. Arms the timer of sig to fire after ms, or disarms it
// with ms 0. Where the unwinder has to take the loader's lock (C libraries
// without a lock-free object lookup) another thread may hold it. While the
// walk runs, its guard takes the timer's signal and ends the walk (or, if
// the walker does not come out, the process); outside it the crash handler
// ends the process by the timer's signal on whatever thread it lands, so it
// ends even if the handler never returns.
void setCrashDeadline(int sig, int ms);

// Async-signal-safe. Whether a delivery is one of these timers firing.
bool isCrashDeadline(const siginfo_t *info);

// The deadline of sig's timer as the stack walk takes it: passed on to a
// walker that does not come out, it gets kCrashDeadlineMs once more; after
// that the process ends by sig with its default action.
WalkDeadline crashWalkDeadline(int sig);

} // namespace guard
