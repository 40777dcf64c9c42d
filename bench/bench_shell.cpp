// Prints the cost of the shell's hot paths against a floor measured in the
// same run, as ratios. Its targets are listed in docs/testing.md (Benchmarks).

#include "guardbench.h"
#include "guardstate.h"
#include "messagehandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Median over repetitions of the per-iteration time in nanoseconds.
double medianNs(int reps, int iterations, const std::function<void()> &before,
                const std::function<void(int)> &body)
{
    std::vector<double> samples;
    for (int r = 0; r < reps; ++r) {
        // Runs before the timer starts, so preparing a repetition is not part of its sample.
        before();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < iterations; ++i)
            body(i);
        // Divides by the iteration count, so runs of different lengths compare: 8 ms over 4000
        // iterations is 2000 ns.
        samples.push_back(double(t.nsecsElapsed()) / iterations);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void row(const char *what, double value, double floor, double target)
{
    // A value of 1200 ns over a floor of 1000 ns gives 1.20, which is ok against a target of 1.3.
    const double ratio = value / floor;
    std::printf("%-48s %9.0f ns  floor %9.0f ns  ratio %5.2f  (target <= %.1f) %s\n", what, value, floor,
                ratio, target, ratio <= target ? "ok" : "OVER");
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    // Must be set before the first messageHandler call, which settles the log path; otherwise the
    // benchmark would write to the user's own data folder.
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));

    // The handler also writes each line to standard error while logging.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Keeps the real standard error so it can be put back once the timing is over.
    const int savedErr = ::dup(2);
    ::dup2(devNull, 2);

    QMessageLogContext noContext(nullptr, 0, nullptr, "default");
    const QString text = QStringLiteral("[dovrik][dbus] share: 3 file(s) staged for the compose page");
    messageHandler(QtDebugMsg, noContext, text); // fixes the log path
    const QByteArray logPath = QFile::encodeName(debugLogPath());
    // Each repetition starts without a log file, so none inherits the length left by the one
    // before.
    const auto freshLog = [&] { ::unlink(logPath.constData()); };

    constexpr int kReps = 9;
    constexpr int kLines = 4000;

    guard::debugLogging.store(true);
    const double handlerOn = medianNs(kReps, kLines, freshLog,
                                      [&](int) { messageHandler(QtDebugMsg, noContext, text); });
    // Built once outside the timing, so the floor pays for the system calls alone while writing
    // the same text.
    const QByteArray line = messageLine(QtDebugMsg, noContext, text).toLocal8Bit() + '\n';
    const double posixFloor = medianNs(kReps, kLines, freshLog, [&](int) {
        struct stat st;
        ::stat(logPath.constData(), &st);
        // O_CREAT is needed because freshLog has just removed the file; the first iteration
        // creates it again.
        const int fd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::write(fd, line.constData(), size_t(line.size())) < 0) {
                // measured cost only; nothing to do
            }
            ::close(fd);
        }
    });

    // From here the handler runs with debug logging off, and the floor becomes the cost of
    // formatting the line.
    guard::debugLogging.store(false);
    // Fifty times as many iterations as with logging on, as each one is far shorter and needs a
    // longer run to time well.
    constexpr int kOff = 200000;
    const double handlerOff = medianNs(kReps, kOff, [] {},
                                       [&](int) { messageHandler(QtDebugMsg, noContext, text); });
    // Volatile, so the compiler must keep each addition and with it the size of every formatted
    // line.
    volatile int sink = 0;
    const double lineOnly = medianNs(kReps, kOff, [] {},
                                     [&](int) { sink = sink + messageLine(QtDebugMsg, noContext, text).size(); });

    ::dup2(savedErr, 2);
    std::printf("debug log message handler (median of %d runs)\n", kReps);
    row("line with logging on vs stat+open+write+close", handlerOn, posixFloor, 1.3);
    row("debug message with logging off vs its line", handlerOff, lineOnly, 1.2);
    // Pushes the rows out before the process guard benchmark starts.
    std::fflush(stdout);

    benchProcessGuard();
    return 0;
}
