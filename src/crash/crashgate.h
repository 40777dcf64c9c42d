#pragma once

namespace guard {

// How long a thread that faults while another one writes the crash record
// waits for that one to end the process: the record, its fsync and the
// trace's own deadline fit well within it.
constexpr int kCrashWaitMs = 10000;

enum class CrashClaim {
    Claimed,  // the calling thread writes the record
    HeldHere, // it holds the record already: a fault inside the handler
    TimedOut, // another thread held it for longer than kCrashWaitMs
};

// Async-signal-safe. Claims the one crash record of the process for the
// calling thread, for a crash by sig. While another thread holds it, waits:
// that thread either ends the process, or lets go (a fatal signal sent by
// another process, recorded and survived) and this thread claims it then.
CrashClaim claimCrashRecord(int sig);

// Async-signal-safe. The signal of the crash whose record is held, which
// the process is to die by; 0 while no record is held.
int crashRecordSignal();

// Async-signal-safe. Lets go of the record, for a signal the process lives
// through; a later crash gets a record of its own.
void releaseCrashRecord();

} // namespace guard
