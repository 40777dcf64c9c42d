// setCrashDeadline, isCrashDeadline and what crashWalkDeadline hands the
// walk run in signal handlers: no Qt, no allocation, no locks.

#include "crashdeadline.h"

#include "crashsignals.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace guard {

namespace {

constexpr int kSignals = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// Written at start-up, before the crash handler is installed; read only.
timer_t timers[kSignals];
bool created[kSignals];

} // namespace

void prepareCrashDeadlines()
{
    for (int i = 0; i < kSignals; ++i) {
        struct sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = kCrashSignals[i];
        created[i] = timer_create(CLOCK_MONOTONIC, &event, &timers[i]) == 0;
    }
}

bool isCrashDeadline(const siginfo_t *info)
{
    // Nothing else in the process sends a fatal signal from a timer.
    return info != nullptr && info->si_code == SI_TIMER;
}

void setCrashDeadline(int sig, int ms)
{
    for (int i = 0; i < kSignals; ++i) {
        if (kCrashSignals[i] != sig || !created[i])
            continue;
        struct itimerspec when = {};
        when.it_value.tv_sec = ms / 1000;
        when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        timer_settime(timers[i], 0, &when, nullptr);
    }
}

namespace {

void rearmWalkDeadline(int sig)
{
    setCrashDeadline(sig, kCrashDeadlineMs);
}

// The crash's own signal with its default action, sent to the whole
// process: nothing can hold it up any more.
void endBy(int sig)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    kill(getpid(), sig);
}

} // namespace

WalkDeadline crashWalkDeadline(int sig)
{
    WalkDeadline deadline;
    deadline.signal = sig;
    deadline.fired = isCrashDeadline;
    deadline.rearm = rearmWalkDeadline;
    deadline.giveUp = endBy;
    return deadline;
}

} // namespace guard
