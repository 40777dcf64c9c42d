#pragma once

// Output for signal handlers, the watchdog thread and the exit record.
// Async-signal-safe: no Qt, no allocation, no locks, no stdio.

#include <cstddef>
#include <ctime>

namespace guard {

// Writes the whole NUL-terminated text to fd, continuing after partial
// writes; stops silently at the first write that returns 0 or less. Does
// nothing for a negative fd or an empty text.
void rawWrite(int fd, const char *text);

constexpr size_t kTimestampBytes = 32;

// Local time as "%Y-%m-%dT%H:%M:%S" (19 characters) into buf: now, or the
// given time. Empty when the time cannot be converted.
void timestampText(char (&buf)[kTimestampBytes]);
void timestampText(time_t when, char (&buf)[kTimestampBytes]);

} // namespace guard
