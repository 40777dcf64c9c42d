#include "shellrun.h"

#include "fullpipe.h"
#include "processwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>

namespace {

// What the rig runs and loads: the build's own by default; the AArch64 leg
// points these at the cross build while this program runs natively.
QString fromBuild(const char *variable, const char *builtIn)
{
    const QByteArray value = qgetenv(variable);
    return QFile::decodeName(value.isEmpty() ? QByteArray(builtIn) : value);
}

} // namespace

ShellRun::ShellRun(const QString &fixture)
    : m_dir(QDir::tempPath() + QStringLiteral("/dovrik-run.XXXXXX"))
{
    // Asked to keep the test's folder, tests/isolate points TMPDIR into it
    // and decides at the end whether the whole folder goes: each run's
    // debug.log stays there to read.
    if (!qEnvironmentVariableIsEmpty("DOVRIK_KEEP_TEST_DIR"))
        m_dir.setAutoRemove(false);
    const QString share = prefix() + QStringLiteral("/share/harbour-dovrik");
    QDir().mkpath(prefix() + QStringLiteral("/bin"));
    QDir().mkpath(share + QStringLiteral("/qml"));
    QDir().mkpath(share + QStringLiteral("/translations"));
    QFile::copy(fromBuild("DOVRIK_SHELL_EXE", DOVRIK_SHELL_EXE), prefix() + QStringLiteral("/bin/harbour-dovrik"));
    QFile::copy(fromBuild("DOVRIK_FIXTURE_DIR", DOVRIK_FIXTURE_DIR) + QStringLiteral("/qml/") + fixture,
                share + QStringLiteral("/qml/harbour-dovrik.qml"));

    for (const char *d : {"home", "data", "cache", "config", "runtime"})
        QDir().mkpath(root() + QLatin1Char('/') + QLatin1String(d));
    QFile::setPermissions(root() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("HOME"), home());
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), root() + QStringLiteral("/data"));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), root() + QStringLiteral("/cache"));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/config"));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root() + QStringLiteral("/runtime"));
    // The platform the test itself runs on (an X server for a Qt without
    // software Qt Quick), else headless.
    if (!m_env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    }
    m_env.insert(QStringLiteral("QML2_IMPORT_PATH"), fromBuild("DOVRIK_TEST_QML_IMPORT", DOVRIK_TEST_QML_IMPORT));
    m_env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    m_env.remove(QStringLiteral("LC_ALL"));
    m_env.remove(QStringLiteral("LANGUAGE"));
    // Under the address sanitizer: no signal stack of its own on every
    // thread it starts. Which threads have one, and how large, is the
    // shell's to say; the sanitizer's is too small for a thread's trace.
    addSanitizerOptions(QStringLiteral("use_sigaltstack=0"));

    QObject::connect(&m_proc, &QProcess::readyReadStandardError,
                     [this] { m_stderr += m_proc.readAllStandardError(); });
    QObject::connect(&m_proc, &QProcess::readyReadStandardOutput,
                     [this] { m_stdout += m_proc.readAllStandardOutput(); });
}

ShellRun::~ShellRun()
{
    if (running()) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
}

void ShellRun::installTranslation(const QString &qmFile)
{
    QFile::copy(fromBuild("DOVRIK_FIXTURE_QM_DIR", DOVRIK_FIXTURE_QM_DIR) + QLatin1Char('/') + qmFile,
                prefix() + QStringLiteral("/share/harbour-dovrik/translations/") + qmFile);
}

void ShellRun::installConsole(const QString &relativePath)
{
    const QString target = prefix() + QStringLiteral("/share/harbour-dovrik/qml/") + relativePath;
    const QString folder = QFileInfo(target).absolutePath();
    QDir().mkpath(folder);
    QFile::remove(target);
    const QString console = fromBuild("DOVRIK_CONSOLE_QML", DOVRIK_CONSOLE_QML);
    QFile::copy(console, target);
    // The page's components go beside it, as in the package.
    const QFileInfo entry(console);
    for (const QFileInfo &qml : entry.dir().entryInfoList({QStringLiteral("*.qml")}, QDir::Files)) {
        if (qml.fileName() != entry.fileName())
            QFile::copy(qml.filePath(), folder + QLatin1Char('/') + qml.fileName());
    }
}

