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
constexpr char kWalkNoRoom[] = "  -- walk not started: too little room on this thread's signal stack\n";
constexpr char kWalkBusy[] = "  -- walk not started: another thread is walking its stack\n";

// Lines after the crash record's first, before the call stack: the thread
// ("  thread <tid> \"<name>\""), the signal's cause ("  cause SEGV_MAPERR",
// "  cause SI_USER from pid <pid> uid <uid>", "  cause code <n>" for a code
// without a name), the fatal message that aborted ("  fatal message: ..."),
// and the thread's general registers, four to a line.
constexpr char kThreadHead[] = "  thread ";
constexpr char kCauseHead[] = "  cause ";
constexpr char kCauseFromPid[] = " from pid ";
constexpr char kCauseUid[] = " uid ";
constexpr char kCauseCode[] = "code ";
constexpr char kFatalMessageHead[] = "  fatal message: ";

// After a call stack, one line per module that a frame names: its GNU build
// ID ("none" for a file without one, "?" for one that could not be read),
// then its path.
constexpr char kBuildIdHead[] = "  build-id ";
constexpr char kBuildIdNone[] = "none";
constexpr char kBuildIdUnknown[] = "?";

// Other threads, after the first one's call stack: in place of a thread's
// call stack when it did not answer; the threads not asked once the time
// was up ("  -- <n> more threads left out: out of time"); and the line
// written when another record's threads are being written at that moment.
constexpr char kThreadNoAnswer[] = "  -- no call stack: the thread did not answer\n";
constexpr char kThreadsLeftOutHead[] = "  -- ";
constexpr char kThreadsLeftOutTail[] = " more threads left out: out of time\n";
constexpr char kOtherThreadsBusy[] = "  -- other threads left out: another record is still writing them\n";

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
