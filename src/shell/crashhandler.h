#pragma once

#include <signal.h>

namespace guard {

// Installs the crash handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL.
void installCrashHandler();

void crashHandler(int sig, siginfo_t *info, void *context);

} // namespace guard
