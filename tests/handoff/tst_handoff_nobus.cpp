// The hand-off with no session bus to reach.

#include "emailui.h"
#include "logcapture.h"
#include "shellrun.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>

namespace {
// Compared with the complete list of hand-off lines, so a second warning fails the tests as surely
// as a missing one.
const QString kNoBus = QString::fromUtf8("W [dovrik][dbus] no session bus — notification hand-off disabled");
}

// Checks the hand-off without a session bus, first through EmailUi in this process, then through
// the whole shell as a child process. Both are expected to warn and carry on.
class TestHandoffNoBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    }

    void claimWarns()
    {
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(!ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{kNoBus});
        QVERIFY(!ui.takeoverActive());
    }

    void switchStillStoredAndAnnounced()
    {
        EmailUi ui(nullptr, nullptr);
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        ui.setTakeoverEnabled(true);
        ui.setTakeoverEnabled(false);
        // Off while not held does not go near the bus.
        QCOMPARE(log.handoffLines(), QStringList{kNoBus});
        // Both calls must announce themselves, although the claim made by the first one fails.
        QCOMPARE(changed.count(), 2);
        QVERIFY(!ui.takeoverEnabled());
        // The marker outlives the EmailUi object; left behind, it would carry the stored setting
        // into a later run.
        QFile::remove(EmailUi::takeoverMarkerPath());
    }

    void shellRunsWithoutBus()
    {
        ShellRun shell(QStringLiteral("running.qml"));
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY2(shell.waitForStderr("fixture: running"), shell.stderrText().constData());
        // stderr is compared as bytes, hence the dash written out in UTF-8.
        QVERIFY2(shell.stderrText().contains(
                         "[W] [dovrik][dbus] no session bus \xE2\x80\x94 notification hand-off disabled\n"),
                 shell.stderrText().constData());
        QVERIFY(shell.running());
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit());
    }
};

QTEST_GUILESS_MAIN(TestHandoffNoBus)
#include "tst_handoff_nobus.moc"
