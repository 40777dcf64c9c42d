// answer runs in a signal handler on whichever thread is asked, and
// writeOtherThreads in the crash handler or on the watchdog thread: no Qt,
// no allocation, no locks, no stdio; fixed buffers, and the descriptors made
// by prepareThreadTraces before either can run.

#include "threadtraces.h"

#include "guardstate.h"
#include "guardtexts.h"
#include "linetext.h"
#include "rawwrite.h"
#include "realtimesignal.h"
#include "stacktrace.h"
#include "threadheader.h"
#include "tracepipe.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

// Written by prepareThreadTraces before any thread can be asked.
int requestSignal = 0;
// The asked thread writes its lines here; the asker copies them to the
// record once the answer is whole, so lines of two threads never mix.
int tracePipe[2] = {-1, -1};

// The thread asked, by its id; the thread turns it negative as it takes
// the request, so it is answered once and a late answer finds nothing.
std::atomic<int32_t> asked{0};
// The last thread whose answer is whole in the pipe.
std::atomic<int32_t> answered{0};
// Held by the one caller of writeOtherThreads.
std::atomic<bool> busy{false};
// A thread that took its request and had not answered when the asker gave
// up: until it has, it may still be writing into the pipe.
int32_t unfinished = 0;
static_assert(std::atomic<int32_t>::is_always_lock_free, "read in a signal handler");

pid_t currentTid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void answer(int, siginfo_t *info, void *context)
{
    // Only this process's own request; the probe at start-up finds
    // nothing asked.
    if (info == nullptr || info->si_code != SI_TKILL || info->si_pid != getpid())
        return;
    const int savedErrno = errno;
    const int32_t self = static_cast<int32_t>(currentTid());
    int32_t expected = self;
    if (asked.compare_exchange_strong(expected, -self)) {
        writeThreadLine(tracePipe[1], self);
        // Stopped between frames, never cut: the process may go on.
        writeStackTrace(tracePipe[1], context, deadlineBetweenFrames(kThreadWalkMs));
        answered.store(self);
    }
    errno = savedErrno;
}

// Waits until the thread's answer is whole, until untilMs at most. Looks
// every 0.2 ms: a walk takes a few milliseconds, and this runs only for a
// record.
bool waitForAnswer(int32_t tid, int64_t untilMs)
{
    while (answered.load() != tid) {
        if (monotonicMs() >= untilMs)
            return false;
        struct timespec step = {0, 200000L};
        nanosleep(&step, nullptr);
    }
    return true;
}

// The thread ids of /proc/self/task, by getdents64 into a fixed buffer.
int listThreads(pid_t *out, int capacity, int *more)
{
    *more = 0;
    const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return 0;
    int count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length
            // (2), type (1), name.
            unsigned short length;
            memcpy(&length, buffer + at + 16, sizeof length);
            const char *name = buffer + at + 19;
            long tid = 0;
            for (; *name >= '0' && *name <= '9'; ++name)
                tid = tid * 10 + (*name - '0');
            if (*name == '\0' && tid > 0) {
                if (count < capacity)
                    out[count++] = static_cast<pid_t>(tid);
                else
                    ++*more;
            }
            if (length == 0)
                break;
            at += length;
        }
    }
    close(dir);
    return count;
}

void writeCountLine(int fd, const char *head, int count, const char *tail)
{
    LineBuffer<128> line;
    line.append(head);
    line.appendDecimal(count);
    line.append(tail);
    rawWrite(fd, line.text);
}

} // namespace

void prepareThreadTraces()
{
    if (requestSignal != 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Room for one thread's 64 frames with long paths; the thread never
    // waits on it: what does not fit is cut off.
    fcntl(fds[1], F_SETPIPE_SZ, 128 * 1024);
    tracePipe[0] = fds[0];
    tracePipe[1] = fds[1];
    // SA_RESTART: the call the thread was in goes on after its answer (for
    // most calls; see docs/crash-records.md). SA_ONSTACK: the walk's
    // buffers do not fit on what is left of a deep stack.
    requestSignal = claimRealTimeSignal(answer, SA_RESTART | SA_ONSTACK, currentTid());
    if (requestSignal == 0) {
        close(fds[0]);
        close(fds[1]);
        tracePipe[0] = tracePipe[1] = -1;
    }
}

void writeOtherThreads(int fd, pid_t skip, int64_t stopAtMs)
{
    if (fd < 0 || requestSignal == 0)
        return;
    bool free = false;
    if (!busy.compare_exchange_strong(free, true)) {
        rawWrite(fd, text::kOtherThreadsBusy);
        return;
    }
    if (unfinished != 0) {
        if (answered.load() != unfinished) {
            rawWrite(fd, text::kOtherThreadsBusy);
            busy.store(false);
            return;
        }
        unfinished = 0;
    }
    const pid_t self = currentTid();
    const long pid = getpid();
    pid_t threads[kThreadsListed];
    int more = 0;
    const int count = listThreads(threads, kThreadsListed, &more);
    int leftOut = more;
    bool stuck = false;
    for (int i = 0; i < count; ++i) {
        const pid_t tid = threads[i];
        if (tid == self || tid == skip)
            continue;
        if (stuck || monotonicMs() >= stopAtMs) {
            ++leftOut;
            continue;
        }
        drainPipe(tracePipe[0]);
        asked.store(tid);
        if (syscall(SYS_tgkill, pid, static_cast<long>(tid), static_cast<long>(requestSignal)) != 0) {
            asked.store(0); // ended meanwhile
            continue;
        }
        int64_t until = monotonicMs() + kThreadAnswerMs;
        if (!waitForAnswer(tid, until < stopAtMs ? until : stopAtMs)) {
            int32_t expected = tid;
            if (asked.compare_exchange_strong(expected, 0)) {
                // Not taken: a late delivery finds nothing asked.
                writeThreadLine(fd, tid);
                rawWrite(fd, text::kThreadNoAnswer);
                continue;
            }
            // Taken, and walking: its walk stops between frames within
            // kThreadWalkMs; a lookup that waits (a slow flash) delays it.
            if (!waitForAnswer(tid, monotonicMs() + kThreadAnswerMs)) {
                // Still writing into the pipe: no other thread is asked.
                writeThreadLine(fd, tid);
                rawWrite(fd, text::kThreadNoAnswer);
                stuck = true;
                unfinished = tid;
                continue;
            }
        }
        asked.store(0);
        copyWholeLines(tracePipe[0], fd);
    }
    if (leftOut > 0)
        writeCountLine(fd, text::kThreadsLeftOutHead, leftOut, text::kThreadsLeftOutTail);
    busy.store(false);
}

} // namespace guard
