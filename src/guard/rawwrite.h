#pragma once

// Output for signal handlers, the watchdog thread and the exit record.
// Async-signal-safe: no Qt, no allocation, no locks, no stdio.

#include <cstddef>
#include <ctime>
#include <sys/types.h>

namespace guard {

// Writes size bytes to fd, continuing after partial writes, so that a line
// in a file is whole or absent: when a write fails or writes nothing (a
// full disk) after part went in, that part is cut off the file again,
// provided it is still the file's end, fd was opened for reading too, and
// no other write through this function is under way meanwhile (else it
// stays: a record appended after it through another descriptor is never
// cut off). True when all went in; errno is left as it was.
bool writeWhole(int fd, const char *data, size_t size);

// Cuts a file back, as ftruncate(2) does, when writeWhole takes a part back.
// Exposed so that tests can land a record just before it.
extern int (*rawLogTruncate)(int fd, off_t length);

// writeWhole for a NUL-terminated text. Does nothing for a negative fd or an
// empty text.
void rawWrite(int fd, const char *text);

constexpr size_t kTimestampBytes = 32;

// Local time as "%Y-%m-%dT%H:%M:%S" (19 characters) into buf: now, or the
// given time. Empty when the time cannot be converted.
void timestampText(char (&buf)[kTimestampBytes]);
void timestampText(time_t when, char (&buf)[kTimestampBytes]);

} // namespace guard
