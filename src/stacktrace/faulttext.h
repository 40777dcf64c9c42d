#pragma once

// The texts that name a fault: the fatal signal and the address. Used by the
// crash record and by the line that ends a walk a fault stopped.
// Async-signal-safe: fixed strings and a hand-made hexadecimal conversion,
// because nothing that formats is safe in a signal handler.

#include <cstddef>
#include <cstdint>

namespace guard {

// "SIGSEGV", "SIGBUS", "SIGABRT", "SIGFPE", "SIGILL"; "signal" for others.
const char *crashSignalName(int sig);

constexpr size_t kFaultAddressBytes = 19; // "0x", 16 digits, NUL
// Always 16 digits, whatever the width of a pointer.
void faultAddressText(uint64_t address, char (&buf)[kFaultAddressBytes]);

} // namespace guard
