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

// Under a user-mode emulator the kernel shows the host's call numbers, not
// this architecture's. Looks at thread tid, which must be waiting in poll()
// when it is not running, and decides which numbering the kernel shows: this
// architecture's, or x86-64's (the emulated test runs' host). Returns true
// once decided; until then the table is this architecture's. Not
// async-signal-safe; any thread but tid.
bool learnSyscallNumbering(int tid);

} // namespace guard
