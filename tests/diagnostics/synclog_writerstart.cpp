// Records "sync error account A" on a thread of its own while no thread can
// be started for the list's writer, then "sync error account B" on the main
// thread once one can. Should the first thread write the list itself, its
// flush is held until the second recording is made, so that the writer
// started by the second runs beside it. Exit status 0 once both are handed
// over and the writer has caught up; tst_synclog reads the list.

#include "synclog.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> starts{0};
std::mutex mutex;
std::condition_variable wake;
bool firstHeldOrDone = false;
bool released = false;
std::thread::id firstThread;

int failingFirstStart(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *), void *argument)
{
    if (starts.fetch_add(1) == 0)
        return EAGAIN;
    return ::pthread_create(thread, attributes, run, argument);
}

void tellHeldOrDone()
{
    std::lock_guard<std::mutex> locked(mutex);
    firstHeldOrDone = true;
    wake.notify_all();
}

int heldOnFirstThread(int fd)
{
    if (std::this_thread::get_id() == firstThread) {
        tellHeldOrDone();
        std::unique_lock<std::mutex> locked(mutex);
        wake.wait_for(locked, std::chrono::seconds(30), [] { return released; });
    }
    return ::fsync(fd);
}

void record(const char *text)
{
    const QString line = QString::fromLatin1(text);
    recordSyncIssue(line, line);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    syncIssuesStartThread = failingFirstStart;
    syncIssuesFsync = heldOnFirstThread;

    std::thread first([] {
        firstThread = std::this_thread::get_id();
        record("sync error account A");
        tellHeldOrDone();
    });
    {
        std::unique_lock<std::mutex> locked(mutex);
        if (!wake.wait_for(locked, std::chrono::seconds(30), [] { return firstHeldOrDone; }))
            return 2;
    }
    record("sync error account B");
    {
        std::lock_guard<std::mutex> locked(mutex);
        released = true;
        wake.notify_all();
    }
    first.join();
    if (starts.load() < 2)
        return 3;
    return flushSyncIssues(30000) ? 0 : 1;
}
