#pragma once

// The lines that say which thread a call stack is of and, for the thread a
// signal stopped, why: its cause as siginfo(2) names it, and its general
// registers. Async-signal-safe: open/read/write into fixed buffers, no
// allocation, no locks.

#include <csignal>
#include <sys/types.h>

namespace guard {

// "  thread <tid> \"<name>\"\n", the name from /proc/self/task/<tid>/comm
// (a quote or a control character in it shown as '?'); "?" in place of the
// name when it cannot be read.
void writeThreadLine(int fd, pid_t tid);

// The name siginfo(2) gives the code of a delivery of sig: "SEGV_MAPERR",
// "BUS_ADRALN", "SI_USER", "SI_TKILL", ...; null for a code it gives none.
const char *signalCodeName(int sig, int code);

// "  cause <code name>\n"; for a signal sent by a process (SI_USER,
// SI_TKILL, SI_QUEUE), " from pid <pid> uid <uid>" before the line feed; a
// code without a name as "  cause code <n>". Nothing without info.
void writeSignalCause(int fd, int sig, const siginfo_t *info);

// The general registers of a signal context (a ucontext_t), four to a line,
// each "<name> 0x<value>" with all its digits (16 on 64-bit targets, 8 on
// 32-bit ones). Nothing for a null context.
void writeRegisters(int fd, const void *signalContext);

} // namespace guard
