// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "tracepipe.h"

#include "rawwrite.h"

#include <cstring>
#include <unistd.h>

namespace guard {

void drainPipe(int readFd)
{
    char chunk[1024];
    while (read(readFd, chunk, sizeof chunk) > 0) {
    }
}

void copyWholeLines(int readFd, int fd)
{
    // Small enough for a signal stack; no line of a trace is longer.
    char text[4096];
    size_t held = 0;
    for (;;) {
        const ssize_t n = read(readFd, text + held, sizeof text - held);
        if (n <= 0)
            return;
        held += static_cast<size_t>(n);
        size_t whole = held;
        while (whole > 0 && text[whole - 1] != '\n')
            --whole;
        // A line longer than the buffer goes as it is.
        if (whole == 0 && held == sizeof text)
            whole = held;
        writeWhole(fd, text, whole);
        memmove(text, text + whole, held - whole);
        held -= whole;
    }
}

} // namespace guard
