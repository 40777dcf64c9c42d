// Runs the real shell from a temporary prefix laid out like the installed
// package: how long a SIGTERM takes to end it, exit sweep included, against
// a quit through the event loop; and what a running, idle shell costs.

#include "guardbench.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <signal.h>
#include <vector>

namespace {

// Says "bench: ready" once the event loop runs; with quit, leaves it at once.
QByteArray entryFile(bool quit)
{
    // The timer fires once, as a QML Timer does not repeat by default. Qt.quit() follows the
    // message in the same handler, so the ready line is out before a quitting shell ends.
    return QByteArray("import QtQuick 2.6\n"
                      "Item {\n"
                      "    Timer {\n"
                      "        interval: 300\n"
                      "        running: true\n"
                      "        onTriggered: {\n"
                      "            console.error(\"bench: ready\")\n")
            + (quit ? "            Qt.quit()\n" : "")
            + "        }\n"
              "    }\n"
              "}\n";
}

// One shell process with a private folder tree: the constructor lays out files and environment,
// startAndWaitReady() must come next, and the destructor ends whatever still runs.
class Shell
{
public:
    explicit Shell(bool quitByItself)
    {
        const QString share = m_dir.path() + QStringLiteral("/prefix/share/harbour-dovrik");
        QDir().mkpath(m_dir.path() + QStringLiteral("/prefix/bin"));
        QDir().mkpath(share + QStringLiteral("/qml"));
        // QFile::copy() carries the permissions over, so the copy stays executable.
        QFile::copy(QStringLiteral(DOVRIK_SHELL_EXE), m_dir.path() + QStringLiteral("/prefix/bin/harbour-dovrik"));
        QFile entry(share + QStringLiteral("/qml/harbour-dovrik.qml"));
        if (entry.open(QIODevice::WriteOnly))
            entry.write(entryFile(quitByItself));
        entry.close();
        for (const char *d : {"home", "data", "cache", "config", "runtime"})
            QDir().mkpath(m_dir.path() + QLatin1Char('/') + QLatin1String(d));
        // Owner-only access, as the XDG rules ask of a runtime folder.
        QFile::setPermissions(m_dir.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        // Everything else is inherited; home and the XDG folders move into the temporary tree, so
        // a run neither reads nor changes the caller's own data.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path() + QStringLiteral("/home"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path() + QStringLiteral("/runtime"));
        // Offscreen windows and software rendering let the benchmark run without a display or GPU.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        m_proc.setProcessEnvironment(env);
        // console.error() writes to stderr while readAll() reads stdout; without merging, the
        // ready line would never reach m_output.
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
    }

    ~Shell()
    {
        // Reached with a live process after a failed start or wait, and at the end of the idle
        // measurement. Waiting here lets the process go before m_dir removes its folders.
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

    // The data folder from XDG_DATA_HOME, then organization and application name. It must match
    // where the shell keeps its data, or planting and checking would look at the wrong place.
    QString appData() const { return m_dir.path() + QStringLiteral("/data/dovrik/harbour-dovrik"); }

    // Starts the shell and returns once it says it is ready (false after 20 s).
    bool startAndWaitReady()
    {
        m_proc.start(m_dir.path() + QStringLiteral("/prefix/bin/harbour-dovrik"), QStringList());
        if (!m_proc.waitForStarted(10000))
            return false;
        // The 20 s count only from here; starting the process has its own limit of 10 s.
        QElapsedTimer t;
        t.start();
        while (!m_output.contains("bench: ready")) {
            // The wait also fails when the process ends, so a shell that dies early is reported
            // without sitting out the time.
            if (t.elapsed() > 20000 || !m_proc.waitForReadyRead(int(20000 - t.elapsed())))
                return false;
            // Appended rather than replaced, since the ready line may arrive split over two reads.
            m_output += m_proc.readAll();
        }
        return true;
    }

    // Waits for the process to end; nanoseconds from `since`, or -1.
    qint64 waitEnded(const QElapsedTimer &since)
    {
        if (!m_proc.waitForFinished(20000))
            return -1;
        return since.nsecsElapsed();
    }

    qint64 pid() const { return m_proc.processId(); }
    // Death by a signal gives -1. A shell that SIGTERM kills by its default action therefore fails
    // the callers' check for 0; it has to catch the signal and exit by itself.
    int exitCode() const { return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1; }

    // CPU time of all threads of the process, in nanoseconds.
    qint64 cpuNs() const
    {
        qint64 total = 0;
        // Each thread has a folder under task, and the first field of its schedstat is its time on
        // the CPU: "5000000 900 42" adds 5 ms. A file that cannot be opened adds nothing.
        QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid()), QDir::Dirs | QDir::NoDotAndDotDot);
        while (tasks.hasNext()) {
            QFile stat(tasks.next() + QStringLiteral("/schedstat"));
            if (stat.open(QIODevice::ReadOnly))
                total += stat.readAll().split(' ').value(0).toLongLong();
        }
        return total;
    }

