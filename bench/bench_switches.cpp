// Prints what the thread that changes a stored switch pays for the flushes
// that keep the switch whole through a power cut, on the disk of the
// working folder (median of 41 changes each):
// - switching debug logging (LogControl::setEnabled): signed.ini written
//   through a flushed copy renamed over it and a flush of the folder,
//   against the settings class's own write of the same key (QSettings::sync,
//   which on Qt 5.15 flushes a new file and renames it, without the folder);
// - clearing the sync-issue list (clearSyncIssues): the removal and a flush
//   of the folder, against the removal alone.

#include "logcontrol.h"
#include "synclog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int kRounds = 41;

double nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

template <typename Step>
double medianMs(Step step)
{
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const double start = nowMs();
        step(i);
        times.push_back(nowMs() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    // The working folder's disk, not a memory file system's.
    QTemporaryDir home(QDir::currentPath() + QStringLiteral("/bench-switches.XXXXXX"));
    if (!home.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(appData);

    LogControl control;
    const double switched = medianMs([&](int i) { control.setEnabled(i % 2 == 0); });
    const double floor = medianMs([&](int i) {
        QSettings settings(appData + QStringLiteral("/floor.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("debugLogging"), i % 2 == 0);
        settings.sync();
    });

    const QString list = syncIssuesPath();
    const QByteArray entry("2026-01-01T00:00:00 [W] sync error account 1\n");
    double cleared = 0;
    double removed = 0;
    {
        std::vector<double> withFlush;
        std::vector<double> alone;
        for (int i = 0; i < kRounds; ++i) {
            writeFile(list, entry);
            double start = nowMs();
            clearSyncIssues();
            withFlush.push_back(nowMs() - start);
            writeFile(list, entry);
            start = nowMs();
            QFile::remove(list);
            alone.push_back(nowMs() - start);
        }
        std::sort(withFlush.begin(), withFlush.end());
        std::sort(alone.begin(), alone.end());
        cleared = withFlush[withFlush.size() / 2];
        removed = alone[alone.size() / 2];
    }

    std::printf("stored switches, median of %d changes, on the disk of %s\n", kRounds,
                qPrintable(QDir::currentPath()));
    std::printf("  debug logging switched (setEnabled)   %8.3f ms   vs QSettings::sync alone %8.3f ms   ratio %.2f\n",
                switched, floor, switched / floor);
    std::printf("  sync issues cleared (clearSyncIssues) %8.3f ms   vs removing the file     %8.3f ms   ratio %.2f\n",
                cleared, removed, cleared / removed);
    return 0;
}
