// Runs in the crash handler too: no Qt, no allocation, no locks.

#include "fatalmessage.h"

#include <atomic>

namespace guard {

namespace {

char kept[kFatalMessageBytes];
// 0: none; 1: being copied; 2: whole.
std::atomic<int> state{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

} // namespace

void keepFatalMessage(const char *text, size_t length)
{
    int none = 0;
    if (text == nullptr || !state.compare_exchange_strong(none, 1))
        return;
    size_t n = 0;
    for (; n < length && n + 1 < sizeof kept; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        kept[n] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
    kept[n] = '\0';
    state.store(2);
}

const char *fatalMessage()
{
    return state.load() == 2 ? kept : nullptr;
}

} // namespace guard
