// The console page in the real shell with no session bus, in the user's
// language: pressing "restart" shows why it failed, translated where the
// package has a catalogue for the language and in the source text where it
// has none.

#include "qmlcomplaints.h"
#include "shellrun.h"

#include <QTest>

#include <signal.h>

class TestConsoleNoBus : public QObject
{
    Q_OBJECT

private slots:
    void restartWithoutBusInTheUsersLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("shown");
        QTest::newRow("German") << "de_DE"
                                << "Mail-Dienst neu starten|Neustart fehlgeschlagen: keine Verbindung zum Sitzungsbus";
        QTest::newRow("Finnish") << "fi_FI"
                                 << QString::fromUtf8("Käynnistä sähköpostipalvelu uudelleen|"
                                                      "Uudelleenkäynnistys epäonnistui: ei yhteyttä istuntoväylään");
        QTest::newRow("Swedish, no catalogue") << "sv_SE"
                                               << "Restart mail service|Restart failed: no connection to the session bus";
    }

    void restartWithoutBusInTheUsersLanguage()
    {
        QFETCH(QString, lang);
        QFETCH(QString, shown);
        ShellRun shell(QStringLiteral("console-driver.qml"));
        shell.installConsole(QStringLiteral("console/harbour-dovrik.qml"));
        shell.installCatalogues();
        // The language comes through LANGUAGE, which Qt reads before LANG;
        // LANG stays the rig's C.UTF-8. The C library may know no locale
        // for the language, and then Qt 5.6 writes standard error as ASCII
        // and drops every other letter of what the page shows.
        shell.environment().insert(QStringLiteral("LANGUAGE"), lang);
        shell.setDebugLogging(true);
        QVERIFY(shell.start());
        QVERIFY2(shell.waitForStderr("fixture: done"), shell.stderrText().constData());
        shell.sendSignal(SIGTERM);
        QVERIFY(shell.waitForExit());

        const QString err = QString::fromUtf8(shell.stderrText());
        QVERIFY2(err.contains(QStringLiteral("fixture: restart ") + shown + QStringLiteral("  (")), qPrintable(err));
        const QString complaints = qmlComplaints(shell.stderrText());
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    }
};

QTEST_GUILESS_MAIN(TestConsoleNoBus)
#include "tst_console_nobus.moc"
