#pragma once

// The call stacks of the process's other threads, after the crash record's
// own trace and after the stall watchdog's records: each thread walks its
// own stack, on its own signal stack, when asked with a real-time signal,
// as the main thread does for the stall trace.

#include <cstdint>
#include <sys/types.h>

namespace guard {

// How long one thread may take to answer: a thread in uninterruptible
// sleep, or one that blocks the signal, never does.
constexpr int kThreadAnswerMs = 200;

// How long its walk may take, within that.
constexpr int kThreadWalkMs = 150;

// How long all other threads may take together, the crash record's and
// the watchdog's.
constexpr int kOtherThreadsMs = 1000;

// Threads written at most; the others are counted on one line.
constexpr int kThreadsListed = 256;

// At start-up, on the main thread, before any thread can crash or stall:
// claims a real-time signal nothing else has claimed and installs the
// answer to it. A failure leaves the other threads out of every record.
void prepareThreadTraces();

// Async-signal-safe. Writes to fd, for each thread of the process but the
// calling one and skip (0 for none), in the order of /proc/self/task: its
// line "  thread <tid> \"<name>\"", then its call stack in the crash trace's
// lines, or a line that says it did not answer within kThreadAnswerMs. No
// thread is asked once monotonicMs() has reached stopAtMs: a line counts
// those left out. One caller at a time: a second one meanwhile (a crash
// during a stall trace) writes a line that says so instead.
void writeOtherThreads(int fd, pid_t skip, int64_t stopAtMs);

} // namespace guard
