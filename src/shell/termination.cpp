// The main-loop half of termination: the signal handler only writes a byte
// into a socket pair, and the notifier on its other end brings the request
// into the event loop, where quitting is safe.

#include "termination.h"

#include "guardstate.h"
#include "guardtexts.h"
#include "terminationhandler.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void terminationSlot(QSocketNotifier *notifier)
{
    // Once per process: later signals are the watchdog's business.
    notifier->setEnabled(false);
    char byte;
    if (::read(terminationPipe[0], &byte, 1) < 0) {
        // The byte only says that a request came; its value does not matter.
    }
    qWarning("%s", text::kTerminationSignal);
    QCoreApplication::quit();
}

} // namespace

void setUpTermination(QCoreApplication *app)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    terminationPipe[0] = fds[0];
    terminationPipe[1] = fds[1];

    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier] { terminationSlot(notifier); });

    ::signal(SIGTERM, terminationHandler);
    ::signal(SIGINT, terminationHandler);
    ::signal(SIGHUP, terminationHandler);
}

namespace {
constexpr int kHeldSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction actionsBeforeHold[3];
} // namespace

void holdTerminationSignals()
{
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Threads that ran before the hold (a launcher's) do not block them:
    // what reaches one of those goes on to this thread.
    setTerminationHolder(static_cast<pid_t>(::syscall(SYS_gettid)));
    struct sigaction forward = {};
    forward.sa_handler = forwardHeldTerminationSignal;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kHeldSignals[i], &forward, &actionsBeforeHold[i]);
}

void releaseTerminationSignals()
{
    // Where setUpTermination installed no handler (no pipe), the signals get
    // back what they had: the forwarder would send them to this thread for
    // ever.
    for (int i = 0; i < 3; ++i) {
        struct sigaction current;
        if (::sigaction(kHeldSignals[i], nullptr, &current) == 0
            && current.sa_handler == forwardHeldTerminationSignal)
            ::sigaction(kHeldSignals[i], &actionsBeforeHold[i], nullptr);
    }
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace guard
