// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "terminationhandler.h"

#include "guardstate.h"
#include "watchdog.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {
std::atomic<pid_t> holder{0};
}

void setTerminationHolder(pid_t tid)
{
    holder.store(tid);
}

void forwardHeldTerminationSignal(int sig)
{
    const int savedErrno = errno;
    const pid_t tid = holder.load();
    if (tid > 0)
        syscall(SYS_tgkill, getpid(), tid, sig);
    errno = savedErrno;
}

void terminationHandler(int sig)
{
    const int savedErrno = errno;
    if (terminationTime.load() != 0) {
        terminationTime.store(1);
    } else {
        terminationTime.store(monotonicMs());
        if (terminationPipe[1] >= 0) {
            const char byte = static_cast<char>(sig);
            if (write(terminationPipe[1], &byte, 1) < 0) {
                // The watchdog still sees the time and forces the exit.
            }
        }
    }
    wakeWatchdog();
    errno = savedErrno;
}

} // namespace guard
