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

int watchdogSleepMs(int64_t heartbeat, int64_t terminationTime, int64_t now, bool stallReported)
{
    // Each deadline is the first millisecond at which its rule says yes.
    int64_t due = stallReported || heartbeat == 0 ? now + kWatchdogPollMs : heartbeat + kStallAfterMs + 1;
    if (terminationTime == 1)
        due = now;
    else if (terminationTime != 0 && terminationTime + kForcedExitAfterMs + 1 < due)
        due = terminationTime + kForcedExitAfterMs + 1;
    const int64_t left = due - now;
    // A heartbeat stored after now was read lies ahead of it; none can lie
    // further ahead than the stall bound.
    if (left > kStallAfterMs + 1)
        return static_cast<int>(kStallAfterMs + 1);
    return left > 0 ? static_cast<int>(left) : 0;
}

int stallTraceWaitMs(int64_t terminationTime, int64_t now, int maxWaitMs)
{
    if (terminationTime == 0)
        return maxWaitMs;
    if (terminationTime == 1)
        return 0;
    const int64_t left = terminationTime + kForcedExitAfterMs + 1 - now;
    if (left <= 0)
        return 0;
    return left < maxWaitMs ? static_cast<int>(left) : maxWaitMs;
}

int exitWaitMs(int64_t terminationTime, int64_t now, int maxWaitMs)
{
    if (terminationTime == 0)
        return maxWaitMs;
    // A second request: the watchdog sweeps and forces the exit on its next
    // poll; an orderly end that beat it would leave the plaintext behind.
    if (terminationTime == 1)
        return maxWaitMs;
    const int64_t left = terminationTime + kForcedExitAfterMs - kExitMarginMs - now;
    if (left <= 0)
        return 0;
    return left < maxWaitMs ? static_cast<int>(left) : maxWaitMs;
}

} // namespace guard
