#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>

namespace guard {

// The signals the crash handler records.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Installs the crash handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL:
// one shot per signal kind (the handler puts the default action back once
// its record and trace are out), not blocked while it runs, on the
// alternate signal stack of threads that have one.
void installCrashHandler();

// Writes the crash record to the raw log descriptor and a line to standard
// error, signals the agents and writes the call stack after the record (for
// a fault, or a signal the process sent itself). A signal the process sent
// itself is then raised again, so it ends the process by its default action
// as the same fault in hardware would; otherwise the handler returns and the
// default action ends the process when a hardware fault recurs. One record
// per crash: a fatal signal on another thread meanwhile waits for the
// process to end; one inside the handler, and the trace's deadline, end it
// at once.
void crashHandler(int sig, siginfo_t *info, void *context);

// Building blocks of the crash record, exposed for tests.
bool sentByThisProcess(const siginfo_t *info);
bool wantsTrace(const siginfo_t *info);
const char *crashSignalName(int sig);
constexpr size_t kFaultAddressBytes = 19; // "0x", 16 digits, NUL
// Always 16 digits, whatever the width of a pointer.
void faultAddressText(uint64_t address, char (&buf)[kFaultAddressBytes]);

} // namespace guard
