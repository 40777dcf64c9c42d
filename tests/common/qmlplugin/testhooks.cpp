// Test-only hooks that fixture QML uses to act like the user-interface side
// of the shell, or to fail on purpose.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QStandardPaths>
#include <QtQml>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Blocks the calling thread the way a stuck main loop would: in the kernel,
// not spinning.
void blockFor(int ms)
{
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Straight to descriptor 2, past the shell's message handler, so a fixture
// can speak while the shell is torn down.
void say(const QByteArray &line)
{
    const QByteArray bytes = "fixture: " + line + '\n';
    if (::write(STDERR_FILENO, bytes.constData(), size_t(bytes.size())) < 0) {
        // nothing to be done in a fixture
    }
}

struct NullTarget
{
    char before[0x28];
    int field;
};

// Not instrumented: the sanitizers would report the write instead of letting
// it fault.
__attribute__((noinline, no_sanitize("address", "undefined"))) void writeNull()
{
    // Both volatile: the compiler may neither assume the pointer nor drop
    // the store.
    volatile NullTarget *volatile target = nullptr;
    target->field = 1;
}

// Not instrumented either: UBSan would stop the process before the CPU
// sees the division.
__attribute__((noinline, no_sanitize("undefined"))) int divideByZero()
{
    volatile int numerator = 1;
    volatile int denominator = 0;
    return numerator / denominator;
}

} // namespace

class TestHooks : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    ~TestHooks() override
    {
        // Destroyed with the QML engine, that is in the shell's teardown
        // after the event loop has returned.
        if (m_teardownBlockMs <= 0)
            return;
        if (!m_teardownFile.isEmpty())
            writeFile(m_teardownFile);
        say("blocking in teardown");
        blockFor(m_teardownBlockMs);
    }

    Q_INVOKABLE int dumpable() const { return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0); }

    Q_INVOKABLE QString env(const QString &name) const
    {
        return QString::fromLocal8Bit(qgetenv(name.toLocal8Bit().constData()));
    }

    Q_INVOKABLE QString appData() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }

    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }

    // Entries of a folder, hidden ones and "." and ".." left out.
    Q_INVOKABLE int entryCount(const QString &folder) const
    {
        return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    }

    Q_INVOKABLE void writeFile(const QString &path) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write("plaintext\n");
    }

    Q_INVOKABLE void say(const QString &line) const { ::say(line.toUtf8()); }

    // Sets "dovrikAgentPids" on the application object from the
    // comma-separated DOVRIK_TEST_AGENT_PIDS; elements that are not numbers
    // stay strings. No variable: no property.
    Q_INVOKABLE void publishAgentPids() const
    {
        if (!qEnvironmentVariableIsSet("DOVRIK_TEST_AGENT_PIDS"))
            return;
        QVariantList pids;
        const QString spec = QString::fromLocal8Bit(qgetenv("DOVRIK_TEST_AGENT_PIDS"));
        for (const QString &part : spec.split(QLatin1Char(','))) {
            if (part.isEmpty())
                continue;
            bool ok = false;
            const int pid = part.toInt(&ok);
            pids.append(ok ? QVariant(pid) : QVariant(part));
        }
        QCoreApplication::instance()->setProperty("dovrikAgentPids", pids);
    }

    Q_INVOKABLE void blockMainLoop(int ms) const { blockFor(ms); }

    Q_INVOKABLE void blockInAboutToQuit(int ms)
    {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [ms] {
            ::say("blocking in aboutToQuit");
            blockFor(ms);
        });
    }

    // Writes file (if given) and then blocks when this object is destroyed.
    Q_INVOKABLE void blockInTeardown(int ms, const QString &file = QString())
    {
        m_teardownBlockMs = ms;
        m_teardownFile = file;
    }

    Q_INVOKABLE void writeThroughNull() const { writeNull(); }

    // x86-64 traps (SIGFPE); AArch64 returns 0 and goes on.
    Q_INVOKABLE int divideByZero() const { return ::divideByZero(); }

    Q_INVOKABLE void raiseSignal(int sig) const { ::kill(::getpid(), sig); }

private:
    int m_teardownBlockMs = 0;
    QString m_teardownFile;
};

class DovrikTestPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)
public:
    void registerTypes(const char *uri) override
    {
        qmlRegisterSingletonType<TestHooks>(uri, 1, 0, "TestHooks",
                                            [](QQmlEngine *, QJSEngine *) -> QObject * { return new TestHooks; });
    }
};

#include "testhooks.moc"
