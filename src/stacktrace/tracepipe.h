#pragma once

// A trace written on the thread it describes reaches debug.log through a
// pipe: the thread that asked for it copies it over once the answer is
// whole. Both ends are read here, from signal handlers and the watchdog
// thread.

namespace guard {

// Reads and drops whatever the pipe holds: an answer that came too late.
// The read end must be non-blocking.
void drainPipe(int readFd);

// Copies what the pipe holds to fd line by line, so that each line is whole
// in debug.log or absent (writeWhole), whatever a full disk cuts off. A last
// line without its line feed (the pipe was full) is dropped: it would run
// into the next record. The read end must be non-blocking.
void copyWholeLines(int readFd, int fd);

} // namespace guard
