// The start-up timeline of the real executable, run through the rig.

#include "shellrun.h"

#include <QRegularExpression>
#include <QTest>

#include <signal.h>

class TestStartupTimeline : public QObject
{
    Q_OBJECT

private slots:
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
};

QTEST_GUILESS_MAIN(TestStartupTimeline)
#include "tst_startuptimeline.moc"
