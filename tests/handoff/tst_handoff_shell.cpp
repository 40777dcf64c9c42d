// The real shell on the test's bus, called from outside with gdbus as the
// platform's own components would call it.

#include "processwait.h"
#include "shellrun.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <signal.h>

namespace {

// The object path and the interface prefix in gdbusCall are spelled out separately, so a change of
// this name has to be made there too.
const QString kService = QStringLiteral("com.jolla.email.ui");

// gdbus call on the e-mail UI object; args are GVariant texts.
ProcessResult gdbusCall(const QString &method, const QStringList &args)
{
    // Interface and method are joined by a dot, so openInbox is called as
    // com.jolla.email.ui.openInbox. The arguments go straight to the process, with no command
    // shell to strip quotes from them.
    return runToEnd(QStringLiteral("gdbus"),
                    QStringList{"call", "--session", "--dest", kService, "--object-path", "/com/jolla/email/ui",
                                "--method", "com.jolla.email.ui." + method}
                            + args);
}

// How the shell ends is not what these tests look at.
void endShell(ShellRun &shell)
{
    shell.sendSignal(SIGTERM);
    QVERIFY(shell.waitForExit());
}

} // namespace

// Starts one shell, sends it requests through gdbus and reads from its stderr what the QML fixture
// received. Qt Test runs the slots in the order they are declared, and the tests lean on that:
// m_shell claims the name first, holds it while a second shell runs with the switch off, and is
// ended in the last test so that the test process can take the name itself.
class TestHandoffShell : public QObject
{
    Q_OBJECT

    std::unique_ptr<ShellRun> m_shell;

    // sessionBus() hands out the same shared connection each time, so a name registered through
    // one call can be released through another.
    QDBusConnection bus() const { return QDBusConnection::sessionBus(); }

private slots:
    void initTestCase()
    {
        QVERIFY(bus().isConnected());
        // With the name already taken, the shell could not claim it and the wait below would have
        // nothing to see.
        QVERIFY(!bus().interface()->isServiceRegistered(kService));
        // Set up before the shell starts, so that the registration cannot slip by unseen.
        QDBusServiceWatcher watcher(kService, bus(), QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);

        m_shell = std::make_unique<ShellRun>(QStringLiteral("requests.qml"));
        m_shell->setDebugLogging(true);
        QVERIFY(m_shell->start());
        // An early exit ends the wait as well; the check that follows then tells it apart from a
        // registration and prints the shell's stderr.
        QVERIFY2(m_shell->waitFor([&] { return !registered.isEmpty() || !m_shell->running(); }),
                 m_shell->stderrText().constData());
        QVERIFY2(m_shell->running(), m_shell->stderrText().constData());
    }

    void cleanupTestCase()
    {
        // Null once nameHeldByAnotherClient has ended the shell, or when initTestCase stopped
        // before creating it.
        if (m_shell)
            endShell(*m_shell);
    }

    // No marker on a fresh installation: the switch is on.
    void claimsNameAtStart()
    {
        // The name shows on the bus before the shell has logged that it owns it.
        QVERIFY2(m_shell->waitForStderr("[D] [dovrik][dbus] owning com.jolla.email.ui\n"),
                 m_shell->stderrText().constData());
        // The user interface was ready before the name was claimed.
        QVERIFY(m_shell->stderrText().indexOf("fixture: ready") >= 0);
        // indexOf gives -1 for missing text, which would pass this comparison; that is why the
        // line before asks for the ready message first.
        QVERIFY(m_shell->stderrText().indexOf("fixture: ready") < m_shell->stderrText().indexOf("owning"));
        const QString owner = bus().interface()->serviceOwner(kService);
        QVERIFY(!owner.isEmpty());
        // Ties the name to the child process, so that another owner on the bus does not pass for
        // the shell.
        QCOMPARE(bus().interface()->servicePid(owner).value(), uint(m_shell->pid()));
    }

