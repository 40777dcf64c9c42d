#pragma once

// The call stack of an interrupted thread, written by that thread from a
// signal handler: after the crash record, or after a stall record.

#include "stackwalk.h"

#include <cstddef>

namespace guard {

// Frames written at most, the interrupted instruction included.
constexpr int kTraceFrames = 64;

// Stack that writeStackTrace needs below its caller's frame, the
// unwinder's included: a whole stall answer took 50 KiB of an alternate
// stack on x86-64, the kernel's signal frame counted. On an alternate
// signal stack with less room left it writes one line in place of the
// walk.
constexpr size_t kTraceStackBytes = 64 * 1024;

// Runs the unwinder once, so that what it sets up on first use (lazy
// bindings, one-time tables) is done at start-up and not in a handler.
void prepareStackTrace();

// Writes one line per frame of the interrupted thread to fd, innermost
// first: "  #NN 0x<address> <module path>+0x<offset>", or "?" in place of
// path and offset outside any file-backed mapping. #00 is the program
// counter of the signal context (a ucontext_t). Where the unwinder stops
// short of the thread's first frame, the return addresses found on the
// stack beyond its last frame follow, each with " (scanned)" at the end
// (stackscan.h). Each frame then names its function where the module's own
// symbol tables do, " <symbol>+0x<offset>" (elfsymbols.h). A walk that a
// fault or the deadline stops ends with a line that says so, after the
// frames found until then (stackwalk.h). Last, one line per module the
// frames name: "  build-id <hex> <path>". A cutting deadline's timer is
// the caller's to arm before and disarm after; once a deadline between
// frames has passed, no stack scan follows the walk, and no names or build
// IDs (they read the modules' files). Async-signal-safe.
void writeStackTrace(int fd, const void *signalContext, const WalkDeadline &deadline);

} // namespace guard
