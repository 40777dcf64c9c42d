// The claim on a session bus whose policy refuses the name (run with
// tests/handoff/deny-email-ui.conf): the log says that the bus refused it,
// not that another client holds it.

#include "emailui.h"
#include "logcapture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

namespace {
const QString kService = QStringLiteral("com.jolla.email.ui");
}

class TestBusClaimPolicy : public QObject
{
    Q_OBJECT

    QDBusConnection bus() const { return QDBusConnection::sessionBus(); }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        QVERIFY(bus().isConnected());
        // The bus is the one that refuses, for any client.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
        QVERIFY(!other.registerService(kService));
        QCOMPARE(other.lastError().type(), QDBusError::AccessDenied);
    }

    void refusedByPolicy()
    {
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(!ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{QString::fromUtf8(
                "W [dovrik][dbus] com.jolla.email.ui refused by the bus policy, no other client owns it — "
                "installing the takeover package (harbour-dovrik-takeover) lets this client take it over")});
        QVERIFY(!ui.takeoverActive());
        QVERIFY(!bus().interface()->isServiceRegistered(kService));
        QVERIFY(bus().objectRegisteredAt(QStringLiteral("/com/jolla/email/ui")) == nullptr);
        QVERIFY(bus().objectRegisteredAt(QStringLiteral("/share")) == nullptr);
    }

    // Switching on again asks again, and is refused again.
    void switchedOnIsRefusedAgain()
    {
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        ui.setTakeoverEnabled(true);
        QCOMPARE(log.handoffLines().count(QString::fromUtf8(
                "W [dovrik][dbus] com.jolla.email.ui refused by the bus policy, no other client owns it — "
                "installing the takeover package (harbour-dovrik-takeover) lets this client take it over")), 1);
        QVERIFY(!log.handoffLines().join(QLatin1Char('\n')).contains(QStringLiteral("already owned")));
        QVERIFY(ui.takeoverEnabled());
        QVERIFY(!ui.takeoverActive());
    }
};

QTEST_GUILESS_MAIN(TestBusClaimPolicy)
#include "tst_busclaim_policy.moc"
