// answerRequest runs in a signal handler on the main thread, and
// writeMainThreadState on the watchdog thread: no Qt, no allocation, no
// locks, no stdio; fixed buffers and descriptors made by prepareStallTrace
// before either can run.

#include "stalltrace.h"

#include "blockingcall.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"
#include "realtimesignal.h"
#include "stacktrace.h"
#include "tracepipe.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

// Written by prepareStallTrace before the watchdog starts; read only after.
int requestSignal = 0;
long mainThread = 0;
// The main thread writes its call stack into the pipe; the watchdog copies
// it to debug.log only when it is the answer to the request it waits for,
// so an answer that comes late never lands inside a later record.
int tracePipe[2] = {-1, -1};
// Posted by the main thread once its answer is whole: an eventfd, or a
// pipe where none can be had.
int answerFd = -1;      // the end the watchdog polls
int answerPostFd = -1;  // the end the main thread writes
// The request the watchdog waits for: an even number, 0 for none. The main
// thread sets the low bit as it takes it, so it is answered once.
std::atomic<uint32_t> asked{0};
// The last request whose answer is whole in the pipe.
std::atomic<uint32_t> answered{0};
// Requests the main thread has run its handler for; the watchdog counts
// those it sent, and sends none while one is still pending (a main thread
// in uninterruptible sleep), which takes the next request when it comes.
std::atomic<uint32_t> delivered{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "read in a signal handler");

// The watchdog's own.
uint32_t lastRequest = 0;
uint32_t sent = 0;
// A request the main thread took but had not answered when the watchdog
// gave up: until it has, its walk may still be writing into the pipe.
uint32_t unfinished = 0;

void post(int fd)
{
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // A full counter wakes the reader all the same.
    }
}

// Non-blocking: reads until nothing is left. An eventfd gives its count in
// one read; a pipe may hold several posts.
void drainCounter(int fd)
{
    uint64_t count[8];
    while (read(fd, count, sizeof count) > 0) {
    }
}

void answerRequest(int, siginfo_t *info, void *context)
{
    if (info == nullptr)
        return;
    const int savedErrno = errno;
    delivered.fetch_add(1);
    uint32_t request = asked.load();
    if (request != 0 && (request & 1u) == 0 && asked.compare_exchange_strong(request, request | 1u)) {
        // The crash trace's walk, guarded against faults the same way, but
        // never cut: the process goes on, and a cut unwinder may leave the
        // loader's lock held (stackwalk.h). It stops between frames once
        // its time is up; a lookup that waits delays the answer instead,
        // which the watchdog then does not wait for.
        writeStackTrace(tracePipe[1], context, deadlineBetweenFrames(kStallWalkDeadlineMs));
        answered.store(request);
        post(answerPostFd);
    }
    errno = savedErrno;
}

// The highest free real-time signal that can be sent, with the answer
// installed on it for good (realtimesignal.h). Returns it, or 0.
int installAnswer()
{
    // SA_RESTART: the call the main thread was blocked in goes on after the
    // answer (for most calls; see docs/crash-records.md). SA_ONSTACK: the
    // walk's buffers do not fit on whatever is left of a deep stack. The
    // main thread gets the one signal that tries it; nothing is asked yet,
    // so the handler only counts it.
    const int sig = claimRealTimeSignal(answerRequest, SA_RESTART | SA_ONSTACK, static_cast<pid_t>(mainThread));
    if (sig != 0)
        sent = 1;
    return sig;
}

bool waitForAnswer(uint32_t request, int waitMs)
{
    const int64_t deadline = monotonicMs() + waitMs;
    while (answered.load() != request) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd p = {answerFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0)
            drainCounter(answerFd);
    }
    return true;
}

// Asks the main thread for its call stack and copies the answer to fd;
// false when none came in time.
bool traceMainThread(int fd, int waitMs)
{
    if (unfinished != 0) {
        // The walk of a request given up on may still be writing.
        if (answered.load() != unfinished)
            return false;
        unfinished = 0;
    }
    drainPipe(tracePipe[0]);
    drainCounter(answerFd);
    lastRequest += 2;
    if (lastRequest == 0)
        lastRequest = 2;
    const uint32_t request = lastRequest;
    asked.store(request);
    if (sent == delivered.load()
        && syscall(SYS_tgkill, static_cast<long>(getpid()), mainThread, static_cast<long>(requestSignal)) == 0)
        ++sent;
    if (!waitForAnswer(request, waitMs)) {
        const uint32_t left = asked.exchange(0);
        if (left == request)
            return false; // not taken: a late handler finds nothing asked
        // Taken: answered just now, or still walking.
        if (answered.load() != request) {
            unfinished = request;
            return false;
        }
    }
    asked.store(0);
    copyWholeLines(tracePipe[0], fd);
    return true;
}

} // namespace

void prepareStallTrace()
{
    mainThread = syscall(SYS_gettid);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Room for 64 frames with long paths. The main thread never waits on
    // it: what does not fit is cut off.
    fcntl(fds[1], F_SETPIPE_SZ, 128 * 1024);
    int counter[2] = {-1, -1};
    counter[0] = counter[1] = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (counter[0] < 0 && pipe2(counter, O_CLOEXEC | O_NONBLOCK) != 0)
        counter[0] = counter[1] = -1;
    const int sig = counter[0] >= 0 ? installAnswer() : 0;
    if (sig == 0) {
        close(fds[0]);
        close(fds[1]);
        if (counter[0] >= 0)
            close(counter[0]);
        if (counter[1] != counter[0])
            close(counter[1]);
        return;
    }
    tracePipe[0] = fds[0];
    tracePipe[1] = fds[1];
    answerFd = counter[0];
    answerPostFd = counter[1];
    requestSignal = sig;
}

void writeMainThreadState(int fd, int waitMs)
{
    if (fd < 0 || mainThread == 0)
        return;
    char line[kBlockingCallBytes];
    blockingCallText(static_cast<int>(mainThread), line);
    rawWrite(fd, line);
    if (requestSignal == 0 || waitMs <= 0)
        return;
    if (waitMs > kStallTraceWaitMs)
        waitMs = kStallTraceWaitMs;
    if (!traceMainThread(fd, waitMs))
        rawWrite(fd, text::kMainThreadNoAnswer);
}

} // namespace guard
