#pragma once

// Process guard state: the few process-wide values shared by main, the signal
// handlers, the stall watchdog, the plaintext sweep and the debug log.
//
// Read from signal handlers and the watchdog thread: only lock-free atomics
// and values written once before any reader can run. Keep it that way.

#include <atomic>
#include <cstdint>

namespace guard {

static_assert(std::atomic<bool>::is_always_lock_free, "switch must be lock-free");
static_assert(std::atomic<int64_t>::is_always_lock_free, "times must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "agent ids must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "descriptors must be lock-free");

constexpr int kAgentSlots = 4;
constexpr int kSweepSlots = 4;
constexpr int kSweepSlotBytes = 512;

// Debug-log switch: loaded from signed.ini at start-up, changed by LogControl.
extern std::atomic<bool> debugLogging;

// Descriptor of debug.log opened once by main; -1 when the open failed.
// The debug log's rotation moves the new file onto this number with dup3, so
// the number itself never changes once set.
extern int rawLogFd;

// Descriptor of the folder that holds debug.log, opened once by main; -1
// when the open failed. A crash record is flushed with its folder: a
// debug.log made new since the folder was last flushed (the first run, a
// rotation) would otherwise lose its name, record and all, to a power cut.
extern int rawLogFolderFd;

// Termination pipe (socketpair): [0] read end, [1] write end.
extern int terminationPipe[2];

// 0: no termination asked; 1: forced exit asked; otherwise the moment of the
// first request (monotonic milliseconds). Never set back to 0.
extern std::atomic<int64_t> terminationTime;

// Descriptor that wakes the stall watchdog out of its poll (an eventfd, or
// a pipe's write end where none could be made); -1 until the watchdog is
// started, or when no descriptor was left for it. Signal handlers write to
// it.
extern std::atomic<int> watchdogWakeFd;

// Refreshed by the heartbeat slot on the main loop.
extern std::atomic<int64_t> heartbeatTime;

// Process ids published by the user-interface side; only ids above 0 are
// ever signalled.
extern std::atomic<int32_t> agentPids[kAgentSlots];

// NUL-terminated 8-bit paths, filled once before the watchdog starts.
extern char sweepList[kSweepSlots][kSweepSlotBytes];

// Steady clock in milliseconds. Async-signal-safe (clock_gettime).
int64_t monotonicMs();

} // namespace guard
