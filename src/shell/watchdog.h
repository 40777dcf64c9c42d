#pragma once

namespace guard {

// Starts the stall watchdog on a detached thread.
void startStallWatchdog();

// Bounded waits for the watchdog's start-up sweep and its first sweep after
// a termination request.
void waitForStartupSweep();
void waitForExitSweep();

} // namespace guard