    void requestsFromGdbus_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("delivered");
        QTest::newRow("openMessage") << "openMessage" << QStringList{"42"} << QByteArray("fixture: openMessage 42");
        QTest::newRow("openInbox") << "openInbox" << QStringList{"3"} << QByteArray("fixture: openInbox 3");
        QTest::newRow("openCombinedInbox") << "openCombinedInbox" << QStringList{}
                                           << QByteArray("fixture: openCombinedInbox");
        // Expected at the fixture as a plain openMessage with the same number.
        QTest::newRow("replyAllToMessage") << "replyAllToMessage" << QStringList{"9"}
                                           << QByteArray("fixture: openMessage 9");
        // Strings need their own single quotes inside the argument, being GVariant texts. The two
        // empty ones in the middle show up as three bars in a row.
        QTest::newRow("compose") << "compose"
                                 << QStringList{"'Lunch'", "'anna@example.org'", "''", "''", "'See you at noon'"}
                                 << QByteArray("fixture: compose Lunch|anna@example.org|||See you at noon");
        // One argument holding an array of two elements. The link is decoded, the bare address
        // loses its outer spaces, and both end up in one recipient field.
        QTest::newRow("mailto")
                << "mailto"
                << QStringList{"['mailto:anna@example.org?subject=Lunch%20on%20Friday&body=Noon%3F', "
                               "' bob@example.org ']"}
                << QByteArray("fixture: compose Lunch on Friday|anna@example.org, bob@example.org|||Noon?");
        // "@as" states the type of the empty array. The empty last column tells the test to expect
        // no particular fixture line.
        QTest::newRow("activateWindow") << "activateWindow" << QStringList{"@as []"} << QByteArray();
    }

    void requestsFromGdbus()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, delivered);
        const ProcessResult r = gdbusCall(method, args);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        // An empty tuple is how gdbus prints a reply that carries no values.
        QCOMPARE(r.out, QByteArray("()\n"));
        // The fixture's line comes through a pipe, apart from the D-Bus reply, and may arrive
        // later than it.
        if (!delivered.isEmpty())
            QVERIFY2(m_shell->waitForStderr(delivered), m_shell->stderrText().constData());
        QVERIFY(m_shell->running());
    }

    void markerOffLeavesNameAlone()
    {
        ShellRun shell(QStringLiteral("running.qml"));
        shell.setDebugLogging(true);
        // Has to be in place before start(), because the shell decides about the name while
        // starting.
        shell.writeFile(shell.appData() + QStringLiteral("/notification-takeover"), "0\n");
        QVERIFY(shell.start());
        QVERIFY2(shell.waitForStderr("fixture: running"), shell.stderrText().constData());
        QVERIFY2(shell.stderrText().contains(
                         "[D] [dovrik][dbus] notification hand-off is off \xE2\x80\x94 not claiming com.jolla.email.ui\n"),
                 shell.stderrText().constData());
        // The shell from initTestCase still holds it; this one did not try.
        QVERIFY(!shell.stderrText().contains("already owned"));
        // Starting with the switch off must leave the stored setting as it was.
        QCOMPARE(shell.readFile(shell.appData() + QStringLiteral("/notification-takeover")), QByteArray("0\n"));
        endShell(shell);
    }

    // Runs last: takes the name from the first shell's reach by ending it.
    void nameHeldByAnotherClient()
    {
        // The name has to be free first: registerService fails while another process owns it.
        endShell(*m_shell);
        m_shell.reset();
        QVERIFY(bus().registerService(kService));

        ShellRun shell(QStringLiteral("running.qml"));
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY2(shell.waitForStderr("fixture: running"), shell.stderrText().constData());
        QVERIFY2(shell.stderrText().contains("[W] [dovrik][dbus] com.jolla.email.ui already owned \xE2\x80\x94 "
                                             "notifications stay with the other client\n"),
                 shell.stderrText().constData());
        // baseService() is the unique name of this connection, so the shell's attempt must not
        // have moved the ownership.
        QCOMPARE(bus().interface()->serviceOwner(kService).value(), bus().baseService());
        endShell(shell);
        bus().unregisterService(kService);
    }
};

QTEST_GUILESS_MAIN(TestHandoffShell)
#include "tst_handoff_shell.moc"
