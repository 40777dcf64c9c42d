#pragma once

#include <sys/types.h>

namespace guard {

// Handler for SIGTERM, SIGINT and SIGHUP. The first request notes its time,
// puts one byte into the termination pipe and wakes the watchdog; any later
// one (or one after the event loop has ended) sets the termination time to
// 1, which the watchdog takes as a demand for an immediate forced exit.
void terminationHandler(int sig);

// Handler for the same signals while they are held (holdTerminationSignals):
// sends the signal on to the holding thread, where it stays pending. A
// thread that already ran when the hold began (a launcher's, when the
// executable is loaded into a process that was started earlier) does not
// block them, and the default action there would end the process.
void forwardHeldTerminationSignal(int sig);
// The thread that holds them; set before the handler is installed.
void setTerminationHolder(pid_t tid);

} // namespace guard
