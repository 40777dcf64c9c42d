/*
 * Installs the package into a temporary root, puts a fixture in place of its entry file and runs
 * the shell from there through the sandbox launcher. The constructor does all the staging and
 * keeps the first failure as text in m_stagingError; start() does not look at it, so a caller has
 * to. Standard error gathers in m_stderr as the process writes it, and the wait methods test
 * conditions against that or the process state. The shell is a descendant of the process started
 * here, so its pid has to be searched for in /proc.
 */
#include "sandboxrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <pwd.h>
#include <unistd.h>

namespace {

// Runs a staging command to its end, bounded; what it said when it failed.
QString stagingFailure(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    // Bounded to one minute. An empty result means success, which the constructor tests before
    // each further step.
    const ProcessResult r = runToEnd(program, args, env, 60000);
    if (r.exitCode == 0)
        return QString();
    return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(r.err + r.out);
}

struct ProcInfo
{
    // Zero is also what a lookup of an unknown pid gives, and it ends the climb in shellPid().
    qint64 parent = 0;
    QByteArray name;
};

// Every process of the machine: its parent and its name.
QHash<qint64, ProcInfo> processTable()
{
    QHash<qint64, ProcInfo> table;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // /proc holds more than processes; names that are not numbers are passed over.
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process may end between the listing and this open.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // For "42 (a) b) S 7" the last parenthesis closes the name: the name is "a) b", the rest
        // is "S" and "7", and the parent is 7.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() < 2)
            continue;
        table.insert(pid, ProcInfo{rest.at(1).toLongLong(), line.mid(open + 1, close - open - 1)});
    }
    return table;
}

} // namespace

SandboxRun::SandboxRun(const QString &fixture, bool withProfile)
    : m_dir(QDir::tempPath() + QStringLiteral("/dovrik-sandbox.XXXXXX"))
{
    const QString root = m_dir.path() + QStringLiteral("/root");
    QDir().mkpath(home());

    // The package as the phone installs it, under /usr and, for the
    // profile, /etc.
    QProcessEnvironment installEnv = QProcessEnvironment::systemEnvironment();
    // CMake puts DESTDIR before the prefix: files land in root/usr, while the prefix stays /usr as
    // on the phone.
    installEnv.insert(QStringLiteral("DESTDIR"), root);
    QStringList install{QStringLiteral("--install"), QStringLiteral(DOVRIK_BUILD_DIR), QStringLiteral("--prefix"),
                        QStringLiteral("/usr")};
    m_stagingError = stagingFailure(QStringLiteral(DOVRIK_CMAKE), install, installEnv);
    if (m_stagingError.isEmpty() && withProfile)
        m_stagingError = stagingFailure(QStringLiteral(DOVRIK_CMAKE),
                                  install + QStringList{QStringLiteral("--component"), QStringLiteral("takeover")},
                                  installEnv);
    const QString qml = root + QStringLiteral("/usr/share/harbour-dovrik/qml/harbour-dovrik.qml");
    // QFile::copy does not overwrite, so the installed entry file has to go first.
    QFile::remove(qml);
    if (m_stagingError.isEmpty() && !QFile::copy(QStringLiteral(DOVRIK_FIXTURE_DIR "/qml/") + fixture, qml))
        m_stagingError = QStringLiteral("cannot install the fixture ") + fixture;
    // The platform's rule files beside the package's profile.
    const QString rules = root + QStringLiteral("/etc/sailjail/permissions");
    QDir().mkpath(rules);
    const QDir permissions(QStringLiteral(DOVRIK_SAILJAIL_PERMISSIONS));
    for (const QString &file : permissions.entryList({QStringLiteral("*.permission")}, QDir::Files))
        QFile::copy(permissions.filePath(file), rules + QLatin1Char('/') + file);

    m_env = QProcessEnvironment::systemEnvironment();
    if (!m_env.contains(QStringLiteral("QT_QPA_PLATFORM"))) {
        m_env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    }
    m_env.insert(QStringLiteral("QML2_IMPORT_PATH"), QStringLiteral(DOVRIK_TEST_QML_IMPORT));
    m_env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    // LC_ALL and LANGUAGE would take precedence over the LANG set above.
    m_env.remove(QStringLiteral("LC_ALL"));
    m_env.remove(QStringLiteral("LANGUAGE"));

    QObject::connect(&m_proc, &QProcess::readyReadStandardError,
                     [this] { m_stderr += m_proc.readAllStandardError(); });
}

SandboxRun::~SandboxRun()
{
    // The launcher has become Firejail, whose sandbox goes with it.
    if (running()) {
        // Done in the destructor's body, so the process has ended, or had five seconds to, before
        // m_dir is destroyed.
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
}

// Asks the user database rather than HOME, which a test run may point elsewhere. Empty if the user
// has no entry there.
QString SandboxRun::userHome()
{
    const struct passwd *pw = getpwuid(getuid());
    return pw ? QFile::decodeName(pw->pw_dir) : QString();
}

QStringList SandboxRun::launchArgs() const
{
    return {QStringLiteral("--root"), m_dir.path() + QStringLiteral("/root"), QStringLiteral("--home"), home()};
}

void SandboxRun::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

QByteArray SandboxRun::readFile(const QString &path) const
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool SandboxRun::start()
{
    m_proc.setProcessEnvironment(m_env);
    m_proc.setWorkingDirectory(m_dir.path());
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.setStandardOutputFile(QProcess::nullDevice());
    m_proc.start(QStringLiteral(DOVRIK_SAILJAIL_LAUNCH), launchArgs() + QStringList{QStringLiteral("--print")});
    // True means that the launcher runs, not yet the shell: shellPid() may still give 0 for a
    // while.
    return m_proc.waitForStarted(10000);
}

// Takes a fresh process table on each call and returns 0 until the shell is found, so it can be
// polled from waitFor().
qint64 SandboxRun::shellPid() const
{
    const qint64 top = m_proc.processId();
    if (top <= 0)
        return 0;
    const QHash<qint64, ProcInfo> table = processTable();
    // The first process named after the shell below the launcher; the
    // agents it starts carry its name too, but have it as their parent.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        // With launcher 100, its child 101, shell 102 below that and agent 103 below the shell,
        // 103 is skipped for its parent's name, and 102 climbs over 101 to 100 and is returned.
        if (it.value().name != "harbour-dovrik" || table.value(it.value().parent).name == "harbour-dovrik")
            continue;
        // Keeps out shells of other runs, whose parents lead to pid 1 or to a gap in the table
        // instead of to this launcher.
        for (qint64 p = it.value().parent; p > 1; p = table.value(p).parent) {
            if (p == top)
                return it.key();
        }
    }
    return 0;
}

bool SandboxRun::waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    return waitWatching(m_proc, cond, timeoutMs);
}

bool SandboxRun::waitForStderr(const QByteArray &text, int timeoutMs)
{
    // Searches all that has come since the start, so text written before this call counts too.
    return waitFor([&] { return m_stderr.contains(text); }, timeoutMs);
}

bool SandboxRun::waitForExit(int timeoutMs)
{
    return waitFor([this] { return !running(); }, timeoutMs);
}

// Uses a process of its own and leaves m_proc alone, so it can run beside the shell, with the same
// root, home and environment. The "--" keeps the program's arguments from being read as the
// launcher's options.
ProcessResult SandboxRun::runUnconfined(const QString &program, const QStringList &args)
{
    return runToEnd(QStringLiteral(DOVRIK_SAILJAIL_LAUNCH),
                    launchArgs() + QStringList{QStringLiteral("--unconfined"), QStringLiteral("--"), program} + args,
                    m_env);
}
