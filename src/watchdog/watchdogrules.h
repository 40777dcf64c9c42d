#pragma once

// The stall watchdog's decisions, apart from its clock so they can be
// checked with chosen times. Runs on the watchdog thread: no Qt.

#include <cstdint>

namespace guard {

// How often the watchdog looks for the loop's return while a stall is
// reported; otherwise it sleeps until its next deadline.
constexpr int kWatchdogPollMs = 200;
// How often it looks when nothing can wake it (no descriptor could be had
// for that): well within the forced exit's allowance of lateness.
constexpr int kUnwokenPollMs = 100;
constexpr int64_t kStallAfterMs = 6000;
constexpr int64_t kForcedExitAfterMs = 3000;
// What main leaves of the grace, after its own waits at exit, for the rest
// of the exit (the application object's teardown, the exit record, the
// destructors of statics): an orderly exit must not become a forced one
// because the shell waited for its own work.
constexpr int64_t kExitMarginMs = 500;

enum class StallAction { None, ReportStall, ReportRecovery };

// heartbeat 0 means the heartbeat was never set: nothing to judge.
StallAction stallAction(int64_t heartbeat, int64_t now, bool stallReported);

// A termination time of 1 (a second request) is overdue at once; exactly
// kForcedExitAfterMs is not yet overdue.
bool terminationOverdue(int64_t terminationTime, int64_t now);

// How long the watchdog may sleep at now: until the first moment at which
// stallAction or terminationOverdue can change their answer, that is the
// heartbeat passing kStallAfterMs or the grace running out; while a stall is
// reported (or before the first heartbeat), kWatchdogPollMs. Whatever else
// concerns it (a termination signal, the exit sweep's request) wakes it.
int watchdogSleepMs(int64_t heartbeat, int64_t terminationTime, int64_t now, bool stallReported);

// How long the watchdog may wait at now for the main thread's call stack
// after a stall record: maxWaitMs, but never past the moment a forced exit
// falls due, which must not come later for it.
int stallTraceWaitMs(int64_t terminationTime, int64_t now, int maxWaitMs);

// How long main may still wait at now, once the event loop has returned,
// for its own work (the exit sweep, the sync-issue list): maxWaitMs, but
// never past kExitMarginMs before the forced exit falls due; 0 after a
// second request.
int exitWaitMs(int64_t terminationTime, int64_t now, int maxWaitMs);

} // namespace guard
