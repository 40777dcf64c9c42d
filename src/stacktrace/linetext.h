#pragma once

// A line of a record, built in a fixed buffer from fixed strings and
// hand-made number conversions. Async-signal-safe: no formatting function,
// no allocation. What does not fit is cut off.

#include <cstddef>
#include <cstdint>

namespace guard {

template<size_t Bytes>
struct LineBuffer
{
    char text[Bytes];
    size_t length = 0;

    LineBuffer() { text[0] = '\0'; }

    void append(const char *s)
    {
        while (*s != '\0' && length + 1 < Bytes)
            text[length++] = *s++;
        text[length] = '\0';
    }

    void appendChar(char c)
    {
        const char s[] = {c, '\0'};
        append(s);
    }

    // "0x" and the digits, without leading zeros; or exactly `digits`
    // digits, zero-filled, when digits is given.
    void appendHex(uint64_t value, int digits = 0)
    {
        static const char hex[] = "0123456789abcdef";
        char reversed[16];
        int n = 0;
        do {
            reversed[n++] = hex[value & 15];
            value >>= 4;
        } while (value != 0 && n < 16);
        while (n < digits && n < 16)
            reversed[n++] = '0';
        char out[2 + 16 + 1] = {'0', 'x'};
        int pos = 2;
        while (n > 0)
            out[pos++] = reversed[--n];
        out[pos] = '\0';
        append(out);
    }

    void appendDecimal(long long value)
    {
        char reversed[24];
        int n = 0;
        const bool negative = value < 0;
        unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
        do {
            reversed[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            reversed[n++] = '-';
        char out[25];
        int pos = 0;
        while (n > 0)
            out[pos++] = reversed[--n];
        out[pos] = '\0';
        append(out);
    }
};

} // namespace guard
