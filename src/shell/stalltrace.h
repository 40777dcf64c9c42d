#pragma once

// Where the main thread is when the watchdog reports it stuck: its blocking
// call, and its call stack, which the main thread writes itself when the
// watchdog asks it with a real-time signal.

namespace guard {

// How long the watchdog waits for the main thread's call stack. A main
// thread in uninterruptible sleep (a dead network mount, a flash that
// hangs) runs no signal handler: then it did not answer.
constexpr int kStallTraceWaitMs = 1000;

// How long the main thread may take over its walk, well within the wait:
// checked between frames, so a lookup that waits for the loader's lock or
// the flash may keep the walk longer (stackwalk.h).
constexpr int kStallWalkDeadlineMs = 500;

// At start-up, on the main thread, after the crash handler and before the
// watchdog starts: takes a real-time signal nothing else has claimed and
// installs the main thread's answer to it, and makes every descriptor the
// request needs. A failure leaves stall traces out.
void prepareStallTrace();

// Watchdog thread. Writes to fd the main thread's blocking call on a line of
// its own, then asks the main thread for its call stack and copies it to fd
// in the crash trace's lines, or writes a line that says it did not answer
// within waitMs (at most kStallTraceWaitMs). An answer that comes later is
// dropped: it never reaches fd. Nothing for a negative fd.
void writeMainThreadState(int fd, int waitMs);

} // namespace guard
