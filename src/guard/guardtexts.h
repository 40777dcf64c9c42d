#pragma once

// The exact texts the shell writes about its own life: Qt log lines of
// start-up and shutdown, and the raw records that signal handlers, the stall
// watchdog and the exit record write to debug.log. Plain character arrays,
// so signal-safe code can use them too.

namespace guard {
namespace text {

// Qt log lines, at warning level; passed through "%s", except kEventLoopLeft,
// which is the format itself.
constexpr char kWindowClosed[] = "[dovrik] window closed";
constexpr char kQuitting[] = "[dovrik] quitting";
constexpr char kEventLoopLeft[] = "[dovrik] event loop left, rc %d";
constexpr char kTerminationSignal[] = "[dovrik] termination signal \u2014 shutting down";

// Exit record, after a timestamp.
constexpr char kExitRecord[] = " === [EXIT] process exit ===\n";

// Crash record: head, signal name, " at ", address, tail. It begins with a
// line feed so it starts on a line of its own even after a partial line.
constexpr char kCrashHead[] = "\n=== [CRASH] fatal ";
constexpr char kCrashAt[] = " at ";
constexpr char kCrashTail[] = " ===\n";
constexpr char kCrashLineEnd[] = "\n";

// The last line of a call stack that the walk could not finish, after the
// frames it found. A fault: head, signal name, " at ", address, tail.
constexpr char kWalkStoppedBy[] = "  -- walk stopped by ";
constexpr char kWalkStoppedByTail[] = " while reading the stack\n";
constexpr char kWalkOutOfTime[] = "  -- walk stopped: out of time\n";
constexpr char kWalkBusy[] = "  -- walk not started: another thread is walking its stack\n";

// Watchdog records, formatted with snprintf on the watchdog thread.
constexpr char kStallFormat[] = "%s === [STALL] main loop blocked for %lld s, waiting in %s ===\n";
constexpr char kRecoveryFormat[] = "%s === [STALL] main loop running again ===\n";
constexpr char kForcedExitFormat[] = "%s === [EXIT] termination not handled within 3 s - ending now ===\n";

// After the stall and forced-exit records, the main thread's blocking call
// and its call stack; this line in place of the stack when the main thread
// did not write it in time.
constexpr char kMainThreadNoAnswer[] = "  -- no call stack: the main thread did not answer\n";

} // namespace text
} // namespace guard
