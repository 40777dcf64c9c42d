#include "startuptimeline.h"

#include "rawwrite.h"

#include <QLoggingCategory>
#include <QQuickWindow>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace startup {

namespace {

Q_LOGGING_CATEGORY(timeline, "dovrik.startup", QtInfoMsg)

int64_t microseconds(clockid_t clock)
{
    timespec ts = {};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The zero of the timeline: when the executable's own code first ran, as
// it was loaded (after the dynamic loader, or at the booster's dlopen).
// The earliest moment the shell can read a clock; the kernel's start time
// is only as precise as its clock tick, and under the booster lies long
// before the shell was asked to start. The one clock read made whether or
// not the timeline is on.
const int64_t origin = microseconds(CLOCK_MONOTONIC);

std::atomic<bool> firstFrameSeen{false};
QMetaObject::Connection firstFrameConnection;

// Not through the message handler: that would hide debug lines unless debug
// logging is on, and copy them into debug.log.
void writeLine(const char *step, int64_t at)
{
    char line[160];
    const int n = std::snprintf(line, sizeof line, "dovrik.startup %s %lld %lld\n", step,
                                static_cast<long long>(at - origin), static_cast<long long>(at));
    if (n <= 0)
        return;
    guard::rawWrite(STDERR_FILENO, line);
}

// The kernel's start time of the process, on the monotonic clock, or 0.
// /proc/self/stat counts it in clock ticks on the boot-time clock.
int64_t processStart()
{
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. The start time is field 22, the 20th after it.
    const char *p = std::strrchr(buf, ')');
    for (int field = 2; p != nullptr && field < 22; ++field)
        p = std::strchr(p + 1, ' ');
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (p == nullptr || ticksPerSecond <= 0)
        return 0;
    const long long ticks = std::strtoll(p + 1, nullptr, 10);
    const int64_t bootNow = microseconds(CLOCK_BOOTTIME);
    const int64_t monoNow = microseconds(CLOCK_MONOTONIC);
    return monoNow - (bootNow - ticks * 1000000 / ticksPerSecond);
}

} // namespace

bool timelineOn()
{
    return timeline().isDebugEnabled();
}

void mark(const char *step)
{
    if (!timelineOn())
        return;
    static bool first = true;
    if (first) {
        first = false;
        if (const int64_t start = processStart())
            writeLine("process-start", start);
    }
    writeLine(step, microseconds(CLOCK_MONOTONIC));
}

void markFirstFrame(QQuickWindow *window)
{
    if (!timelineOn())
        return;
    // Direct: with the threaded render loop the swap is on the render
    // thread, and a queued call would time the main loop instead.
    firstFrameConnection = QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [] {
                if (firstFrameSeen.exchange(true))
                    return;
                writeLine("first-frame", microseconds(CLOCK_MONOTONIC));
                QObject::disconnect(firstFrameConnection);
            },
            Qt::DirectConnection);
}

} // namespace startup
