#pragma once

// End-to-end rig: runs the real shell executable from a temporary prefix
// laid out like the installed package, with its own home and XDG folders,
// on the test's private session bus.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class FullPipe;

class ShellRun
{
public:
    // fixture: a file name in tests/fixtures/qml, installed as the entry file.
    explicit ShellRun(const QString &fixture = QStringLiteral("running.qml"));
    ~ShellRun();

    ShellRun(const ShellRun &) = delete;
    ShellRun &operator=(const ShellRun &) = delete;

    QString root() const { return m_dir.path(); }
    QString prefix() const { return root() + QStringLiteral("/prefix"); }
    QString home() const { return root() + QStringLiteral("/home"); }
    QString appData() const { return root() + QStringLiteral("/data/dovrik/harbour-dovrik"); }
    QString cacheDir() const { return root() + QStringLiteral("/cache/dovrik/harbour-dovrik"); }
    QString configDir() const { return root() + QStringLiteral("/config/dovrik/harbour-dovrik"); }
    QProcessEnvironment &environment() { return m_env; }

    // Installs a compiled fixture catalogue (tests/fixtures/translations).
    void installTranslation(const QString &qmFile);
    // Installs the project's own console page at a path below the qml
    // folder, by default in place of the fixture as the entry file, and its
    // components beside it.
    void installConsole(const QString &relativePath = QStringLiteral("harbour-dovrik.qml"));
    // Installs the project's compiled catalogues.
    void installCatalogues();
    // Writes signed.ini with debugLogging before the start.
    void setDebugLogging(bool on);
    // Under the sanitizers: keeps their own fatal-signal handling out of the
    // way, so the shell's crash handler is what runs.
    void leaveFatalSignalsToShell();
    // Appends options to the sanitizer's environment variable.
    void addSanitizerOptions(const QString &options);
    // Before start(): standard error is a pipe that is full and that
    // nobody reads while the shell runs. stalledStderr(), once the shell is
    // gone, returns what it still got into it.
    bool stallStderr();
    QByteArray stalledStderr();
    // With stallStderr(): reads that pipe from now on, until the shell is
    // gone or timeoutMs have passed. Under qemu-user the emulator itself
    // reports a guest's death by a signal on standard error, with a write
    // that waits.
    bool waitForExitReadingStderr(int timeoutMs = 15000);
    void writeFile(const QString &path, const QByteArray &bytes);
    QByteArray readFile(const QString &path) const;
    QByteArray debugLog() const { return readFile(appData() + QStringLiteral("/debug.log")); }

    // The ELF machine of the executable the rig runs (a cross build runs
    // emulated): some faults do not exist on every architecture.
    enum class Machine { Other, X86, X86_64, Arm, AArch64 };
    Machine shellMachine() const;

    // Starts the shell; with DOVRIK_BOOSTER_LAUNCHER set (the "booster"
    // test runs), through that launcher, as the phone's booster does: the
    // process is then the launcher, with the shell loaded into it.
    bool start(const QStringList &args = {});
    static QString boosterLauncher();
    // Whether the shell the rig runs is linked against the look-alike of
    // the platform library (whose test hooks it then honours): in a tree
    // configured against it, or where the tests name that shell
    // (DOVRIK_SHELL_PLATFORM=lookalike, tests/booster).
    static bool lookalikePlatform();
    qint64 pid() const;
    void sendSignal(int sig);

    // Waits, bounded, until cond() holds; re-checks on every output of the
    // shell and at least every 50 ms. Returns cond() at the end.
    bool waitFor(const std::function<bool()> &cond, int timeoutMs = 15000);
    bool waitForStderr(const QByteArray &text, int timeoutMs = 15000);
    bool waitForExit(int timeoutMs = 15000);

    bool running() const { return m_proc.state() != QProcess::NotRunning; }
    bool crashed() const { return m_proc.exitStatus() == QProcess::CrashExit; }
    // Exit status, or the signal number after a crash.
    int exitCode() const { return m_proc.exitCode(); }
    QByteArray stderrText() const { return m_stderr; }
    QByteArray stdoutText() const { return m_stdout; }

private:
    QTemporaryDir m_dir;
    QProcess m_proc;
    QProcessEnvironment m_env;
    QByteArray m_stderr;
    QByteArray m_stdout;
    std::unique_ptr<FullPipe> m_stalledStderr;
};
