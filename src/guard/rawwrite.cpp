// Runs in signal handlers and on the watchdog thread: no Qt, no allocation,
// no locks, no stdio.

#include "rawwrite.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace guard {

namespace {

// Cuts the first n bytes of data off the end of the file again, if they are
// still its last bytes: a record appended after them through another
// descriptor (a signal handler's, the watchdog's) is left alone, and with it
// the fragment.
void takeBack(int fd, const char *data, size_t n)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(n))
        return;
    const off_t start = st.st_size - off_t(n);
    char tail[256];
    for (size_t at = 0; at < n;) {
        const size_t chunk = n - at < sizeof tail ? n - at : sizeof tail;
        if (pread(fd, tail, chunk, start + off_t(at)) != ssize_t(chunk) || memcmp(tail, data + at, chunk) != 0)
            return;
        at += chunk;
    }
    if (ftruncate(fd, start) != 0) {
        // Left as it is: nothing better can be done here.
    }
}

} // namespace

bool writeWhole(int fd, const char *data, size_t size)
{
    if (fd < 0)
        return false;
    const int savedErrno = errno;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
            done += size_t(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    const bool whole = done == size;
    if (!whole && done > 0)
        takeBack(fd, data, done);
    errno = savedErrno;
    return whole;
}

void rawWrite(int fd, const char *text)
{
    if (fd < 0 || text == nullptr)
        return;
    writeWhole(fd, text, strlen(text));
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