void ShellRun::installCatalogues()
{
    const QDir catalogues(fromBuild("DOVRIK_CATALOGUE_DIR", DOVRIK_CATALOGUE_DIR));
    for (const QString &qm : catalogues.entryList({QStringLiteral("*.qm")}, QDir::Files))
        QFile::copy(catalogues.filePath(qm), prefix() + QStringLiteral("/share/harbour-dovrik/translations/") + qm);
}

void ShellRun::setDebugLogging(bool on)
{
    writeFile(appData() + QStringLiteral("/signed.ini"),
              on ? QByteArray("[General]\ndebugLogging=true\n") : QByteArray("[General]\ndebugLogging=false\n"));
}

void ShellRun::leaveFatalSignalsToShell()
{
    const QString own = QStringLiteral(
            "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_handler=1");
    addSanitizerOptions(own);
}

void ShellRun::addSanitizerOptions(const QString &options)
{
    const QString before = m_env.value(QStringLiteral("ASAN_OPTIONS"));
    m_env.insert(QStringLiteral("ASAN_OPTIONS"), before.isEmpty() ? options : before + QLatin1Char(':') + options);
}

bool ShellRun::stallStderr()
{
    m_stalledStderr.reset(new FullPipe);
    if (!m_stalledStderr->ok())
        return false;
    // QProcess opens the path here, in this process: a description of the
    // same pipe, blocking, which the shell gets as descriptor 2.
    m_proc.setStandardErrorFile(QStringLiteral("/proc/self/fd/%1").arg(m_stalledStderr->writeFd()),
                                QIODevice::Append);
    return true;
}

QByteArray ShellRun::stalledStderr()
{
    return m_stalledStderr && !running() ? m_stalledStderr->takeWritten() : QByteArray();
}

void ShellRun::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QByteArray ShellRun::readFile(const QString &path) const
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ShellRun::Machine ShellRun::shellMachine() const
{
    QFile exe(prefix() + QStringLiteral("/bin/harbour-dovrik"));
    if (!exe.open(QIODevice::ReadOnly))
        return Machine::Other;
    // ELF e_machine, little-endian, at offset 18.
    const QByteArray head = exe.read(20);
    if (head.size() != 20 || !head.startsWith("\x7f" "ELF") || head.at(19) != 0)
        return Machine::Other;
    switch (uchar(head.at(18))) {
    case 3: return Machine::X86;
    case 62: return Machine::X86_64;
    case 40: return Machine::Arm;
    case 183: return Machine::AArch64;
    }
    return Machine::Other;
}

bool ShellRun::start(const QStringList &args)
{
    const QString executable = prefix() + QStringLiteral("/bin/harbour-dovrik");
    const QString launcher = boosterLauncher();
    QProcessEnvironment env = m_env;
    env.remove(QStringLiteral("DOVRIK_BOOSTER_LAUNCHER"));
    // The launcher's loadable copy of the shell goes with the run's folder,
    // also when the shell dies before the launcher can remove it.
    if (!launcher.isEmpty())
        env.insert(QStringLiteral("TMPDIR"), root());
    m_proc.setProcessEnvironment(env);
    m_proc.setWorkingDirectory(root());
    if (launcher.isEmpty())
        m_proc.start(executable, args);
    else
        m_proc.start(launcher, QStringList{executable} + args);
    return m_proc.waitForStarted(10000);
}

QString ShellRun::boosterLauncher()
{
    return QFile::decodeName(qgetenv("DOVRIK_BOOSTER_LAUNCHER"));
}

bool ShellRun::lookalikePlatform()
{
#ifdef DOVRIK_PLATFORM_LOOKALIKE
    return true;
#else
    return qgetenv("DOVRIK_SHELL_PLATFORM") == "lookalike";
#endif
}

qint64 ShellRun::pid() const
{
    return m_proc.processId();
}

void ShellRun::sendSignal(int sig)
{
    const qint64 p = pid();
    if (p > 0)
        ::kill(static_cast<pid_t>(p), sig);
}

bool ShellRun::waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    return waitWatching(m_proc, cond, timeoutMs);
}

bool ShellRun::waitForStderr(const QByteArray &text, int timeoutMs)
{
    return waitFor([&] { return m_stderr.contains(text); }, timeoutMs);
}

bool ShellRun::waitForExit(int timeoutMs)
{
    return waitFor([this] { return !running(); }, timeoutMs);
}

bool ShellRun::waitForExitReadingStderr(int timeoutMs)
{
    return waitFor(
            [this] {
                if (m_stalledStderr)
                    m_stalledStderr->drain();
                return !running();
            },
            timeoutMs);
}
