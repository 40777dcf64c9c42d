#pragma once

class QCoreApplication;

namespace guard {

constexpr int kHeartbeatIntervalMs = 2000;

// Creates the heartbeat timer on app, sets the heartbeat time and starts the
// timer.
void startHeartbeat(QCoreApplication *app);

// What the timer runs on the main loop: proves the loop alive, takes the
// agent snapshot, then asks new threads to give themselves a signal stack
// and frees those of threads that have ended.
void heartbeatSlot();

// Copies the application property "dovrikAgentPids" into the four agent
// slots: element i (0 when it is not a number), or 0 when there is none.
void snapshotAgentPids();

} // namespace guard
