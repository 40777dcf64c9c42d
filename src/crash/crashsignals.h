#pragma once

#include <csignal>

namespace guard {

// The signals the crash handler records; each has a deadline timer of its
// own (crashdeadline.h).
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

} // namespace guard
