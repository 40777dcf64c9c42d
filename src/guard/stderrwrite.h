#pragma once

// Standard error for the crash handler and the watchdog thread, which must
// never wait on it: a stopped journal, a paused terminal or a frozen reader
// would keep a crash from ending and a hung shutdown from being forced out.

namespace guard {

// Decides, once at start-up and before any signal handler or the watchdog
// can write, how descriptor 2 is written without waiting. Until it runs,
// stderrWrite still never waits (it polls before each chunk).
void prepareStderr();

// Async-signal-safe. Writes what standard error takes at once of the
// NUL-terminated text and drops the rest. Does nothing for an empty text.
void stderrWrite(const char *text);

} // namespace guard
