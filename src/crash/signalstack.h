#pragma once

#include <cstddef>

namespace guard {

// Room for the kernel's signal frame and the crash handler with its trace
// (kTraceStackBytes of stacktrace.h, twice over). Pages that are never
// touched cost nothing. A guard page lies below it.
constexpr size_t kSignalStackBytes = 128 * 1024;

// Stacks of ended threads kept for new threads at most; the rest are
// unmapped.
constexpr int kKeptSignalStacks = 16;

// Alternate signal stacks for every thread that can run the shell's code or
// Qt's, so the crash handler (installed with SA_ONSTACK) still runs when a
// thread's own stack is exhausted. Call once, early in main, on the main
// thread: gives the calling thread a stack, hooks Qt's QObject creation so
// that each later thread gets one when it makes its first QObject (a QThread
// makes its event dispatcher in the new thread as it starts), and asks each
// thread already running (under the phone's launcher, threads exist before
// main) to give itself one.
void installSignalStacks();

// Gives the calling thread an alternate signal stack unless it has one. A
// stack someone else installed is left alone. One this makes is given back
// when the thread ends, for the next thread or to be unmapped. After the first call on a thread it costs a
// pthread_getspecific. A failure leaves the thread without one.
void ensureSignalStack();

// Whether the calling thread has an alternate signal stack, whoever set it.
bool hasSignalStack();

// Asks each other thread of the process that has no signal stack, and was
// not asked before, to give itself one, by a signal; a thread that blocks
// the signal gets it when it unblocks it. Frees the stacks given that way
// to threads that have ended since the last call. Meant for the heartbeat,
// which finds the threads that libraries start after main and that never
// touch Qt; one thread at a time. Returns the number of threads signalled.
int signalRunningThreads();

// Called by signalRunningThreads between listing the threads and sending
// its requests; null but in tests, which end and start threads there.
extern void (*signalRunningThreadsListed)();

} // namespace guard
