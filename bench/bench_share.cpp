// One share of a 60 MiB content resource over the session bus, taken in by
// takeShare in a receiver process, against the same call to a receiver that
// only unwraps the configuration and drops it. Prints the wall-time ratio
// and the intake receiver's peak resident memory above its idle level, as a
// multiple of the content's size. Targets are in the README.
//
// Needs a session bus: scripts/bench runs it under dbus-run-session.
// The same binary is the receiver: bench_share --receiver intake|discard.

#include "dbusvalue.h"
#include "shareintake.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Comes to 62,914,560 bytes, which fits an int, the type that both this constant and the loop over
// the content use.
constexpr int kContentBytes = 60 * 1024 * 1024;
// Odd, so the median is one measured call: with 7 samples, the one at index 3 after sorting.
constexpr int kReps = 7;
const QString kSharePath = QStringLiteral("/share");
const QString kProbePath = QStringLiteral("/probe");

// A field of /proc/self/status in bytes, or -1.
qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon is part of the key, so a field whose name merely begins with the same letters does
    // not match.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// Receiving end of the measured call. The interface in Q_CLASSINFO is the one the slot is exported
// under, so it must equal the name Receiver::share calls.
class ShareReceiver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.sailfishos.share")

public:
    explicit ShareReceiver(bool intake) : m_intake(intake) {}

public slots:
    void share(const QVariantMap &shareActionConfiguration)
    {
        // Both branches run inside the slot, and the bus reply goes out only once it returns, so
        // the caller's wall time includes this work. The discard branch is the floor: the same
        // delivery and unwrapping, with the result dropped.
        if (m_intake)
            takeShare(shareActionConfiguration);
        else
            unwrapDBusValue(QVariant(shareActionConfiguration));
    }

private:
    bool m_intake;
};

// Lets the parent read the receiver's memory from inside that process, since /proc/self must be
// read there. It sits on its own object path, apart from the share object.
class Probe : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.dovrik.bench.Probe")

