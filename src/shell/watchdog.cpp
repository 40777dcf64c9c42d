// Runs on the watchdog thread, and wakeWatchdog() in signal handlers: no Qt,
// no locks shared with the main thread, no stdio; fixed buffers on the
// thread's own stack. The watchdog must keep working while the main thread
// is stuck anywhere, Qt included.

#include "watchdog.h"

#include "agents.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"
#include "signalstack.h"
#include "stalltrace.h"
#include "stderrwrite.h"
#include "sweep.h"
#include "watchdogrules.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

constexpr int kSweepWaitMs = 3000;

std::atomic<bool> watchdogRunning{false};
std::atomic<bool> startupSweepDone{false};
// Set by main once the event loop has returned; only a sweep that starts
// after that counts as the exit sweep. The first sweep after a termination
// signal runs while the user interface may still be writing files.
std::atomic<bool> exitSweepRequested{false};
std::atomic<bool> exitSweepDone{false};
// The watchdog posts here after each of the two sweeps main waits for.
int sweepDoneFd = -1;
// The kernel's id of the watchdog thread, 0 until it runs.
std::atomic<int> watchdogTid{0};

void drain(int fd)
{
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) {
        // Non-blocking: nothing to drain.
    }
}

void post(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Only fails when the counter is full, which wakes the reader anyway.
    }
}

// Sleeps ms, or less when woken. Signals landing on this thread do not cut
// the sleep short.
void sleepUnlessWoken(int ms)
{
    const int64_t deadline = monotonicMs() + ms;
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return;
        struct pollfd p = {watchdogWakeFd.load(), POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) {
            drain(p.fd);
            return;
        }
        if (r == 0 || errno != EINTR)
            return;
    }
}

void writeRecord(const char *record)
{
    if (!debugLogging.load())
        return;
    rawWrite(rawLogFd, record);
    // Never a wait here: a forced exit may be due.
    stderrWrite(record);
}

// traceWaitMs: how long the main thread's call stack may take, 0 for none.
void reportStall(const char *wchanPath, int64_t age, int traceWaitMs)
{
    char wchan[64] = "?";
    const int fd = open(wchanPath, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, wchan, sizeof wchan - 1);
        wchan[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    char stamp[kTimestampBytes];
    timestampText(stamp);
    char record[192];
    snprintf(record, sizeof record, text::kStallFormat, stamp, static_cast<long long>(age / 1000), wchan);
    writeRecord(record);
    // Where the main thread is stuck, under the record's own rule; in
    // debug.log only, since standard error gets the records as they were.
    if (debugLogging.load())
        writeMainThreadState(rawLogFd, traceWaitMs);
}

void reportRecovery()
{
    char stamp[kTimestampBytes];
    timestampText(stamp);
    char record[128];
    snprintf(record, sizeof record, text::kRecoveryFormat, stamp);
    writeRecord(record);
}

[[noreturn]] void forcedExit()
{
    char stamp[kTimestampBytes];
    timestampText(stamp);
    char record[160];
    snprintf(record, sizeof record, text::kForcedExitFormat, stamp);
    rawWrite(rawLogFd, record);
    plaintextSweep();
    signalAgents();
    // Where the shutdown hangs, after all that protects the user: the
    // exit comes later by the wait for the main thread's call stack at most.
    writeMainThreadState(rawLogFd, kStallTraceWaitMs);
    // No at-exit handlers, no destructors: the main thread is stuck in them
    // or in whatever kept it from ending.
    _exit(143);
}

void *watchdogMain(void *)
{
    watchdogTid.store(static_cast<int>(syscall(SYS_gettid)));
    ensureSignalStack();
    // The main thread's task id is the process id.
    char wchanPath[64];
    snprintf(wchanPath, sizeof wchanPath, "/proc/self/task/%d/wchan", static_cast<int>(getpid()));
    bool sweepPending = true;
    bool stallReported = false;

    // Plaintext left behind by a crash, SIGKILL or power cut.
    plaintextSweep();
    startupSweepDone.store(true);
    post(sweepDoneFd);

    for (;;) {
        // An idle phone pays for every wake-up: sleep until something can
        // be due. Termination signals and the exit sweep's request wake it.
        sleepUnlessWoken(watchdogSleepMs(heartbeatTime.load(), terminationTime.load(), monotonicMs(), stallReported));

        const bool exitAsked = exitSweepRequested.load();
        const int64_t termination = terminationTime.load();
        if ((termination != 0 && sweepPending) || (exitAsked && !exitSweepDone.load())) {
            plaintextSweep();
            sweepPending = false;
            if (exitAsked) {
                exitSweepDone.store(true);
                post(sweepDoneFd);
            }
        }
        const int64_t now = monotonicMs();
        if (terminationOverdue(termination, now))
            forcedExit();

        const int64_t heartbeat = heartbeatTime.load();
        switch (stallAction(heartbeat, now, stallReported)) {
        case StallAction::ReportStall:
            reportStall(wchanPath, now - heartbeat, stallTraceWaitMs(termination, now, kStallTraceWaitMs));
            stallReported = true;
            break;
        case StallAction::ReportRecovery:
            reportRecovery();
            stallReported = false;
            break;
        case StallAction::None:
            break;
        }
    }
    return nullptr;
}

void waitFor(const std::atomic<bool> &done, int timeoutMs)
{
    if (!watchdogRunning.load())
        return;
    const int64_t deadline = monotonicMs() + timeoutMs;
    while (!done.load()) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return;
        struct pollfd p = {sweepDoneFd, POLLIN, 0};
        // Without a descriptor, poll() only sleeps: look again soon.
        const int r = poll(&p, 1, sweepDoneFd >= 0 ? static_cast<int>(left) : 5);
        if (r > 0)
            drain(sweepDoneFd);
    }
}

} // namespace

int watchdogThreadId()
{
    return watchdogTid.load();
}

void wakeWatchdog()
{
    const int savedErrno = errno;
    post(watchdogWakeFd.load());
    errno = savedErrno;
}

void startStallWatchdog()
{
    watchdogWakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    sweepDoneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, watchdogMain, nullptr) != 0)
        return;
    pthread_detach(thread);
    watchdogRunning.store(true);
}

void waitForStartupSweep()
{
    waitFor(startupSweepDone, kSweepWaitMs);
}

void waitForExitSweep()
{
    exitSweepRequested.store(true);
    wakeWatchdog();
    waitFor(exitSweepDone, kSweepWaitMs);
}

} // namespace guard
