#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>

namespace guard {

// The signals the crash handler records.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Installs the crash handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL:
// one shot per signal kind, not blocked while it runs, on the alternate
// signal stack of threads that have one.
void installCrashHandler();

// Writes the crash record to the raw log descriptor and a line to standard
// error, signals the agents, writes the call stack after the record (for a
// fault, or a signal the process sent itself) and returns; the default
// action then ends the process (a hardware fault recurs, abort() finishes
// itself).
void crashHandler(int sig, siginfo_t *info, void *context);

// Building blocks of the crash record, exposed for tests.
bool wantsTrace(const siginfo_t *info);
const char *crashSignalName(int sig);
constexpr size_t kFaultAddressBytes = 19; // "0x", 16 digits, NUL
void faultAddressText(uintptr_t address, char (&buf)[kFaultAddressBytes]);

} // namespace guard
