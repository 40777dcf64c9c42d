#pragma once

#include "crashsignals.h"
#include "faulttext.h"

#include <signal.h>

namespace guard {

// Installs the crash handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL:
// one shot per signal kind (the handler puts the default action back once
// its record and trace are out), not blocked while it runs, on the
// alternate signal stack of threads that have one.
void installCrashHandler();

// Writes a line to standard error and signals the agents, then writes the
// crash record to the raw log descriptor with the thread, the signal's cause
// and a fatal message's text after it (threadheader.h, fatalmessage.h); for
// a fault, or a signal the process sent itself, also the registers, the call
// stack and every other thread's (threadtraces.h), and flushes it all to
// the disk within a bound of its own (kCrashFlushMs). A signal the process sent
// itself is then raised again, so it ends the process by its default action
// as the same fault in hardware would; otherwise the handler returns and the
// default action ends the process when a hardware fault recurs. One record
// per crash: a fatal signal on another thread meanwhile waits for the
// process to end; one inside the handler, and the trace's deadline, end it
// at once.
void crashHandler(int sig, siginfo_t *info, void *context);

// Building blocks of the crash record, exposed for tests; the signal's name
// and the address text are faulttext.h's.
bool sentByThisProcess(const siginfo_t *info);
bool wantsTrace(const siginfo_t *info);

} // namespace guard
