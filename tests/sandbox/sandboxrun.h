#pragma once

// Runs the installed shell inside Firejail the way the phone's launcher
// starts it (sailjail-launch), with its own staged root and home, on the
// test's private session bus.

#include "processwait.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class SandboxRun
{
public:
    // fixture: a file name in tests/fixtures/qml, installed as the entry
    // file. withProfile: whether the package's profile is installed.
    SandboxRun(const QString &fixture, bool withProfile);
    ~SandboxRun();

    SandboxRun(const SandboxRun &) = delete;
    SandboxRun &operator=(const SandboxRun &) = delete;

    // Empty when the package was installed, else why not.
    QString stagingError() const { return m_stagingError; }

    // The home as this test sees it, and as the user (and the client) do.
    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    static QString userHome();
    QString appData() const { return home() + QStringLiteral("/.local/share/dovrik/harbour-dovrik"); }
    QString cacheDir() const { return home() + QStringLiteral("/.cache/dovrik/harbour-dovrik"); }
    QProcessEnvironment &environment() { return m_env; }

    void writeFile(const QString &path, const QByteArray &bytes);
    QByteArray readFile(const QString &path) const;
    QByteArray debugLog() const { return readFile(appData() + QStringLiteral("/debug.log")); }

    bool start();
    // The shell's own process id, found below Firejail's; 0 when none.
    qint64 shellPid() const;
    bool waitFor(const std::function<bool()> &cond, int timeoutMs = 20000);
    bool waitForStderr(const QByteArray &text, int timeoutMs = 20000);
    bool waitForExit(int timeoutMs = 20000);
    bool running() const { return m_proc.state() != QProcess::NotRunning; }
    // Firejail's exit status: the one of the last process of the sandbox
    // to end (128 + the signal for a death by signal).
    int exitCode() const { return m_proc.exitCode(); }
    QByteArray stderrText() const { return m_stderr; }

    // Runs a program as an unconfined client of the same user: same home,
    // same bus, outside the sandbox.
    ProcessResult runUnconfined(const QString &program, const QStringList &args);

private:
    QStringList launchArgs() const;

    QTemporaryDir m_dir;
    QProcess m_proc;
    QProcessEnvironment m_env;
    QByteArray m_stderr;
    QString m_stagingError;
};
