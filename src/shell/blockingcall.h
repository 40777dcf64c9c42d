#pragma once

// What a thread is blocked in, as the kernel sees it: the system call from
// /proc/self/task/<tid>/syscall and, where the call's first argument is a
// descriptor, what that descriptor is (/proc/self/fd/<n>). Runs on the
// watchdog thread: no Qt, no allocation, fixed buffers.

#include <cstddef>

namespace guard {

// One line of text: the call, the descriptor's target (a path, or the
// kernel's "pipe:[...]", "socket:[...]") and the descriptor's number.
constexpr size_t kBlockingCallBytes = 640;

struct SyscallState
{
    enum Kind {
        Unknown, // the file could not be read, or made no sense
        Running, // "running": on a CPU, in no system call
        Outside, // "-1 ...": blocked, but not in a system call (a page fault)
        InCall,  // "<nr> <arg1> ...": in system call nr
    };
    Kind kind = Unknown;
    long number = -1;
    unsigned long long firstArgument = 0;
};

// Parses the text of a task's syscall file.
SyscallState parseSyscallState(const char *text);

// The name of a system call by the number the kernel shows, and whether its
// first argument is a descriptor; null for a call not in the table. The
// table is this architecture's, unless learnSyscallNumbering found that the
// kernel shows another's (an emulator's host).
const char *syscallName(long number, bool *firstIsDescriptor);

// Reads the syscall file of thread tid and, for a descriptor, its target;
// writes the line that says so, ending in a line feed, into out:
//   "  blocked in read on /home/user/mail.db (fd 12)"
//   "  blocked in nanosleep"
//   "  blocked in system call 436"
//   "  running, not in a system call"
void blockingCallText(int tid, char (&out)[kBlockingCallBytes]);

// At start-up, on the thread to be watched, before the process makes itself
// non-dumpable: the kernel then gives the task's syscall file to root, mode
// 0400, and an ordinary user (the phone's) can no longer open it. Reading
// is checked at open only: the descriptor opened here, kept for the life of
// the process, is read later by blockingCallText for this thread. Also
// learns the call numbering (learnSyscallNumbering). Not
// async-signal-safe; once, before the watchdog starts.
void prepareBlockingCall();

// Under a user-mode emulator the kernel shows the host's call numbers, not
// this architecture's. A thread that reads its own syscall file sees the
// very call it reads with: from its number the calling thread decides, at
// once, which numbering the kernel shows, this architecture's or x86-64's
// (the emulated test runs' host). No other thread has to be caught waiting
// anywhere, so a main thread blocked early cannot keep it undecided.
// Returns true once decided; until then the table is this architecture's.
// Not async-signal-safe; any thread that can open its own syscall file.
bool learnSyscallNumbering();

} // namespace guard
