#pragma once

// The agent processes the user-interface side started and published in the
// application property "dovrikAgentPids".

namespace guard {

// SIGTERM to each published agent id above 0, in slot order; results are
// ignored. Async-signal-safe.
void signalAgents();

// Forgets the published ids: after the event loop has ended nobody signals
// the agents any more.
void clearAgents();

} // namespace guard
