// Termination signals at random moments of the real shell's life, from the
// first milliseconds to steady state, some followed by a second signal:
// every run must end in time with 0 or 143 and leave no plaintext behind.

#include "figures.h"
#include "shellrun.h"

#include <QDir>
#include <QFile>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <random>
#include <vector>

namespace {

// Files (not folders) left in the swept places.
QStringList plaintextLeft(const ShellRun &shell)
{
    QStringList left;
    const QStringList plain = {shell.appData() + QStringLiteral("/decrypted"),
                               shell.appData() + QStringLiteral("/smime-decrypted"),
                               shell.home() + QStringLiteral("/Downloads/dovrik")};
    for (const QString &folder : plain)
        for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot))
            left << folder + QLatin1Char('/') + name;
    QDirIterator work(shell.appData() + QStringLiteral("/smime"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (work.hasNext())
        left << work.next();
    return left;
}

// True once the shell's own code runs: it holds the termination signals
// pending (blocked) until their handler is in place, then catches them.
// Before that the dynamic loader is still at work and nothing can be
// handled.
bool terminationSignalsOwned(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    constexpr quint64 kMask = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:") || line.startsWith("SigCgt:")) {
            if ((line.mid(7).trimmed().toULongLong(nullptr, 16) & kMask) == kMask)
                return true;
        }
    }
    return false;
}

// The experiment itself needs a moment at random, not a wait for an event.
void pause(int ms)
{
    QThread::msleep(static_cast<unsigned long>(ms));
}

} // namespace

class RelSignalStorm : public QObject
{
    Q_OBJECT

private slots:
    void storm()
    {
        const int runs = qEnvironmentVariableIntValue("DOVRIK_STORM_RUNS") > 0
                ? qEnvironmentVariableIntValue("DOVRIK_STORM_RUNS") : 50;
        const quint32 seed = std::random_device()();
        std::mt19937 engine(seed);
        // A number in [0, bound).
        const auto bounded = [&engine](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(engine); };
        qInfo("seed %u", seed);
        const int signals_[] = {SIGTERM, SIGINT, SIGHUP};

        int clean = 0, forced = 0, second = 0, sweptAtNextStart = 0;
        std::vector<qint64> endTimes;
        for (int run = 0; run < runs; ++run) {
            ShellRun shell(QStringLiteral("storm.qml"));
            const bool blockQuit = bounded(5) == 0;
            if (blockQuit)
                shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("10000"));
            const int delay = bounded(1200);
            const bool twice = bounded(4) == 0;
            const int sig = signals_[bounded(3)];
            QVERIFY(shell.start());
            QVERIFY(shell.waitFor([&shell] { return terminationSignalsOwned(shell.pid()); }, 10000));
            pause(delay);
            QElapsedTimer sinceSignal;
            shell.sendSignal(sig);
            sinceSignal.start();
            if (twice) {
                pause(bounded(400));
                shell.sendSignal(signals_[bounded(3)]);
                ++second;
            }
            const QString what = QStringLiteral("run %1: signal %2 after %3 ms%4%5")
                    .arg(run).arg(sig).arg(delay)
                    .arg(twice ? QStringLiteral(", twice") : QString())
                    .arg(blockQuit ? QStringLiteral(", shutdown hangs") : QString());
            QVERIFY2(shell.waitForExit(3500 - int(sinceSignal.elapsed()) + 300), qPrintable(what));
            const qint64 took = sinceSignal.elapsed();
            endTimes.push_back(took);
            QVERIFY2(took <= 3500, qPrintable(what + QStringLiteral(": ended after %1 ms").arg(took)));
            QVERIFY2(!shell.crashed(), qPrintable(what + QStringLiteral(": died by signal %1").arg(shell.exitCode())));
            QVERIFY2(shell.exitCode() == 0 || shell.exitCode() == 143,
                     qPrintable(what + QStringLiteral(": status %1").arg(shell.exitCode())));
            (shell.exitCode() == 0 ? clean : forced) += 1;

            QStringList left = plaintextLeft(shell);
            if (!left.isEmpty()) {
                // Only a forced exit may leave plaintext, and the next start
                // must remove it before the user interface loads.
                QVERIFY2(shell.exitCode() == 143, qPrintable(what + QStringLiteral(": left ") + left.join(' ')));
                shell.environment().insert(QStringLiteral("DOVRIK_TEST_QUIT_BLOCK_MS"), QStringLiteral("0"));
                QVERIFY(shell.start());
                QVERIFY(shell.waitForStderr("fixture: running"));
                shell.sendSignal(SIGTERM);
                QVERIFY(shell.waitForExit(5000));
                QVERIFY2(plaintextLeft(shell).isEmpty(), qPrintable(what + QStringLiteral(": not swept at next start")));
                ++sweptAtNextStart;
            }
        }
        std::sort(endTimes.begin(), endTimes.end());
        reportFigure(QStringLiteral("signal storm: runs (second signal in)"), QStringLiteral("%1 (%2)").arg(runs).arg(second));
        reportFigure(QStringLiteral("signal storm: ended 0 / ended 143 / other"),
                     QStringLiteral("%1 / %2 / 0").arg(clean).arg(forced));
        reportFigure(QStringLiteral("signal storm: signal to end, median / max ms"),
                     QStringLiteral("%1 / %2").arg(endTimes[endTimes.size() / 2]).arg(endTimes.back()));
        reportFigure(QStringLiteral("signal storm: runs with plaintext left at exit, swept at next start"),
                     QString::number(sweptAtNextStart));
    }
};

QTEST_GUILESS_MAIN(RelSignalStorm)
#include "rel_signalstorm.moc"