public slots:
    // Resets the peak to the present level and returns that level.
    qlonglong resetPeak()
    {
        // Writing 5 to clear_refs makes the kernel bring VmHWM back down to the current resident
        // size, so a later peak() covers only what happened since.
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        return statusBytes("VmRSS");
    }
    qlonglong peak() { return statusBytes("VmHWM"); }
};

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Like the shell with debug logging off.
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Body of the child process. The exported objects live on this stack frame and stay valid because
// exec() does not return while the receiver serves calls.
int runReceiver(bool intake)
{
    qInstallMessageHandler(quietHandler);
    QDBusConnection bus = QDBusConnection::sessionBus();
    ShareReceiver receiver(intake);
    Probe probe;
    if (!bus.registerObject(kSharePath, &receiver, QDBusConnection::ExportAllSlots)
        || !bus.registerObject(kProbePath, &probe, QDBusConnection::ExportAllSlots))
        return 1;
    // Printed only after both objects are registered, so the parent cannot call too early. The
    // unique bus name lets two receivers of the same binary share one bus without claiming a
    // well-known name.
    std::printf("ready %s\n", qPrintable(bus.baseService()));
    // Standard output is a pipe here and so fully buffered; without the flush the parent would
    // wait for the line until its timeout.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// The parent's handle on one child: start() must succeed before the calls, as it fills in the
// service name they are sent to.
struct Receiver
{
    // Declared before the process, so it is destroyed after it and the folder outlasts the child.
    QTemporaryDir home;
    QProcess process;
    QString service;

    bool start(const QString &mode)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A home of its own for each receiver keeps staged files out of the user's folders and
        // makes stagingFolder() predictable.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        process.setProcessEnvironment(env);
        // Errors from the child pass straight through, which leaves its standard output to carry
        // the ready line alone.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--receiver"), mode});
        QByteArray line;
        // The line may arrive in pieces, so reading goes on until the newline. Each wait is
        // limited to 10 s and also fails if the child exits first.
        while (!line.endsWith('\n')) {
            if (!process.waitForReadyRead(10000))
                return false;
            line += process.readAll();
        }
        if (!line.startsWith("ready "))
            return false;
        // Skips the six characters of "ready ", so "ready :1.7\n" gives ":1.7".
        service = QString::fromLatin1(line.mid(6).trimmed());
        return true;
    }

    void stop()
    {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Must follow XDG_CACHE_HOME as set in start() and the organization and application names set
    // in main(); the cleanup and the staging check both look here.
    QString stagingFolder() const
    {
        return home.path() + QStringLiteral("/cache/dovrik/harbour-dovrik/share");
    }

    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &args = {}) const
    {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
        m.setArguments(args);
        // Blocks until the reply, with 120 s allowed for the large message; a timeout comes back
        // as an error message, which the callers turn into -1.
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 120000);
    }

    qint64 probe(const QString &method) const
    {
        const QDBusMessage reply = call(kProbePath, QStringLiteral("org.dovrik.bench.Probe"), method);
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toLongLong() : -1;
    }

    // Wall time of one share call in nanoseconds, or -1 on an error reply.
    qint64 share(const QVariantMap &config) const
    {
        // Started before the message is built, so marshalling, transport, the receiver's slot and
        // the reply all count, alike for both receivers.
        QElapsedTimer t;
        t.start();
        const QDBusMessage reply = call(kSharePath, QStringLiteral("org.sailfishos.share"), QStringLiteral("share"),
                                        {config});
        const qint64 ns = t.nsecsElapsed();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            std::fprintf(stderr, "share call failed: %s\n", qPrintable(reply.errorMessage()));
            return -1;
        }
        return ns;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int runBenchmark()
{
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr, "bench_share needs a session bus (run it under dbus-run-session)\n");
        return 2;
    }
    Receiver intake;
    Receiver discard;
    if (!intake.start(QStringLiteral("intake")) || !discard.start(QStringLiteral("discard"))) {
        std::fprintf(stderr, "a receiver did not come up\n");
        return 1;
    }

    QByteArray content(kContentBytes, '\0');
    // Marks one byte in every 4096, 15,360 in all; the value wraps round after 256 steps.
    for (int i = 0; i < content.size(); i += 4096)
        content[i] = char(i / 4096);
    const QVariantMap config{
            {QStringLiteral("resources"),
             QVariantList{QVariantMap{{QStringLiteral("data"), content},
                                      {QStringLiteral("type"), QStringLiteral("application/octet-stream")},
                                      {QStringLiteral("name"), QStringLiteral("big.bin")}}}},
            {QStringLiteral("linkTitle"), QStringLiteral("bench")}};

    std::vector<double> intakeNs;
    std::vector<double> discardNs;
    qint64 intakePeak = 0;
    qint64 discardPeak = 0;
    bool ok = true;
    // The two receivers take turns within each round, so a slow drift in the machine's load
    // touches both medians. A failed round ends the loop.
    for (int r = 0; r < kReps && ok; ++r) {
        // Empties the staging folder outside the timed call, so content does not pile up on disk
        // (7 calls would leave 420 MiB) and the check below can expect exactly one folder.
        QDir(intake.stagingFolder()).removeRecursively();

        const qint64 intakeIdle = intake.probe(QStringLiteral("resetPeak"));
        const qint64 a = intake.share(config);
        // The order matters: reset, share, then read the peak. The largest rise of all rounds is
        // kept, not the median; an idle level of 20 MiB and a peak of 140 MiB give 120 MiB, a
        // ratio of 2.00.
        intakePeak = std::max(intakePeak, intake.probe(QStringLiteral("peak")) - intakeIdle);
        const qint64 discardIdle = discard.probe(QStringLiteral("resetPeak"));
        const qint64 b = discard.share(config);
        discardPeak = std::max(discardPeak, discard.probe(QStringLiteral("peak")) - discardIdle);
        ok = a > 0 && b > 0 && intakeIdle > 0 && discardIdle > 0;
        // A -1 from a failed call may be stored too, but then ok is false and the function returns
        // before any median is taken.
        intakeNs.push_back(double(a));
        discardNs.push_back(double(b));

        if (ok && r == 0) {
            // The intake must really have staged the content.
            const QStringList folders = QDir(intake.stagingFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            // With no folder, value(0) is an empty string; the folder count in the next test then
            // rejects the round.
            const QFileInfo staged(intake.stagingFolder() + QLatin1Char('/') + folders.value(0)
                                   + QStringLiteral("/big.bin"));
            if (folders.size() != 1 || staged.size() != kContentBytes) {
                std::fprintf(stderr, "the intake receiver staged nothing\n");
                ok = false;
            }
        }
    }
    // Cleanup and both stops come before the test of ok, so they also happen after a failed round.
    QDir(intake.stagingFolder()).removeRecursively();
    intake.stop();
    discard.stop();
    if (!ok)
        return 1;

    const double mib = 1024.0 * 1024.0;
    const double timeRatio = median(intakeNs) / median(discardNs);
    const double memoryRatio = double(intakePeak) / kContentBytes;
    std::printf("share of %d MiB content over the bus (median of %d calls)\n", kContentBytes / (1024 * 1024), kReps);
    std::printf("%-48s %9.1f ms  floor %9.1f ms  ratio %5.2f  (target <= 1.3) %s\n",
                "takeShare receiver vs unwrap-and-drop receiver", median(intakeNs) / 1e6, median(discardNs) / 1e6,
                timeRatio, timeRatio <= 1.3 ? "ok" : "OVER");
    std::printf("%-48s %9.1f MiB content %6.1f MiB  ratio %5.2f  (target <= 3.0) %s\n",
                "takeShare receiver peak RSS above idle", intakePeak / mib, kContentBytes / mib, memoryRatio,
                memoryRatio <= 3.0 ? "ok" : "OVER");
    std::printf("%-48s %9.1f MiB  ratio %5.2f  (for reference)\n", "unwrap-and-drop receiver peak RSS above idle",
                discardPeak / mib, double(discardPeak) / kContentBytes);
    // A ratio over its target is only printed as OVER; the exit status reports whether the
    // measurement itself worked.
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Set before the mode is chosen, so parent and receivers run under the same names, on which
    // the staging path depends.
    QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
    QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--receiver"))
        return runReceiver(args.value(2) == QLatin1String("intake"));
    return runBenchmark();
}

#include "bench_share.moc"
