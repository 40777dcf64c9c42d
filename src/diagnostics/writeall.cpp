/*
 * Hands write(2) the bytes still left until none are; an empty array succeeds without a call.
 */
#include "writeall.h"

#include <unistd.h>

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    int left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}
