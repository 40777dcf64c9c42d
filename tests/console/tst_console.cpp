// The console page in the real shell, on the test's bus: it loads without a
// word from the QML engine, drives the shell's three objects and shows every
// request that reaches it.

#include "qmlcomplaints.h"
#include "shellrun.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <signal.h>

namespace {

const QString kService = QStringLiteral("com.jolla.email.ui");

// gdbus call on the e-mail UI object, as other applications send requests.
bool gdbusCall(const QString &method, const QStringList &args, QByteArray *err)
{
    QProcess p;
    p.start(QStringLiteral("gdbus"),
            QStringList{"call", "--session", "--dest", kService, "--object-path", "/com/jolla/email/ui",
                        "--method", "com.jolla.email.ui." + method}
                    + args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
            && p.readAllStandardOutput() == "()\n";
}

// Starts the shell and waits until it holds the service name.
bool startAndClaim(ShellRun &shell)
{
    QDBusServiceWatcher watcher(kService, QDBusConnection::sessionBus(),
                                QDBusServiceWatcher::WatchForRegistration);
    QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
    return shell.start() && shell.waitFor([&] { return !registered.isEmpty() || !shell.running(); })
            && shell.running();
}

void endShell(ShellRun &shell)
{
    shell.sendSignal(SIGTERM);
    QVERIFY(shell.waitForExit());
}

// The fixture's lines that start with prefix, each without it and without
// the source location the message handler appends.
QStringList fixtureLines(const ShellRun &shell, const QString &prefix)
{
    QStringList out;
    const QString marker = QStringLiteral("fixture: ") + prefix;
    for (const QString &line : QString::fromUtf8(shell.stderrText()).split(QLatin1Char('\n'))) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            out << line.mid(at + marker.size()).section(QStringLiteral("  ("), 0, 0);
    }
    return out;
}

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

    std::unique_ptr<ShellRun> m_driven;

private slots:
    void initTestCase()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    // The page as the entry file, exactly as installed. Runs first: the
    // driven shell below takes the name for the rest of the program.
    void loadsAndTakesRequestsWithoutComplaint()
    {
        ShellRun shell;
        shell.installConsole();
        shell.setDebugLogging(true);
        QVERIFY2(startAndClaim(shell), shell.stderrText().constData());

        // The first entry, with no fields, fixes the list's roles.
        const QList<QStringList> calls{
                {"openCombinedInbox"},
                {"openMessage", "42"},
                {"openInbox", "3"},
                {"compose", "'Lunch'", "'anna@example.org'", "''", "''", "'See you at noon'"},
                {"mailto", "['mailto:bob@example.org?subject=Minutes&body=Attached%20below.']"},
        };
        for (const QStringList &call : calls) {
            QByteArray err;
            QVERIFY2(gdbusCall(call.first(), call.mid(1), &err), err.constData());
        }
        endShell(shell);

        // With debug logging on, every warning reaches standard error.
        QVERIFY(shell.stderrText().contains("[D] [dovrik][dbus] owning com.jolla.email.ui\n"));
        const QString complaints = qmlComplaints(shell.stderrText());
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    }

    void drivenPageStarts()
    {
        m_driven = std::make_unique<ShellRun>(QStringLiteral("console-driver.qml"));
        m_driven->installConsole(QStringLiteral("console/harbour-dovrik.qml"));
        m_driven->setDebugLogging(true);
        m_driven->writeFile(m_driven->appData() + QStringLiteral("/sync-issues.log"),
                            "2026-01-02T03:04:05 [W] sync error account 7\n"
                            "2026-01-02T03:04:06 [W] failed to download part 2\n");
        QVERIFY(m_driven->start());
        QVERIFY2(m_driven->waitForStderr("fixture: done"), m_driven->stderrText().constData());
    }

    // The page learns that the name is held once the shell has claimed it,
    // and again after every switch of the takeover.
    void showsWhetherNameIsHeld()
    {
        QCOMPARE(fixtureLines(*m_driven, QStringLiteral("name ")),
                 QStringList({"This shell does not hold com.jolla.email.ui.",
                              "This shell holds com.jolla.email.ui.",
                              "This shell does not hold com.jolla.email.ui.",
                              "This shell holds com.jolla.email.ui."}));
        QCOMPARE(fixtureLines(*m_driven, QStringLiteral("takeoverSwitch ")), QStringList({"false", "true"}));
        QCOMPARE(m_driven->readFile(m_driven->appData() + QStringLiteral("/notification-takeover")),
                 QByteArray("1\n"));
        const QString owner = QDBusConnection::sessionBus().interface()->serviceOwner(kService);
        QCOMPARE(QDBusConnection::sessionBus().interface()->servicePid(owner).value(), uint(m_driven->pid()));
    }

