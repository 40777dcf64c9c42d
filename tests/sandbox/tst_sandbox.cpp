// The installed shell inside the platform's sandbox, started as the phone's
// launcher starts it, with the package's profile or without it
// (DOVRIK_SANDBOX_PROFILE=with|without), called by unconfined clients of
// the same user on the test's private bus.

#include "sandboxrun.h"
#include "guardlog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// The tests look up the owner of this name and send their gdbus calls to it. The log texts below
// spell it out again, so a change here has to reach them too.
const QString kService = QStringLiteral("com.jolla.email.ui");
// The bytes E2 80 94 are a dash in UTF-8; stderr is searched as raw bytes, so the text has to
// match to the byte. Up to the name it reads the same as the refusal below: only what follows
// tells a name held by someone else from one the bus policy refused.
const QByteArray kHeldByOther = "[W] [dovrik][dbus] com.jolla.email.ui already owned \xE2\x80\x94 "
                                "notifications stay with the other client\n";
const QByteArray kRefusedByPolicy = "[W] [dovrik][dbus] com.jolla.email.ui refused by the bus policy, no other "
                                    "client owns it \xE2\x80\x94 installing the takeover package "
                                    "(harbour-dovrik-takeover) lets this client take it over\n";

// Why this machine cannot run the sandbox, or an empty text.
QString missingPiece()
{
    // Only the value 1 opts in, and anything else skips the run before root or a tool is asked
    // for. The first piece found missing is the one reported.
    if (qgetenv("DOVRIK_SANDBOX_CHECK") != "1")
        return QStringLiteral("sandbox tests run from scripts/sandbox-check (DOVRIK_SANDBOX_CHECK=1)");
    if (geteuid() != 0)
        return QStringLiteral("needs root: a private mount namespace with overlay mounts stands in for the phone's "
                              "/usr, /etc and home");
    // gdbus plays the unconfined client in the request tests. The loop stops at the first tool not
    // found, so a machine lacking two of them hears of the earlier one only.
    for (const char *tool : {"firejail", "xdg-dbus-proxy", "unshare", "gdbus"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    // The kernel lists a file system as "nodev", a tab and its name. The tab and the newline
    // around the search text keep a longer name from matching. A module that is not loaded yet is
    // not listed, so it counts as absent.
    QFile filesystems(QStringLiteral("/proc/filesystems"));
    if (!filesystems.open(QIODevice::ReadOnly) || !filesystems.readAll().contains("\toverlay\n"))
        return QStringLiteral("the kernel has no overlay file system");
    return QString();
}

// Names in the folder, hidden ones and subfolders included, joined by blanks. A folder that does
// not exist gives the same empty text as an empty one, so a test that expects emptiness must first
// show that something was there.
QString fileList(const QString &folder)
{
    QStringList found;
    QDir dir(folder);
    for (const QFileInfo &fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        found << fi.fileName();
    return found.join(QLatin1Char(' '));
}

} // namespace

// Most tests share the one shell that initTestCase starts, and Qt Test runs the slots in the order
// they are declared. Tests that need that shell alive must therefore stand before
// sigtermEndsWithSweep, which ends it; the crash and stall tests after it start shells of their
// own. The whole run covers one setting of the profile, and expectations that depend on it branch
// on m_withProfile.
class TestSandbox : public QObject
{
    Q_OBJECT

    bool m_withProfile = false;
    // Stands in for the service manager on the private bus. It has to be up before the shell
    // starts, since the fixture asks for a unit restart on its own.
    QProcess m_systemd;
    // Grows only while Qt handles events, because a signal handler fills it. Holds "ready" first,
    // then a line for the restart call, its fields separated by tabs.
    QByteArray m_systemdOut;
    // The shared shell; null until initTestCase has made it, and again after cleanupTestCase.
    std::unique_ptr<SandboxRun> m_shell;

    // The test's own connection, outside the sandbox, used to ask the bus daemon directly who owns
    // a name instead of relying on the shell's log.
    QDBusConnection bus() const { return QDBusConnection::sessionBus(); }

    // A shell of the given fixture with debug logging on, the files the
    // test shares in its home, and the user interface's own share naming
    // a file the sandbox does not show.
    std::unique_ptr<SandboxRun> makeShell(const QString &fixture)
    {
        // This only stages the shell. The caller checks stagingError(), may still add to
        // environment(), and then calls start(); variables have to be set before that call to
        // reach the shell.
        auto shell = std::make_unique<SandboxRun>(fixture, m_withProfile);
        // "1", not the "true" that the shell writes, so a rewrite shows.
        shell->writeFile(shell->appData() + QStringLiteral("/signed.ini"), "[General]\ndebugLogging=1\n");
        // The share test names this file by its path under userHome() and expects that same path
        // back, in contrast to the file in ~/Music below.
        shell->writeFile(shell->home() + QStringLiteral("/Pictures/photo.jpg"), "\xff\xd8 a picture");
        // No permission of the package opens ~/Music.
        shell->writeFile(shell->home() + QStringLiteral("/Music/song.ogg"), "OggS");
        // The file was written through home(), the test's view, but the variable carries the path
        // under userHome(), because the shell knows its home by that one.
        shell->environment().insert(QStringLiteral("DOVRIK_TEST_SHARE_PATH"),
                                    SandboxRun::userHome() + QStringLiteral("/Music/song.ogg"));
        return shell;
    }

    // The one line of the fixture that starts with prefix, without it.
    QByteArray fixtureLine(const QByteArray &prefix) const
    {
        // Takes the first match, so a line printed twice gives its earlier text. Example: with the
        // 18 characters of "fixture: dumpable " found at 100 and the newline at 119, the length is
        // 119 - 100 - 18 = 1, which leaves "0". Blanks at the end are kept.
        const QByteArray err = m_shell->stderrText();
        const int at = err.indexOf(prefix);
        // An empty result can mean that the line is absent or that nothing follows the prefix;
        // callers that wait for a line rely on it having some text.
        if (at < 0)
            return QByteArray();
        const int end = err.indexOf('\n', at);
        QByteArray line = err.mid(at + prefix.size(), end < 0 ? -1 : end - at - prefix.size());
        // Qt adds where a QML message came from.
        const int origin = line.indexOf("  (file:");
        return origin < 0 ? line : line.left(origin);
    }

private slots:
    void initTestCase()
    {
        // A skip here skips every test of the class, so a machine without the tools reports a
        // reason and no failures.
        const QString missing = missingPiece();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        // An unset variable fails instead of falling back to one of the two, so a run cannot
        // quietly test the wrong setting.
        const QByteArray profile = qgetenv("DOVRIK_SANDBOX_PROFILE");
        QVERIFY2(profile == "with" || profile == "without", "DOVRIK_SANDBOX_PROFILE must be with or without");
        m_withProfile = profile == "with";
        QVERIFY(bus().isConnected());

        // Connected before the start, so that the first output, which holds the ready line, is not
        // missed.
        QObject::connect(&m_systemd, &QProcess::readyReadStandardOutput,
                         [this] { m_systemdOut += m_systemd.readAllStandardOutput(); });
        m_systemd.start(QStringLiteral(DOVRIK_FAKE_SYSTEMD), QStringList{QStringLiteral("job")});
        QVERIFY(m_systemd.waitForStarted(10000));
        // A started process is not yet one that answers on the bus; the ready line is the sign to
        // go on. The macro keeps handling events while it waits, which is what lets the handler
        // above fill the buffer.
        QTRY_VERIFY_WITH_TIMEOUT(m_systemdOut.contains("ready\n"), 10000);

        m_shell = makeShell(QStringLiteral("sandboxed.qml"));
        QVERIFY2(m_shell->stagingError().isEmpty(), qPrintable(m_shell->stagingError()));
        QVERIFY(m_shell->start());
        // The restart is the fixture's last step.
        QVERIFY2(m_shell->waitFor([&] { return !fixtureLine("fixture: restart ").isEmpty() || !m_shell->running(); }),
                 m_shell->stderrText().constData());
        // The wait above also succeeds for a shell that has ended, so this check tells the two
        // outcomes apart.
        QVERIFY2(m_shell->running(), m_shell->stderrText().constData());
        qInfo("%s", m_shell->stderrText().left(m_shell->stderrText().indexOf('\n')).constData());
    }

    void cleanupTestCase()
    {
        // Setup may have stopped before either was started: reset() accepts a null pointer, and
        // the state check passes over a process that never ran. The shell goes first, while its
        // service manager is still there.
        m_shell.reset();
        if (m_systemd.state() != QProcess::NotRunning) {
            m_systemd.kill();
            m_systemd.waitForFinished(5000);
        }
    }

    // Looks at the claim from three sides: the shell's log, the state the fixture printed, and the
    // bus daemon's own answer.
    void claimFollowsProfile()
    {
        const QByteArray err = m_shell->stderrText();
        if (m_withProfile) {
            // The profile lets the claim through, so the log has the success line and neither of
            // the two failure texts.
            QVERIFY2(err.contains("[D] [dovrik][dbus] owning com.jolla.email.ui\n"), err.constData());
            QVERIFY2(!err.contains(kHeldByOther), err.constData());
            QVERIFY2(!err.contains(kRefusedByPolicy), err.constData());
            QCOMPARE(fixtureLine("fixture: at start "), QByteArray("enabled=true active=true exported=true,true"));
            // Switching on while held claims again and stops at the export.
            QCOMPARE(fixtureLine("fixture: switched on "),
                     QByteArray("enabled=true active=true exported=true,true"));
            // The daemon confirms what the log says; a shell that merely logged success would fail
            // here.
            QVERIFY(bus().interface()->isServiceRegistered(kService));
        } else {
            // The bus's policy refused it, nobody holds it: once at start and
            // once more when the switch is set on.
            QVERIFY2(err.count(kRefusedByPolicy) == 2, err.constData());
            QVERIFY2(!err.contains("already owned"), err.constData());
            QVERIFY2(!err.contains("owning com.jolla.email.ui"), err.constData());
            // A refused claim leaves the switch on: enabled stays true while active and both
            // exports are false. Setting the switch on again gives the same state, which is the
            // second of the two refusals counted above.
            QCOMPARE(fixtureLine("fixture: at start "),
                     QByteArray("enabled=true active=false exported=false,false"));
            QCOMPARE(fixtureLine("fixture: switched on "),
                     QByteArray("enabled=true active=false exported=false,false"));
            QVERIFY(!bus().interface()->isServiceRegistered(kService));
        }
    }

    // Each row is one gdbus call and the line the fixture prints for it. Arguments are in gdbus's
    // text form, so a string carries its own quotes: 'Lunch' inside the C++ literal. In the
    // compose row the two empty strings between the address and the body show up as three bars in
    // a row.
    void requestsFromUnconfinedClient_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("delivered");
        const QString ui = QStringLiteral("/com/jolla/email/ui");
        QTest::newRow("openMessage") << ui << "com.jolla.email.ui.openMessage" << QStringList{"42"}
                                     << QByteArray("fixture: openMessage 42");
        QTest::newRow("compose") << ui << "com.jolla.email.ui.compose"
                                 << QStringList{"'Lunch'", "'anna@example.org'", "''", "''", "'At noon'"}
                                 << QByteArray("fixture: compose Lunch|anna@example.org|||At noon");
        // A mailto address ends in the same compose line as a direct call: the subject
        // Hello%20there is decoded to "Hello there" and comes first, and the remaining fields stay
        // empty.
        QTest::newRow("mailto") << ui << "com.jolla.email.ui.mailto"
                                << QStringList{"['mailto:bob@example.org?subject=Hello%20there']"}
                                << QByteArray("fixture: compose Hello there|bob@example.org|||");
        // A client outside the sandbox names the file by the user's path, not by the test's
        // staging path.
        const QString photo = SandboxRun::userHome() + QStringLiteral("/Pictures/photo.jpg");
        // Two resources, a path and inline content. The @ay marks the numbers as bytes; without it
        // gdbus would send an array of 32-bit integers. The expected text stops after the comma,
        // because the path of the staged content is chosen by the shell and is checked separately.
        QTest::newRow("share") << "/share" << "org.sailfishos.share.share"
                               << QStringList{"{'resources': <[<'" + photo + "'>, <{'name': <'anna.vcf'>, "
                                              "'type': <'text/vcard'>, 'data': <@ay [66, 69, 71, 73, 78]>}>]>, "
                                              "'linkTitle': <'From the gallery'>}"}
                               << ("fixture: share 2|From the gallery||" + photo.toUtf8() + ",");
    }

    void requestsFromUnconfinedClient()
    {
        QFETCH(QString, path);
        QFETCH(QString, method);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, delivered);
        // The client has the same user and bus as the shell but runs outside Firejail, so the call
        // crosses the sandbox's bus filter.
        const ProcessResult r = m_shell->runUnconfined(
                QStringLiteral("gdbus"), QStringList{"call", "--session", "--dest", kService, "--object-path", path,
                                                     "--method", method}
                                                 + args);
        // With no owner the bus daemon itself answers with an error, and the call never reaches
        // the shell, which must go on running regardless.
        if (!m_withProfile) {
            // Nobody owns the name.
            QVERIFY2(r.exitCode != 0 && r.err.contains("ServiceUnknown"), r.err.constData());
            QVERIFY(m_shell->running());
            return;
        }
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // This is how gdbus prints a reply without values.
        QCOMPARE(r.out, QByteArray("()\n"));
        // The reply and the fixture's line travel by different ways, so the line may arrive later
        // and is waited for.
        QVERIFY2(m_shell->waitForStderr(delivered), m_shell->stderrText().constData());
        if (path == QLatin1String("/share")) {
            // The content went to the staging folder inside the sandbox.
            const QByteArray line = fixtureLine(delivered.left(delivered.indexOf('|')) + '|');
            // The line ends in "photo.jpg," and the staged path, so the text after the last comma
            // is that path.
            const QByteArray staged = line.mid(line.lastIndexOf(',') + 1);
            const QString prefix = SandboxRun::userHome() + QStringLiteral("/.cache/dovrik/harbour-dovrik/share/");
            QVERIFY2(QString::fromUtf8(staged).startsWith(prefix), line.constData());
            // Turns the shell's path into the test's: what follows share/ under userHome() is
            // looked up below cacheDir() instead.
            const QString outside = m_shell->cacheDir() + QStringLiteral("/share/") + QString::fromUtf8(staged).mid(prefix.size());
            QVERIFY2(QFileInfo(outside).fileName() == QLatin1String("anna.vcf"), qPrintable(outside));
            // The five numbers sent as inline data come back as these five characters.
            QCOMPARE(m_shell->readFile(outside), QByteArray("BEGIN"));
            // The mask keeps the read, write and execute bits of owner, user, group and others.
            // The result must be 0x6600: read and write for the owner and the current user,
            // nothing for group or others.
            QCOMPARE(QFileInfo(outside).permissions() & 0x7777,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        }
    }

    // The interface's own share: the content is staged in the sandbox's
    // cache folder; the file in ~/Music does not exist for the client, so
    // it is dropped like any path that names no file.
    void shareFromInterface()
    {
        // The count in the prefix is part of the test: had the path in ~/Music been taken as well,
        // the line would say 2 and this would find nothing.
        const QByteArray line = fixtureLine("fixture: share 1|from the interface||");
        QVERIFY2(!line.isEmpty(), m_shell->stderrText().constData());
        const QString prefix = SandboxRun::userHome() + QStringLiteral("/.cache/dovrik/harbour-dovrik/share/");
        QVERIFY2(QString::fromUtf8(line).startsWith(prefix), line.constData());
        // Nothing may follow the name; a second file would add a comma and its path.
        QVERIFY(QString::fromUtf8(line).endsWith(QLatin1String("/note.txt")));
        const QString outside = m_shell->cacheDir() + QStringLiteral("/share/") + QString::fromUtf8(line).mid(prefix.size());
        QCOMPARE(m_shell->readFile(outside), QByteArray("staged by the interface"));
        QVERIFY(m_shell->debugLog().contains("[D] [dovrik][dbus] share: 1 file(s)\n"));
        // The file does exist outside the sandbox, so it was dropped because the shell cannot see
        // it, not because the test forgot to create it.
        QVERIFY(QFileInfo(m_shell->home() + QStringLiteral("/Music/song.ogg")).isFile());
        QVERIFY(m_shell->running());
    }

    void restartReachesServiceManager()
    {
        // The blank at the end is meant: the field after "true" is empty.
        QCOMPARE(fixtureLine("fixture: restart "), QByteArray("true "));
        QVERIFY2(m_systemdOut.contains("RestartUnit\torg.freedesktop.systemd1.Manager\tmessageserver5.service\treplace\n"),
                 m_systemdOut.constData());
    }

    void filesInAppData()
    {
        const QString data = m_shell->appData();
        QCOMPARE(fixtureLine("fixture: dumpable "), QByteArray("0"));
        // The 1 that makeShell wrote has become true, so the shell's write inside the sandbox
        // reached the staged home.
        QCOMPARE(m_shell->readFile(data + QStringLiteral("/signed.ini")), QByteArray("[General]\ndebugLogging=true\n"));
        QCOMPARE(m_shell->readFile(data + QStringLiteral("/notification-takeover")), QByteArray("1\n"));
        // The search begins at the closing bracket, so what the line has before it is not
        // compared. A failure prints the names in the folder, which shows whether the log was
        // written at all.
        QVERIFY2(m_shell->readFile(data + QStringLiteral("/sync-issues.log")).contains("] sync error account 7: fixture"),
                 qPrintable(fileList(data)));
        QVERIFY(m_shell->debugLog().contains("[W] sync error account 7: fixture"));
    }

    // A second sandboxed shell while the first holds the name: this time
    // another client does hold it, and the log says so.
    void nameHeldBySandboxedShell()
    {
        if (!m_withProfile)
            QSKIP("without the profile no sandboxed client can hold the name");
        // The first shell must still hold the name, otherwise the second one would simply get it.
        QVERIFY(bus().interface()->isServiceRegistered(kService));
        auto second = makeShell(QStringLiteral("running.qml"));
        QVERIFY2(second->stagingError().isEmpty(), qPrintable(second->stagingError()));
        QVERIFY(second->start());
        QVERIFY2(second->waitForStderr("fixture: running"), second->stderrText().constData());
        const QByteArray err = second->stderrText();
        // Both shells have the same profile, so the policy allows the claim and only the present
        // owner stands in its way: one "already owned" line, no refusal and no success.
        QCOMPARE(err.count(kHeldByOther), 1);
        QVERIFY2(!err.contains(kRefusedByPolicy), err.constData());
        QVERIFY2(!err.contains("owning com.jolla.email.ui"), err.constData());
        QVERIFY(m_shell->running());
    }

    // Runs last on this shell.
    void sigtermEndsWithSweep()
    {
        const QString data = m_shell->appData();
        // These files must be there beforehand. Without this check the empty folders below would
        // prove nothing, as fileList gives an empty text for a folder that never existed.
        QVERIFY(QFileInfo(data + QStringLiteral("/decrypted/message.txt")).isFile());
        QVERIFY(QFileInfo(m_shell->home() + QStringLiteral("/Downloads/dovrik/attachment.txt")).isFile());
        // The signal is for the shell itself; start() launched Firejail, whose process is a
        // different one.
        const qint64 pid = m_shell->shellPid();
        // Guards the kill below: with a pid of 0 it would signal the test's own process group.
        QVERIFY(pid > 0);
        ::kill(pid_t(pid), SIGTERM);
        QVERIFY2(m_shell->waitForExit(), m_shell->stderrText().constData());
        // Firejail's status is the one of the last process of the sandbox
        // to end, here the agent; the shell's own is in its log.
        QVERIFY2(m_shell->debugLog().contains(guardlog::terminationLine().toUtf8()), m_shell->debugLog().constData());
        // A termination request leaves through the event loop with status 0, so the normal end of
        // the program, with its sweep, still runs.
        QVERIFY2(m_shell->debugLog().contains("[W] [dovrik] event loop left, rc 0\n"), m_shell->debugLog().constData());
        QCOMPARE(fileList(data + QStringLiteral("/decrypted")), QString());
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/smime/gen-1")));
        QCOMPARE(fileList(m_shell->home() + QStringLiteral("/Downloads/dovrik")), QString());
        // Agents are only signalled when the shell ends abnormally.
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/agent-terminated")));
    }

    void crashLeavesRecordAndTrace()
    {
        // A separate shell, since this one does not survive the test.
        auto shell = makeShell(QStringLiteral("sandboxed.qml"));
        shell->environment().insert(QStringLiteral("DOVRIK_TEST_ACTION"), QStringLiteral("crash"));
        QVERIFY2(shell->stagingError().isEmpty(), qPrintable(shell->stagingError()));
        QVERIFY(shell->start());
        QVERIFY2(shell->waitForExit(), shell->stderrText().constData());
        // Shows that the shell got as far as the deliberate crash and did not fail earlier for
        // some other reason.
        QVERIFY2(shell->stderrText().contains("fixture: crashing"), shell->stderrText().constData());
        QVERIFY2(shell->stderrText().contains("=== [CRASH] fatal SIGSEGV"), shell->stderrText().constData());
        const QString log = QString::fromUtf8(shell->debugLog());
        // The thread, the cause and the registers come before the frames.
        const QRegularExpression record(QStringLiteral("\n=== \\[CRASH\\] fatal SIGSEGV at 0x[0-9a-f]{16} ===\n"
                                                       "(?:  [^#\n][^\n]*\n)*"
                                                       "  #00 0x[0-9a-f]+ (/\\S+)\\+0x[0-9a-f]+[ \n]"));
        const QRegularExpressionMatch m = record.match(log);
        QVERIFY2(m.hasMatch(), qPrintable(log));
        // The faulting instruction is the test module's, where it lies
        // for the shell.
        QVERIFY2(m.captured(1).endsWith(QLatin1String("/libdovriktestplugin.so")), qPrintable(log));
        // The counterpart of the orderly end in sigtermEndsWithSweep, where this file must not
        // exist: after a crash the agent is signalled and notes which signal it got.
        QCOMPARE(shell->readFile(shell->appData() + QStringLiteral("/agent-terminated")), QByteArray("SIGTERM\n"));
    }

    void stallNamesWaitChannel()
    {
        auto shell = makeShell(QStringLiteral("stall.qml"));
        // Has to be set before start().
        shell->environment().insert(QStringLiteral("DOVRIK_TEST_BLOCK_MS"), QStringLiteral("8000"));
        QVERIFY2(shell->stagingError().isEmpty(), qPrintable(shell->stagingError()));
        QVERIFY(shell->start());
        // Twice the default wait, because the block alone is set to 8000 ms and startup and
        // shutdown come on top.
        QVERIFY2(shell->waitForExit(40000), shell->stderrText().constData());
        // The shell is the only process of this sandbox.
        QCOMPARE(shell->exitCode(), 0);
        const QString log = QString::fromUtf8(shell->debugLog());
        const QRegularExpressionMatch stall = guardlog::stallRecord().match(log);
        QVERIFY2(stall.hasMatch(), qPrintable(log));
        // The second group of the stall record is the wait channel. An empty text or "?" names no
        // channel, so neither is accepted.
        const QString wchan = stall.captured(2);
        QVERIFY2(!wchan.isEmpty() && wchan != QStringLiteral("?"), qPrintable(log));
    }
};

// Runs without a display; the core application still supplies the event loop that QProcess and
// D-Bus need.
QTEST_GUILESS_MAIN(TestSandbox)
#include "tst_sandbox.moc"
