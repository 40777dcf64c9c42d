// stderrWrite runs in signal handlers and on the watchdog thread: no Qt, no
// allocation, no locks, no stdio.

#include "stderrwrite.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace guard {

namespace {

enum class Way {
    // Not prepared, or no other way found: ask poll() before each chunk. A
    // chunk of at most PIPE_BUF fits once poll() says there is room, unless
    // another writer fills the room in between.
    PollFirst,
    // A regular file (or a block device) takes everything; its description
    // must not be reopened, since a new one would write at offset 0 instead
    // of appending.
    Plain,
    // A stream socket, such as the journal's on the phone.
    Socket,
    // A pipe, FIFO or terminal reopened through /proc with O_NONBLOCK: a
    // file description of our own, so the flag does not reach the terminal
    // or the other processes that share descriptor 2.
    Reopened,
};

// Written once by prepareStderr, before any handler or the watchdog runs.
Way way = Way::PollFirst;
int reopenedFd = -1;

// A pipe or terminal whose reader has gone answers with SIGPIPE, whose
// default action would end the process by the wrong signal, in the crash
// handler before the agents are told. Held back on this thread for the
// write, and taken back if the write raised it (sigtimedwait is a plain
// system call, safe here).
ssize_t writeWithoutSigpipe(int fd, const char *text, size_t size)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const ssize_t n = write(fd, text, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !pendingBefore) {
        const struct timespec now = {0, 0};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Sends at most one chunk; returns what was taken, 0 or less for nothing.
ssize_t writeChunk(const char *text, size_t size)
{
    switch (way) {
    case Way::Plain:
        return write(STDERR_FILENO, text, size);
    case Way::Socket:
        return send(STDERR_FILENO, text, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::Reopened:
        return writeWithoutSigpipe(reopenedFd, text, size);
    case Way::PollFirst:
        break;
    }
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0)
        return 0;
    return writeWithoutSigpipe(STDERR_FILENO, text, size);
}

} // namespace

void prepareStderr()
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
        return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        way = Way::Plain;
    } else if (S_ISSOCK(st.st_mode)) {
        way = Way::Socket;
    } else if (S_ISFIFO(st.st_mode) || isatty(STDERR_FILENO)) {
        // /proc is there inside the phone's sandbox too. The reopen fails
        // where the pipe belongs to another user or its reader is gone;
        // polling first is left then.
        const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            reopenedFd = fd;
            way = Way::Reopened;
        }
    }
}

void stderrWrite(const char *text)
{
    if (text == nullptr)
        return;
    size_t left = strlen(text);
    while (left > 0) {
        // Up to PIPE_BUF a pipe takes a write whole or not at all, so a
        // record that does not fit is dropped, not cut off in the middle.
        const ssize_t n = writeChunk(text, left < PIPE_BUF ? left : PIPE_BUF);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace guard
