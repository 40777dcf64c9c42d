/*
 * Walks the real-time signals from SIGRTMAX down, installs the handler on the first unclaimed one
 * and keeps it only if a trial send to the probe thread succeeds.
 */
#include "realtimesignal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

bool unclaimed(int sig, const sigset_t &blocked)
{
    struct sigaction current = {};
    return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL && !sigismember(&blocked, sig);
}

} // namespace

int claimRealTimeSignal(void (*handler)(int, siginfo_t *, void *), int flags, pid_t probe)
{
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction action = {};
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags | SA_SIGINFO;
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        if (!unclaimed(sig, blocked) || sigaction(sig, &action, nullptr) != 0)
            continue;
        // The handler has to be in place by now: this signal is really delivered, and its default
        // action would end the process.
        if (syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(probe), static_cast<long>(sig)) == 0)
            return sig;
        signal(sig, SIG_DFL);
    }
    return 0;
}

} // namespace guard
