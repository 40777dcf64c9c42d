#pragma once

namespace guard {

// Gives the calling thread an alternate signal stack, so the crash handler
// (installed with SA_ONSTACK) still runs when the thread's own stack is
// exhausted. Allocated once per thread and never freed: the shell's threads
// live as long as the process. A failure leaves the thread without one.
void installSignalStack();

} // namespace guard
