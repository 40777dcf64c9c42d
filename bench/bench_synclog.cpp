// Prints what a burst of sync-issue warnings costs the thread that logs them
// on a disk whose every flush takes 100 ms: the time that thread spends
// raising 50 of them, against the 100 ms it may spend in all, as a ratio,
// and the time until the list is on disk.

#include "messagehandler.h"
#include "synclog.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int kBurst = 50;
constexpr int kFlushMs = 100;
constexpr double kBoundMs = 100.0;

// A slow disk: each flush waits 100 ms, with every signal blocked, as a
// thread in uninterruptible sleep does, then flushes.
int slowFlush(int fd)
{
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    struct timespec left = {0, kFlushMs * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ::fsync(fd);
}

double nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    syncIssuesFsync = slowFlush;

    const QMessageLogContext context(nullptr, 0, nullptr, "default");
    const double start = nowMs();
    for (int i = 0; i < kBurst; ++i)
        messageHandler(QtWarningMsg, context, QStringLiteral("sync error account %1: timeout").arg(i));
    const double logging = nowMs() - start;
    const bool flushed = flushSyncIssues(60000);
    const double onDisk = nowMs() - start;
    const int kept = syncIssues().size();

    std::printf("sync issues: %d warnings, each flush %d ms\n", kBurst, kFlushMs);
    std::printf("  logging thread, whole burst   %8.2f ms   ratio to the %.0f ms bound %.3f\n", logging, kBoundMs,
                logging / kBoundMs);
    std::printf("  until the list is on disk     %8.2f ms%s\n", onDisk, flushed ? "" : " (not finished)");
    std::printf("  entries kept                  %8d\n", kept);
    return flushed ? 0 : 1;
}
