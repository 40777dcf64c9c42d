// Records two sync issues and leaves main while the list's writer is still
// held in its first flush, the way the shell leaves when the disk is slower
// than its bounded wait at exit. The flush is let go only once exit()
// has destroyed Qt's statics; the writer must then put the second entry in
// the same file without asking Qt for anything. Exit status 0 when the
// list holds both entries by then, 1 when not, a crash when the writer
// touched what exit() had torn down.

#include "synclog.h"

#include <QCoreApplication>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> flushes{0};
std::atomic<bool> released{false};
char listPath[4096];

int heldFsync(int fd)
{
    // The first entry's file: held until exit is well under way.
    if (flushes.fetch_add(1) == 0) {
        for (int i = 0; i < 30000 && !released.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::fsync(fd);
}

bool holdsBoth()
{
    FILE *f = std::fopen(listPath, "r");
    if (!f)
        return false;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    return std::strstr(text, "sync error account first") && std::strstr(text, "sync error account second");
}

// Constructed before main, so destroyed after every static that main
// brought to life: Qt's among them.
struct AfterQt
{
    ~AfterQt()
    {
        released.store(true);
        for (int i = 0; i < 1000; ++i) {
            if (holdsBoth())
                std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "synclog_exit: the list does not hold both entries\n");
        std::_Exit(1);
    }
} afterQt;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    const QByteArray path = QFile::encodeName(syncIssuesPath());
    if (path.size() >= int(sizeof listPath))
        return 2;
    std::memcpy(listPath, path.constData(), size_t(path.size()) + 1);
    syncIssuesFsync = heldFsync;

    recordSyncIssue(QStringLiteral("sync error account first"), QStringLiteral("sync error account first"));
    for (int i = 0; i < 30000 && flushes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (flushes.load() == 0)
        return 3;
    recordSyncIssue(QStringLiteral("sync error account second"), QStringLiteral("sync error account second"));
    return 0;
}
