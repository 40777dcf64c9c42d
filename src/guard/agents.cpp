// Runs in signal handlers and on the watchdog thread: no Qt, no allocation,
// no locks.

#include "agents.h"

#include "guardstate.h"

#include <signal.h>

namespace guard {

void signalAgents()
{
    for (auto &slot : agentPids) {
        // Never 0 or below: kill(0) and kill(-1) would reach whole groups.
        const int32_t pid = slot.load();
        if (pid > 0)
            kill(pid, SIGTERM);
    }
}

void clearAgents()
{
    for (auto &slot : agentPids)
        slot.store(0);
}

} // namespace guard