    void switchesDebugLogging()
    {
        QCOMPARE(fixtureLines(*m_driven, QStringLiteral("debugSwitch ")), QStringList({"false", "true"}));
        QVERIFY(m_driven->readFile(m_driven->appData() + QStringLiteral("/signed.ini"))
                        .contains("debugLogging=true"));
    }

    void showsAndClearsSyncIssues()
    {
        QCOMPARE(fixtureLines(*m_driven, QStringLiteral("issues ")),
                 QStringList({"shown 2 2026-01-02T03:04:05 [W] sync error account 7|"
                              "2026-01-02T03:04:06 [W] failed to download part 2",
                              "cleared 0 "}));
        QVERIFY(!QFile::exists(m_driven->appData() + QStringLiteral("/sync-issues.log")));
    }

    // No service manager on the test's bus: the bus's own refusal is shown.
    void showsRestartOutcome()
    {
        const QStringList lines = fixtureLines(*m_driven, QStringLiteral("restart "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Restart mail service|Restart failed: ")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(QStringLiteral("org.freedesktop.systemd1")), qPrintable(lines.first()));
    }

    void showsShareWithItsFiles()
    {
        const QStringList shown = fixtureLines(*m_driven, QStringLiteral("shown Share|"));
        QCOMPARE(shown.size(), 1);
        // A file shared by path has no type; staged content has one.
        QVERIFY2(QRegularExpression(QStringLiteral(
                         "^\\d\\d:\\d\\d:\\d\\d\\|Subject\\|Shared subject\\|Body\\|Shared body\\|"
                         "File 1\\|report\\.pdf\\|Path\\|/tmp/report\\.pdf\\|"
                         "File 2\\|note\\.txt\\|Path\\|/cache/share/x/note\\.txt\\|MIME type\\|text/plain$"))
                         .match(shown.first()).hasMatch(),
                 qPrintable(shown.first()));
    }

    void showsRequestsFromTheBus_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("shown");
        QTest::newRow("openMessage") << "openMessage" << QStringList{"42"} << "Open message|Message id|42";
        QTest::newRow("replyToMessage") << "replyToMessage" << QStringList{"5"} << "Open message|Message id|5";
        QTest::newRow("openInbox") << "openInbox" << QStringList{"3"} << "Open inbox|Account id|3";
        QTest::newRow("openCombinedInbox") << "openCombinedInbox" << QStringList{} << "Open combined inbox";
        QTest::newRow("compose, empty fields shown as such")
                << "compose" << QStringList{"'Lunch'", "'anna@example.org'", "''", "''", "'See you at noon'"}
                << QString::fromUtf8("Compose|Subject|Lunch|To|anna@example.org|Cc|—|Bcc|—|Body|See you at noon");
        QTest::newRow("mailto")
                << "mailto" << QStringList{"['mailto:bob@example.org?cc=carl@example.org&subject=Minutes']"}
                << QString::fromUtf8("Compose|Subject|Minutes|To|bob@example.org|Cc|carl@example.org|Bcc|—|Body|—");
    }

    void showsRequestsFromTheBus()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, args);
        QFETCH(QString, shown);
        const QStringList before = fixtureLines(*m_driven, QStringLiteral("shown "));
        QByteArray err;
        QVERIFY2(gdbusCall(method, args, &err), err.constData());
        QStringList after;
        QVERIFY2(m_driven->waitFor([&] {
                     after = fixtureLines(*m_driven, QStringLiteral("shown "));
                     return after.size() > before.size();
                 }),
                 m_driven->stderrText().constData());
        QCOMPARE(after.size(), before.size() + 1);
        QString last = after.last();
        // The time of arrival stands second.
        const QRegularExpression stamp(QStringLiteral("^([^|]*)\\|\\d\\d:\\d\\d:\\d\\d"));
        QVERIFY2(stamp.match(last).hasMatch(), qPrintable(last));
        last.replace(stamp, QStringLiteral("\\1"));
        QCOMPARE(last, shown);
    }

    // Runs last: everything the driven page did was without complaint.
    void drivenPageSaidNothingFromQml()
    {
        endShell(*m_driven);
        const QString complaints = qmlComplaints(m_driven->stderrText());
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
