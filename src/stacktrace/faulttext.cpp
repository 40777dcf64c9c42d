// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "faulttext.h"

#include <csignal>

namespace guard {

const char *crashSignalName(int sig)
{
    switch (sig) {
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    }
    return "signal";
}

void faultAddressText(uint64_t address, char (&buf)[kFaultAddressBytes])
{
    static const char digits[] = "0123456789abcdef";
    const uint64_t value = address;
    buf[0] = '0';
    buf[1] = 'x';
    int pos = 2;
    for (int shift = 60; shift >= 0; shift -= 4)
        buf[pos++] = digits[(value >> shift) & 15];
    buf[pos] = '\0';
}

} // namespace guard
