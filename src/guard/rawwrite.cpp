// Runs in signal handlers and on the watchdog thread: no Qt, no allocation,
// no locks, no stdio.

#include "rawwrite.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

namespace guard {

void rawWrite(int fd, const char *text)
{
    if (fd < 0 || text == nullptr)
        return;
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void timestampText(char (&buf)[kTimestampBytes])
{
    timestampText(time(nullptr), buf);
}

void timestampText(time_t when, char (&buf)[kTimestampBytes])
{
    struct tm local;
    buf[0] = '\0';
    if (localtime_r(&when, &local) == nullptr)
        return;
    if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        buf[0] = '\0';
}

} // namespace guard