    // Gives the exit sweep something to remove: files = 20 makes 40 files, half of them in each of
    // the two places.
    void plantPlaintext(int files)
    {
        for (int i = 0; i < files; ++i) {
            for (const QString &path : {appData() + QStringLiteral("/decrypted/mail-%1.eml").arg(i),
                                        appData() + QStringLiteral("/smime/gen-1/part-%1.bin").arg(i)}) {
                QDir().mkpath(QFileInfo(path).absolutePath());
                QFile f(path);
                if (f.open(QIODevice::WriteOnly))
                    f.write("plaintext\n");
            }
        }
    }

    bool plaintextGone() const
    {
        // Not QDir::isEmpty(): the phone's Qt 5.6 has no such function.
        const QDir decrypted(appData() + QStringLiteral("/decrypted"));
        // The decrypted folder may remain if empty, or be missing, as both list no entries; the
        // gen-1 folder itself has to be gone.
        return decrypted.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()
                && !QFileInfo::exists(appData() + QStringLiteral("/smime/gen-1"));
    }

private:
    // Declared before m_proc and so destroyed after it: the folders outlast the process that uses
    // them.
    QTemporaryDir m_dir;
    QProcess m_proc;
    QByteArray m_output;
};

// Takes a copy to sort and must not be empty. Eleven samples give index 5, the sixth smallest;
// with an even count it is the upper of the middle two.
double medianMs(std::vector<qint64> samples)
{
    std::sort(samples.begin(), samples.end());
    return double(samples[samples.size() / 2]) / 1e6;
}

} // namespace

// The two kinds of run alternate, so a change in the machine's load falls on both. A failed run
// ends the whole benchmark before any figures are printed.
void benchProcessGuard()
{
    constexpr int kRuns = 11;
    constexpr int kFiles = 20;
    std::vector<qint64> bySignal;
    std::vector<qint64> byQuit;
    bool swept = true;
    for (int run = 0; run < kRuns; ++run) {
        {
            Shell shell(false);
            if (!shell.startAndWaitReady()) {
                std::printf("shell did not start\n");
                return;
            }
            // Planted before the clock starts, so that writing the files is not timed.
            shell.plantPlaintext(kFiles);
            QElapsedTimer since;
            since.start();
            ::kill(pid_t(shell.pid()), SIGTERM);
            const qint64 ns = shell.waitEnded(since);
            if (ns < 0 || shell.exitCode() != 0) {
                std::printf("shell did not end cleanly after SIGTERM\n");
                return;
            }
            // Has to be asked while shell is in scope, as its destructor deletes the folders. One
            // run that leaves files behind keeps swept false for good.
            swept = swept && shell.plaintextGone();
            bySignal.push_back(ns);
        }
        {
            // The ready line is written just before Qt.quit(): timing from
            // reading it slightly favours this side.
            Shell shell(true);
            if (!shell.startAndWaitReady()) {
                std::printf("shell did not start\n");
                return;
            }
            QElapsedTimer since;
            since.start();
            const qint64 ns = shell.waitEnded(since);
            if (ns < 0 || shell.exitCode() != 0) {
                std::printf("shell did not end cleanly after quitting\n");
                return;
            }
            byQuit.push_back(ns);
        }
    }
    const double signalMs = medianMs(bySignal);
    const double quitMs = medianMs(byQuit);
    // With 62 ms against 50 ms this is 12 ms and the ratio 1.24, which passes if every run was
    // swept as well.
    const double added = signalMs - quitMs;
    std::printf("\nprocess guard, real shell (median of %d runs)\n", kRuns);
    std::printf("%-48s %9.1f ms  (plaintext %s)\n", "SIGTERM to process end, exit sweep included", signalMs,
                swept ? "swept" : "LEFT BEHIND");
    std::printf("%-48s %9.1f ms\n", "quit through the event loop to process end", quitMs);
    std::printf("%-48s %9.1f ms  ratio %5.2f  (target: adds <= 20 ms) %s\n", "SIGTERM adds", added,
                signalMs / quitMs, added <= 20.0 && swept ? "ok" : "OVER");

    constexpr int kIdleSeconds = 20;
    Shell idle(false);
    if (!idle.startAndWaitReady()) {
        std::printf("shell did not start\n");
        return;
    }
    // Let start-up work (first frame, QML compilation) finish first.
    QThread::sleep(1);
    const qint64 before = idle.cpuNs();
    QThread::sleep(kIdleSeconds);
    const qint64 after = idle.cpuNs();
    // Scales the sample to a minute: 30,000,000 ns in 20 s is 0.03 s, times 60 / 20 gives 0.09 s,
    // just within the target. The printed label spells out the 20 s, so it must change along with
    // kIdleSeconds.
    const double perMinute = double(after - before) / 1e9 * 60.0 / kIdleSeconds;
    std::printf("%-48s %9.4f s   (target <= 0.1 s per minute) %s\n", "idle shell, CPU per minute over 20 s",
                perMinute, perMinute <= 0.1 ? "ok" : "OVER");
}
