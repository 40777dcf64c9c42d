#pragma once

namespace guard {

// Starts the stall watchdog on a detached thread. It sweeps once at once,
// then sleeps until its next deadline or a wake-up: stall and recovery
// records, the sweep after a termination request, the forced exit when
// shutdown is overdue.
void startStallWatchdog();

// Makes the watchdog look now instead of at its next deadline. Whoever sets
// the termination time or asks for the exit sweep must call it.
// Async-signal-safe.
void wakeWatchdog();

// Bounded waits for the watchdog's start-up sweep, and for a sweep that
// starts after the call (waking the watchdog first), for main to make once
// the event loop has returned. They return at once when the watchdog could
// not be started.
void waitForStartupSweep();
void waitForExitSweep();

} // namespace guard
