// Runs at start-up and at thread start, never in a handler; the stack it
// sets up is what the crash handler runs on.

#include "signalstack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace guard {

namespace {

// Room for the kernel's signal frame and the crash handler with its trace:
// fixed buffers of about 20 KiB plus the unwinder. Pages that are never
// touched cost nothing.
constexpr size_t kSignalStackBytes = 128 * 1024;

} // namespace

void installSignalStack()
{
    const long page = sysconf(_SC_PAGESIZE);
    const size_t guardBytes = page > 0 ? static_cast<size_t>(page) : 4096;
    void *base = mmap(nullptr, guardBytes + kSignalStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED)
        return;
    // Stacks grow down: a handler that outgrows this one faults on the page
    // below it and meets the default action, instead of writing over
    // whatever lies there.
    if (mprotect(base, guardBytes, PROT_NONE) != 0) {
        munmap(base, guardBytes + kSignalStackBytes);
        return;
    }
    stack_t stack = {};
    stack.ss_sp = static_cast<char *>(base) + guardBytes;
    stack.ss_size = kSignalStackBytes;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0)
        munmap(base, guardBytes + kSignalStackBytes);
}

} // namespace guard
