#pragma once

namespace guard {

// Starts the stall watchdog on a detached thread. It sweeps once at once,
// then polls every 200 ms: stall and recovery records, the sweep after a
// termination request, the forced exit when shutdown is overdue.
void startStallWatchdog();

// Makes the watchdog poll now instead of at the end of its 200 ms.
// Async-signal-safe.
void wakeWatchdog();

// Bounded waits for the watchdog's start-up sweep, and for a sweep that
// starts after the call (waking the watchdog first), for main to make once
// the event loop has returned. They return at once when the watchdog could
// not be started.
void waitForStartupSweep();
void waitForExitSweep();

} // namespace guard
