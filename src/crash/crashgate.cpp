// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. The
// gate is a lock-free atomic; the wait is nanosleep.

#include "crashgate.h"

#include "guardstate.h"

#include <atomic>
#include <cstdint>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace guard {

namespace {

// Kernel id of the thread that writes the crash record; 0 while none does.
std::atomic<int32_t> recordHolder{0};
// Its signal; set by the holder right after the claim.
std::atomic<int> recordSignal{0};

int32_t threadId()
{
    return static_cast<int32_t>(syscall(SYS_gettid));
}

} // namespace

CrashClaim claimCrashRecord(int sig)
{
    const int32_t self = threadId();
    const int64_t start = monotonicMs();
    for (;;) {
        int32_t expected = 0;
        if (recordHolder.compare_exchange_strong(expected, self)) {
            recordSignal.store(sig);
            return CrashClaim::Claimed;
        }
        if (expected == self)
            return CrashClaim::HeldHere;
        if (monotonicMs() - start >= kCrashWaitMs)
            return CrashClaim::TimedOut;
        struct timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
}

int crashRecordSignal()
{
    return recordHolder.load() != 0 ? recordSignal.load() : 0;
}

void releaseCrashRecord()
{
    recordSignal.store(0);
    recordHolder.store(0);
}

} // namespace guard
