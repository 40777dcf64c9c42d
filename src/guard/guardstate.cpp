/*
 * Defines the shared guard values, with -1 for no descriptor yet, and the clock behind their
 * times.
 */
#include "guardstate.h"

#include <time.h>

namespace guard {

std::atomic<bool> debugLogging{false};
int rawLogFd = -1;
int rawLogFolderFd = -1;
int terminationPipe[2] = {-1, -1};
std::atomic<int64_t> terminationTime{0};
std::atomic<int> watchdogWakeFd{-1};
std::atomic<int64_t> heartbeatTime{0};
std::atomic<int32_t> agentPids[kAgentSlots] = {{0}, {0}, {0}, {0}};
char sweepList[kSweepSlots][kSweepSlotBytes] = {};

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down to whole milliseconds: 5 s and 1999999 ns give 5001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace guard
