// Runs in signal handlers and on the watchdog thread: no Qt, no allocation,
// no locks, no stdio. An append waits only for a take-back on another
// thread, which nothing can hold up (below).

#include "rawwrite.h"

#include <atomic>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace guard {

namespace {

// A take-back checks that the fragment is still the file's end and then
// truncates; a record appended in between, through another descriptor (a
// signal handler's, the watchdog's), would be cut off with it. So every
// append counts itself in `appending`, and a take-back puts its thread's id
// in `takeBackOwner` (one at a time): an append that finds another thread's
// take-back under way steps back and waits for it, and a take-back that
// finds an append under way gives up and leaves the fragment. With
// sequentially consistent atomics one of the two always sees the other.
//
// The wait has no bound, and needs none: the take-back holds back every
// signal but the faults it could raise itself, so on its thread nothing
// runs in between but its fstat, pread and ftruncate on a file just
// written, and a write to the same file would wait for the kernel's lock
// on it as long as those take. A fault there runs the crash handler on the
// take-back's own thread, which does not wait (and does not come back).
std::atomic<int> appending{0};
std::atomic<int> takeBackOwner{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in signal handlers");

int threadId()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void beginAppend()
{
    appending.fetch_add(1);
    for (;;) {
        const int owner = takeBackOwner.load();
        if (owner == 0 || owner == threadId())
            return;
        appending.fetch_sub(1);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
        appending.fetch_add(1);
    }
}

void endAppend()
{
    appending.fetch_sub(1);
}

// Cuts the n bytes of data off the end of the file again, if they are still
// its last bytes.
void cutIfLast(int fd, const char *data, size_t n)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(n))
        return;
    const off_t start = st.st_size - off_t(n);
    char tail[256];
    for (size_t at = 0; at < n;) {
        const size_t chunk = n - at < sizeof tail ? n - at : sizeof tail;
        if (pread(fd, tail, chunk, start + off_t(at)) != ssize_t(chunk) || memcmp(tail, data + at, chunk) != 0)
            return;
        at += chunk;
    }
    if (rawLogTruncate(fd, start) != 0) {
        // Left as it is: nothing better can be done here.
    }
}

// Takes the first n bytes of data back off the file's end, unless another
// append is under way or a take-back is: the fragment then stays, and so
// does every record.
void takeBack(int fd, const char *data, size_t n)
{
    // All but the faults that this thread itself might raise: the crash
    // handler still runs for those, and does not come back.
    sigset_t held;
    sigfillset(&held);
    sigdelset(&held, SIGSEGV);
    sigdelset(&held, SIGBUS);
    sigdelset(&held, SIGFPE);
    sigdelset(&held, SIGILL);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &held, &before);
    int none = 0;
    if (takeBackOwner.compare_exchange_strong(none, threadId())) {
        if (appending.load() == 0)
            cutIfLast(fd, data, n);
        takeBackOwner.store(0);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

int (*rawLogTruncate)(int fd, off_t length) = ftruncate;

bool writeWhole(int fd, const char *data, size_t size)
{
    if (fd < 0)
        return false;
    const int savedErrno = errno;
    beginAppend();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
            done += size_t(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    endAppend();
    const bool whole = done == size;
    if (!whole && done > 0)
        takeBack(fd, data, done);
    errno = savedErrno;
    return whole;
}

void rawWrite(int fd, const char *text)
{
    if (fd < 0 || text == nullptr)
        return;
    writeWhole(fd, text, strlen(text));
}

void timestampText(char (&buf)[kTimestampBytes])
{
    timestampText(time(nullptr), buf);
}

void timestampText(time_t when, char (&buf)[kTimestampBytes])
{
    struct tm local;
    buf[0] = '\0';
    if (localtime_r(&when, &local) == nullptr)
        return;
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        buf[0] = '\0';
}

} // namespace guard
