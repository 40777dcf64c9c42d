#pragma once

// The text of the fatal message (qFatal, or a failed Q_ASSERT, which goes
// through it) that is about to abort the process, kept for the crash record:
// the message handler copies it here before Qt calls abort(), and the crash
// handler reads it. Async-signal-safe on both sides: a fixed static buffer,
// no allocation, no locks.

#include <cstddef>

namespace guard {

// Bytes kept at most, the terminating NUL included; a longer text is cut.
constexpr size_t kFatalMessageBytes = 1024;

// Keeps length bytes of text as the fatal message, each control character
// (a line feed, say) turned into a space, so the record's lines stay lines.
// The first message kept wins: a second thread's qFatal meanwhile finds the
// record held by the first one's abort.
void keepFatalMessage(const char *text, size_t length);

// The kept text, NUL-terminated; null when none was kept.
const char *fatalMessage();

} // namespace guard
