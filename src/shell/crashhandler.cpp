// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "crashhandler.h"

namespace guard {

// TODO(process guard): crash record, agents.
void installCrashHandler() {}

void crashHandler(int, siginfo_t *, void *) {}

} // namespace guard
