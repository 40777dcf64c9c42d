#include "watchdog.h"

namespace guard {

// TODO(process guard): watchdog thread.
void startStallWatchdog() {}
void waitForStartupSweep() {}
void waitForExitSweep() {}

} // namespace guard
