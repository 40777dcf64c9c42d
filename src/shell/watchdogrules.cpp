// Runs on the watchdog thread: no Qt, no allocation, no locks.

#include "watchdogrules.h"

namespace guard {

StallAction stallAction(int64_t heartbeat, int64_t now, bool stallReported)
{
    if (heartbeat == 0)
        return StallAction::None;
    const int64_t age = now - heartbeat;
    if (age > kStallAfterMs)
        return stallReported ? StallAction::None : StallAction::ReportStall;
    return stallReported ? StallAction::ReportRecovery : StallAction::None;
}

bool terminationOverdue(int64_t terminationTime, int64_t now)
{
    if (terminationTime == 0)
        return false;
    // Spelled out rather than left to the clock: a monotonic clock in a time
    // namespace may read less than kForcedExitAfterMs.
    if (terminationTime == 1)
        return true;
    return now - terminationTime > kForcedExitAfterMs;
}

} // namespace guard
