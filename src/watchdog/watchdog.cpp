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
#include "threadtraces.h"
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
// The watchdog posts to the write end after each of the two sweeps main
// waits for; main polls the read end.
int sweepDoneFd = -1;
int sweepDoneWriteEnd = -1;

// The end the watchdog polls: the eventfd itself, or a pipe's read end
// when no eventfd could be made; -1 when neither could.
int wakeReadFd = -1;

void drain(int fd)
{
    // Non-blocking: reads until nothing is left. An eventfd gives its
    // count in one read; a pipe may hold several posts.
    uint64_t bytes[8];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

void post(int fd)
{
    if (fd < 0)
        return;
    // Eight bytes, as an eventfd takes them; a pipe takes them as well.
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // Only fails when the counter or the pipe is full, which wakes the
        // reader anyway.
    }
}

// An eventfd, or a pipe where eventfd fails; both ends -1 when neither
// can be had (no descriptors left at start-up).
void makeWakeDescriptor(int &readEnd, int &writeEnd)
{
    readEnd = writeEnd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (readEnd >= 0)
        return;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd = ends[0];
        writeEnd = ends[1];
    }
}

// Sleeps ms, or less when woken. Signals landing on this thread do not cut
// the sleep short. Without a descriptor nothing can wake it: it then looks
// every kUnwokenPollMs, so that a termination request or the exit sweep's
// is seen in time, at the cost of that many wake-ups.
void sleepUnlessWoken(int ms)
{
    if (wakeReadFd < 0 && ms > kUnwokenPollMs)
        ms = kUnwokenPollMs;
    const int64_t deadline = monotonicMs() + ms;
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return;
        struct pollfd p = {wakeReadFd, POLLIN, 0};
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
    if (debugLogging.load()) {
        writeMainThreadState(rawLogFd, traceWaitMs);
        // Then the other threads (the holder of a lock the main thread
        // waits for), no longer than a forced exit due meanwhile allows.
        const int64_t now = monotonicMs();
        const int othersMs = traceWaitMs > 0 ? stallTraceWaitMs(terminationTime.load(), now, kOtherThreadsMs) : 0;
        if (othersMs > 0)
            writeOtherThreads(rawLogFd, getpid(), now + othersMs);
    }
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
    // Where the shutdown hangs, after all that protects the user: the main
    // thread's call stack, then the other threads' in what is left of the
    // same wait, so the exit comes no later than before they were asked.
    const int64_t traceEnd = monotonicMs() + kStallTraceWaitMs;
    writeMainThreadState(rawLogFd, kStallTraceWaitMs);
    writeOtherThreads(rawLogFd, getpid(), traceEnd);
    // No at-exit handlers, no destructors: the main thread is stuck in them
    // or in whatever kept it from ending.
    _exit(143);
}

void *watchdogMain(void *)
{
    ensureSignalStack();
    // The main thread's task id is the process id.
    char wchanPath[64];
    snprintf(wchanPath, sizeof wchanPath, "/proc/self/task/%d/wchan", static_cast<int>(getpid()));
    bool sweepPending = true;
    bool stallReported = false;

    // Plaintext left behind by a crash, SIGKILL or power cut.
    plaintextSweep();
    startupSweepDone.store(true);
    post(sweepDoneWriteEnd);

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
                post(sweepDoneWriteEnd);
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

void wakeWatchdog()
{
    const int savedErrno = errno;
    post(watchdogWakeFd.load());
    errno = savedErrno;
}

void startStallWatchdog()
{
    int wakeWriteFd = -1;
    makeWakeDescriptor(wakeReadFd, wakeWriteFd);
    watchdogWakeFd.store(wakeWriteFd);
    // Main polls the read end; without one it looks every few milliseconds.
    makeWakeDescriptor(sweepDoneFd, sweepDoneWriteEnd);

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

void waitForExitSweep(int timeoutMs)
{
    exitSweepRequested.store(true);
    wakeWatchdog();
    waitFor(exitSweepDone, timeoutMs);
}

} // namespace guard
