// Start-up and shutdown of the real executable, run through the rig.

#include "shellrun.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

namespace {

// Returns the permission bits with setuid, setgid and sticky included, so a comparison with 0600
// also fails on a stray special bit. When stat fails the result is mode_t(-1), which no masked
// value can equal: a missing file never passes for one with the right mode.
mode_t modeOf(const QString &path)
{
    // The struct keyword is needed because the function stat hides the type of the same name.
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
        // Logging is not switched on here, yet the log file must exist, with mode 0600 and no
        // content.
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
        // The dot does not match a newline, so the middle group takes whole lines: other records
        // may stand between "quitting" and the loop line. None may come between the loop line and
        // the exit record, and the $ lets no further record follow.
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
        // 3 cannot be mistaken for the 0 of an ordinary quit; the log line below must report the
        // same number.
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
        // The German catalogue is installed in this row too, but the locale is Finnish, so the
        // source text must stay.
        QTest::newRow("no catalogue for the locale") << "fi_FI.UTF-8" << true << "fixture source text";
        QTest::newRow("no catalogues at all") << "de_DE.UTF-8" << false << "fixture source text";
    }

    void translator()
    {
        QFETCH(QString, lang);
        QFETCH(bool, catalogue);
        // Looked for in percent-encoded UTF-8: "Übersetzter Fixturetext" has to appear as
        // "%C3%9Cbersetzter%20Fixturetext", and the untranslated text as
        // "fixture%20source%20text".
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

    // With no usable data folder the shell still runs, and what must reach
    // standard error still does.
    void dataFolderThatCannotBeCreated()
    {
        ShellRun shell(QStringLiteral("quit.qml"));
        // A regular file in the place of the data folder makes creating anything beneath it fail
        // with ENOTDIR, even for root, whom permission bits would not stop.
        shell.writeFile(shell.root() + QStringLiteral("/data-is-a-file"), "x");
        shell.environment().insert(QStringLiteral("XDG_DATA_HOME"), shell.root() + QStringLiteral("/data-is-a-file"));
        QVERIFY(shell.start());
        QVERIFY(shell.waitForExit());
        QVERIFY(!shell.crashed());
        QCOMPARE(shell.exitCode(), 0);
        // This has to arrive without debug logging, which this test leaves off.
        QVERIFY(shell.stderrText().contains("[C] fixture: running"));
    }
};

// The test itself gets only a QCoreApplication and so needs no display.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
