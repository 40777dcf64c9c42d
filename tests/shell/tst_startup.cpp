// Start-up and shutdown of the real executable, run through the rig.

#include "shellrun.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <signal.h>
#include <sys/stat.h>

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void logOffLeavesEmptyPrivateLog()
    {
        ShellRun shell(QStringLiteral("quit.qml"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);
        const QString log = shell.appData() + QStringLiteral("/debug.log");
        QVERIFY(QFileInfo(log).isFile());
        QCOMPARE(modeOf(log), mode_t(0600));
        QCOMPARE(QFileInfo(log).size(), qint64(0));
    }

    void logOnEndsWithLoopLineThenExitRecord()
    {
        ShellRun shell(QStringLiteral("quit.qml"));
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QCOMPARE(shell.exitCode(), 0);
        const QString log = QString::fromUtf8(shell.debugLog());
        const QRegularExpression tail(QStringLiteral(
                "\\[W\\] \\[dovrik\\] quitting\n"
                "(?:.*\n)*"
                "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[W\\] \\[dovrik\\] event loop left, rc 0\n"
                "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d === \\[EXIT\\] process exit ===\n$"));
        QVERIFY2(tail.match(log).hasMatch(), qPrintable(log));
    }

    void exitStatusIsEventLoopResult()
    {
#if QT_VERSION < QT_VERSION_CHECK(5, 8, 0)
        QSKIP("Qt.exit(code) came with Qt 5.8: on this Qt, QML can only quit, with status 0");
#endif
        ShellRun shell(QStringLiteral("exit3.qml"));
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 3);
        QVERIFY(shell.debugLog().contains("[W] [dovrik] event loop left, rc 3\n"));
    }

    void runningShellIsNotDumpable()
    {
        ShellRun shell(QStringLiteral("probe.qml"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY2(shell.stderrText().contains("fixture: dumpable=0"), shell.stderrText().constData());
    }

    void translator_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<bool>("catalogue");
        QTest::addColumn<QString>("expected");
        QTest::newRow("catalogue for the locale") << "de_DE.UTF-8" << true
                                                  << QString::fromUtf8("Übersetzter Fixturetext");
        QTest::newRow("no catalogue for the locale") << "fi_FI.UTF-8" << true << "fixture source text";
        QTest::newRow("no catalogues at all") << "de_DE.UTF-8" << false << "fixture source text";
    }

    void translator()
    {
        QFETCH(QString, lang);
        QFETCH(bool, catalogue);
        QFETCH(QString, expected);
        ShellRun shell(QStringLiteral("probe.qml"));
        if (catalogue)
            shell.installTranslation(QStringLiteral("harbour-dovrik-de.qm"));
        shell.environment().insert(QStringLiteral("LANG"), lang);
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        const QString err = QString::fromUtf8(shell.stderrText());
        // The fixture percent-encodes the text: the machine may lack the
        // language's locale, and then Qt 5.6 writes standard error in ASCII.
        QVERIFY2(err.contains(QStringLiteral("fixture: text=") + QString::fromLatin1(QUrl::toPercentEncoding(expected))),
                 qPrintable(err));
        // Loading or missing a catalogue is not worth a line.
        QVERIFY2(!err.contains(QStringLiteral("harbour-dovrik-")), qPrintable(err));
    }

    // The start-up timeline, switched on through Qt's logging rules: every
    // step once, in the start-up order, timed on one clock, ending with the
    // first frame. Off, standard error holds nothing but what the page says.
    void timeline_data()
    {
        QTest::addColumn<bool>("on");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }

    void timeline()
    {
        QFETCH(bool, on);
        ShellRun shell(QStringLiteral("running.qml"));
        if (on)
            shell.environment().insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dovrik.startup.debug=true"));
        else
            shell.environment().remove(QStringLiteral("QT_LOGGING_RULES"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForStderr(on ? QByteArray("dovrik.startup first-frame ") : QByteArray("fixture: running")));
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit());
        QCOMPARE(shell.exitCode(), 0);

        QStringList lines = QString::fromUtf8(shell.stderrText()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        const QRegularExpression pageLine(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[C\\] fixture: running(  \\(\\S+\\))?$"));
        const QRegularExpression stepLine(QStringLiteral("^dovrik\\.startup (\\S+) (-?\\d+) (\\d+)$"));
        QStringList steps;
        qint64 lastAt = 0;
        qint64 origin = 0;
        for (const QString &line : lines) {
            if (pageLine.match(line).hasMatch())
                continue;
            const QRegularExpressionMatch m = stepLine.match(line);
            QVERIFY2(on && m.hasMatch(), qPrintable(QStringLiteral("unexpected line: ") + line));
            const qint64 since = m.captured(2).toLongLong();
            const qint64 at = m.captured(3).toLongLong();
            // One clock: every line's two times differ by the same origin.
            if (steps.isEmpty())
                origin = at - since;
            QCOMPARE(at - since, origin);
            QVERIFY2(at >= lastAt, qPrintable(line));
            lastAt = at;
            steps << m.captured(1);
        }
        if (!on)
            return;
        const QStringList expected = {
            QStringLiteral("process-start"), QStringLiteral("main"), QStringLiteral("message-handler"),
            QStringLiteral("signal-stacks"), QStringLiteral("application"), QStringLiteral("names"),
            QStringLiteral("debug-log-setting"), QStringLiteral("raw-log"), QStringLiteral("handlers"),
            QStringLiteral("sweep-list"), QStringLiteral("heartbeat"), QStringLiteral("watchdog"),
            QStringLiteral("translator"), QStringLiteral("view"), QStringLiteral("context-DebugLog"),
            QStringLiteral("context-MailService"), QStringLiteral("context-EmailUi"), QStringLiteral("startup-sweep"),
            QStringLiteral("set-source"), QStringLiteral("claim"), QStringLiteral("show"), QStringLiteral("first-frame")};
        QCOMPARE(steps, expected);
        // The process started before the shell's code ran, and main after.
        const QRegularExpressionMatch start = stepLine.match(lines.filter(QStringLiteral("process-start")).value(0));
        const QRegularExpressionMatch main = stepLine.match(lines.filter(QStringLiteral(" main ")).value(0));
        QVERIFY(start.captured(2).toLongLong() <= 0);
        QVERIFY(main.captured(2).toLongLong() >= 0);
    }

    // With no usable data folder the shell still runs, and what must reach
    // standard error still does.
    void dataFolderThatCannotBeCreated()
    {
        ShellRun shell(QStringLiteral("quit.qml"));
        shell.writeFile(shell.root() + QStringLiteral("/data-is-a-file"), "x");
        shell.environment().insert(QStringLiteral("XDG_DATA_HOME"), shell.root() + QStringLiteral("/data-is-a-file"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);
        QVERIFY(shell.stderrText().contains("[C] fixture: running"));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
