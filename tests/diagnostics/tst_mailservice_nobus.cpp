// MailService in a process that cannot reach any session bus.

#include "mailservice.h"
#include "mailservicetestutil.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

class TestMailServiceNoBus : public QObject
{
    Q_OBJECT

private slots:
    // With a bus in reach, restart() would take its asynchronous path and the tests below would
    // check the wrong thing.
    void initTestCase()
    {
        QVERIFY(!QDBusConnection::sessionBus().isConnected());
    }

    void failsBeforeReturning_data()
    {
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<QString>("expected");
        QTest::newRow("untranslated") << QString() << "no connection to the session bus";
        QTest::newRow("translated") << "mailservice-de.qm" << "keine Verbindung zum Sitzungsbus";
    }

    void failsBeforeReturning()
    {
        QFETCH(QString, catalogue);
        QFETCH(QString, expected);
        QTranslator translator;
        if (!catalogue.isEmpty()) {
            QVERIFY(translator.load(QStringLiteral(DOVRIK_FIXTURE_QM_DIR "/") + catalogue));
            QVERIFY(QCoreApplication::installTranslator(&translator));
        }
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);
        MessageCatcher caught;

        // Sender and receiver share a thread, so this is a direct call and the signal has been
        // emitted by the time it returns.
        QMetaObject::invokeMethod(&service, "restart");

        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(service.lastError(), expected);
        // Unlike a refusal by the manager, this failure is not logged, and no watcher or other
        // child object is left behind.
        QVERIFY(caught.ours().isEmpty());
        QVERIFY(service.findChildren<QObject *>().isEmpty());

        // Nothing more follows later.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QCoreApplication::removeTranslator(&translator);
    }
};

QTEST_GUILESS_MAIN(TestMailServiceNoBus)
#include "tst_mailservice_nobus.moc"
