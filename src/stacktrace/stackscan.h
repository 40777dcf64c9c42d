#pragma once

// The stack trace's fallback where the unwinder stops early: the words of
// the stack that look like return addresses. Such a word may be a value
// left behind by a call that has returned, so what this finds is a guess,
// and the trace marks it so. Async-signal-safe: reads memory and the maps
// text into fixed buffers supplied by the caller; no allocation, no locks.

#include <cstddef>
#include <cstdint>

namespace guard {

// Stack read at most, from where the scan starts towards the stack's end.
constexpr size_t kStackScanBytes = 64 * 1024;

struct StackRange
{
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// The stack that a stack pointer belongs to, from the maps text read from
// fd: the writable anonymous mapping (or "[stack]") that holds sp. After an
// overflow sp may lie in the stack's guard page, or below the stack's lowest
// mapping by up to kStackScanBytes: then the writable mapping just above,
// past a guard page if there is one. False when there is no such mapping.
bool findStack(int fd, uintptr_t sp, StackRange &out, char *lineBuffer, size_t lineBytes);

// Whether the bytes just before address hold a call instruction of this
// architecture that ends there, reading only [codeBegin, address): the
// readable executable mapping that holds address. On ARM, address has the
// low bit set for a return into Thumb code.
bool followsCall(uintptr_t address, uintptr_t codeBegin);

// Reads the words of [begin, end) (kStackScanBytes at most, from begin) and
// writes to out, in the order of the stack, at most maxOut of those that
// point into a readable executable mapping of the maps text read from fd,
// just after a call instruction; on ARM without the Thumb bit, as the
// unwinder gives them. Returns how many it wrote. Reads the words once per
// executable mapping.
int scanForReturnAddresses(int fd, uintptr_t begin, uintptr_t end, uintptr_t *out, int maxOut, char *lineBuffer,
                           size_t lineBytes);

} // namespace guard
