// The takeover switch in its marker file, and the claim and release of the
// service name on a private session bus.

#include "emailui.h"
#include "logcapture.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString kService = QStringLiteral("com.jolla.email.ui");
const QString kPath = QStringLiteral("/com/jolla/email/ui");
const QString kSharePath = QStringLiteral("/share");

// The exact line expected in the captured log after a successful claim. Tests compare whole lists,
// so an extra or missing line fails them too.
const QString kOwning = QStringLiteral("D [dovrik][dbus] owning com.jolla.email.ui");
const QString kReleased = QStringLiteral("D [dovrik][dbus] released com.jolla.email.ui");

// Gives the whole content, or a marker text when the file cannot be opened, so that a missing file
// is never mistaken for an empty one in a comparison.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Creates the parent folder first, because opening a file for writing does not create it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed QVERIFY leaves only this helper. The calling test is marked as failed but still
    // runs on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// Works with two connections of one process: the shared session connection, on which EmailUi
// claims the name, and m_client, which looks at the bus from outside. Tests check a claim from
// both sides, together with the log lines and the change signal, and cleanup() returns the bus and
// the marker to a blank state.
class TestBusClaim : public QObject
{
    Q_OBJECT

    QString m_marker;
    // QDBusConnection has no default constructor, so the member starts as an unconnected
    // placeholder until initTestCase() assigns the real connection.
    QDBusConnection m_client{QString()};

    QDBusConnection bus() const { return QDBusConnection::sessionBus(); }

    // Asked from another connection, as the platform would see it.
    QString ownerSeenByOthers() const { return m_client.interface()->serviceOwner(kService).value(); }

    // Looks only at what this process has registered on its own connection; no message goes over
    // the bus.
    bool exported(const QString &path) const { return bus().objectRegisteredAt(path) != nullptr; }

private slots:
    void initTestCase()
    {
        // Both names are part of the path that QStandardPaths returns for AppDataLocation, so they
        // must be set before the marker path is worked out.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        m_marker = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                + QStringLiteral("/notification-takeover");
        QVERIFY(bus().isConnected());
        // A named connection gets a unique bus name of its own, which lets it act as a separate
        // client although it lives in the same process.
        m_client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
        QVERIFY(m_client.isConnected());
    }

    // Runs after every test function and every data row, including failed ones, so a claim left
    // behind by one test cannot make the next one fail.
    void cleanup()
    {
        bus().unregisterService(kService);
        bus().unregisterObject(kPath);
        bus().unregisterObject(kSharePath);
        QDBusConnection::disconnectFromBus(QStringLiteral("rival"));
        // The marker is a plain file in some tests and a folder in others. The first call removes
        // the file and the second the folder; each does nothing harmful in the other case.
        QFile::remove(m_marker);
        QDir(m_marker).removeRecursively();
    }

    // The expected path is built separately in initTestCase(), and the fixed ending pins the
    // folder names, so a change in either would show up here.
    void markerPath()
    {
        QCOMPARE(EmailUi::takeoverMarkerPath(), m_marker);
        QVERIFY(m_marker.endsWith(QLatin1String("/dovrik/harbour-dovrik/notification-takeover")));
    }

    // The switch is off only when the content, stripped of white space at both ends, is exactly
    // the single character 0. The rows from "1" on pin the other side: "00", "0 0", words such as
    // "off" and even an empty file all read as on.
    void markerRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("0 as written") << QByteArray("0\n") << false;
        QTest::newRow("0 among spaces") << QByteArray("  0  ") << false;
        QTest::newRow("0 among tabs and newlines") << QByteArray("\n\t0\t\n\n") << false;
        QTest::newRow("0 with CR LF") << QByteArray("\r\n0\r\n") << false;
        QTest::newRow("1") << QByteArray("1\n") << true;
        QTest::newRow("two zeros") << QByteArray("00") << true;
        QTest::newRow("0 0") << QByteArray("0 0") << true;
        QTest::newRow("false") << QByteArray("false") << true;
        QTest::newRow("off") << QByteArray("off\n") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("white space only") << QByteArray(" \n") << true;
        // The length is given because the constructor would otherwise stop at the NUL, leaving
        // just "0", which reads as off.
        QTest::newRow("0 with a NUL") << QByteArray("0\0", 2) << true;
    }

    void markerRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, enabled);
        writeFile(m_marker, content);
        EmailUi ui(nullptr, nullptr);
        QCOMPARE(ui.takeoverEnabled(), enabled);
        // Reads the same value through the meta-object as well, the way QML gets it.
        QCOMPARE(ui.property("takeoverEnabled").toBool(), enabled);
    }

    void missingOrUnopenableMarkerReadsOn()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(!QFileInfo::exists(m_marker));
        QVERIFY(ui.takeoverEnabled());
        // A folder at the marker path exists but cannot be opened as a file, which gives a read
        // failure that does not depend on file permissions.
        QVERIFY(QDir().mkpath(m_marker));
        QVERIFY(ui.takeoverEnabled());
    }

    void noMarkerClaims()
    {
        EmailUi ui(nullptr, nullptr);
        // claimService() on its own changes takeoverActive() without emitting takeoverChanged. The
        // tests that go through setTakeoverEnabled() expect exactly one signal per call.
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        QVERIFY(ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{kOwning});
        QVERIFY(ui.takeoverActive());
        // The bus reports an owner by its unique connection name, so this shows that the shared
        // session connection holds the name, not merely that somebody does.
        QCOMPARE(ownerSeenByOthers(), bus().baseService());
        QCOMPARE(bus().objectRegisteredAt(kPath), &ui);
        QVERIFY(exported(kSharePath));
        QCOMPARE(changed.count(), 0);
        // Reading the switch never writes it.
        QVERIFY(!QFileInfo::exists(m_marker));
    }

    void markerOffDoesNotClaim()
    {
        writeFile(m_marker, " 0\n");
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(!ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{QString::fromUtf8(
                "D [dovrik][dbus] notification hand-off is off — not claiming com.jolla.email.ui")});
        QVERIFY(!ui.takeoverActive());
        // Asked from the other connection, so it shows that the name is free for any client to
        // take.
        QVERIFY(!m_client.interface()->isServiceRegistered(kService));
        QVERIFY(!exported(kPath));
        QVERIFY(!exported(kSharePath));
    }

    void nameHeldByAnotherClient()
    {
        QDBusConnection rival = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("rival"));
        // The rival must hold the name before the claim starts. It stays connected until cleanup()
        // disconnects it by its connection name.
        QVERIFY(rival.registerService(kService));
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(!ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{QString::fromUtf8(
                "W [dovrik][dbus] com.jolla.email.ui already owned — notifications stay with the other client")});
        QVERIFY(!ui.takeoverActive());
        // A failed claim must leave neither path exported, however far it got before the name was
        // refused.
        QVERIFY(!exported(kPath));
        QVERIFY(!exported(kSharePath));
        QCOMPARE(ownerSeenByOthers(), rival.baseService());
    }

    // The name is not requested when the main object cannot be exported:
    // the platform would call into nothing.
    void objectPathTaken()
    {
        QObject squatter;
        // Occupies the path on the same connection EmailUi uses; objects exported on another
        // connection would not collide with it.
        QVERIFY(bus().registerObject(kPath, &squatter));
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(!ui.claimService());
        QCOMPARE(log.handoffLines(), QStringList{"W [dovrik][dbus] could not export /com/jolla/email/ui"});
        QVERIFY(!ui.takeoverActive());
        QVERIFY(!m_client.interface()->isServiceRegistered(kService));
        QVERIFY(!exported(kSharePath));
        // The failed claim must not unregister a path it did not register itself.
        QCOMPARE(bus().objectRegisteredAt(kPath), &squatter);
    }

    void sharePathTakenStillClaims()
    {
        QObject squatter;
        QVERIFY(bus().registerObject(kSharePath, &squatter));
        EmailUi ui(nullptr, nullptr);
        LogCapture log;
        QVERIFY(ui.claimService());
        // The order counts: the share object is tried before the name is owned. Its failure costs
        // only a warning, whereas a failure of the main path stops the claim.
        QCOMPARE(log.handoffLines(), (QStringList{"W [dovrik][dbus] could not export /share", kOwning}));
        QVERIFY(ui.takeoverActive());
        QCOMPARE(ownerSeenByOthers(), bus().baseService());
        QCOMPARE(bus().objectRegisteredAt(kPath), &ui);
    }

    void switchOffWhileHeld()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        // The spy and the log capture are created after the claim, so they hold only what the
        // switch itself causes.
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        ui.setTakeoverEnabled(false);
        QCOMPARE(log.handoffLines(), QStringList{kReleased});
        // Stored value, released name and both withdrawn paths are announced together by one
        // signal.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!ui.takeoverActive());
        QVERIFY(!ui.takeoverEnabled());
        QCOMPARE(readFile(m_marker), QByteArray("0\n"));
        QVERIFY(!m_client.interface()->isServiceRegistered(kService));
        QVERIFY(!exported(kPath));
        QVERIFY(!exported(kSharePath));
    }

    void switchOffWhileNotHeld()
    {
        writeFile(m_marker, "0\n");
        EmailUi ui(nullptr, nullptr);
        QVERIFY(!ui.claimService());
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        ui.setTakeoverEnabled(false);
        QCOMPARE(log.handoffLines(), QStringList());
        // The signal comes even though neither the stored value nor the ownership changed, while
        // the release line appears only when there was a name to release.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(readFile(m_marker), QByteArray("0\n"));
        QVERIFY(!ui.takeoverActive());
    }

    // The claim runs again and stops at the first export; the name stays.
    void switchOnWhileHeld()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        // The path is already taken by this very object, so the second export fails. That failure
        // must not clear the state, the exports or the name gained by the first claim.
        ui.setTakeoverEnabled(true);
        QCOMPARE(log.handoffLines(), QStringList{"W [dovrik][dbus] could not export /com/jolla/email/ui"});
        QCOMPARE(changed.count(), 1);
        QVERIFY(ui.takeoverActive());
        QCOMPARE(ownerSeenByOthers(), bus().baseService());
        QCOMPARE(bus().objectRegisteredAt(kPath), &ui);
        QVERIFY(exported(kSharePath));
        QCOMPARE(readFile(m_marker), QByteArray("1\n"));
    }

    void switchOnAfterOffClaims()
    {
        EmailUi ui(nullptr, nullptr);
        ui.setTakeoverEnabled(false);
        QVERIFY(!ui.claimService());
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        // Goes through the meta-object as a QML binding would. setProperty() returns true only for
        // a declared, writable property, so this also proves that the write reaches the setter.
        QVERIFY(ui.setProperty("takeoverEnabled", true));
        QCOMPARE(log.handoffLines(), QStringList{kOwning});
        QCOMPARE(changed.count(), 1);
        QVERIFY(ui.takeoverActive());
        QCOMPARE(ownerSeenByOthers(), bus().baseService());
        QCOMPARE(readFile(m_marker), QByteArray("1\n"));
    }

    void markerWritten_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("on") << true << QByteArray("1\n");
        QTest::newRow("off") << false << QByteArray("0\n");
    }

    // Exact bytes, the folder made when missing, and no comparison with
    // the stored value: the same value twice is written and announced twice.
    void markerWritten()
    {
        QFETCH(bool, on);
        QFETCH(QByteArray, bytes);
        const QString folder = QFileInfo(m_marker).absolutePath();
        // Removing the whole folder makes the setter create it again. removeRecursively() also
        // succeeds when the folder does not exist.
        QVERIFY(QDir(folder).removeRecursively());

        EmailUi ui(nullptr, nullptr);
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        ui.setTakeoverEnabled(on);
        QCOMPARE(readFile(m_marker), bytes);
        // Longer content shows whether the file is truncated: writing "1\n" over it without
        // truncation would leave "1\nmething longer than two bytes\n".
        writeFile(m_marker, "something longer than two bytes\n");
        ui.setTakeoverEnabled(on);
        QCOMPARE(readFile(m_marker), bytes);
        // One signal for each of the two setter calls; the direct write to the file in between
        // announces nothing.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(ui.takeoverEnabled(), on);
    }

    void unwritableMarker_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("heldBefore");
        QTest::addColumn<QStringList>("after");
        // A failed write must not stop the switch from acting for the running session, so each row
        // also expects the line of the release or claim that follows the warning.
        QTest::newRow("off while held: still released") << false << true << QStringList{kReleased};
        QTest::newRow("on while not held: still claimed") << true << false << QStringList{kOwning};
    }

    void unwritableMarker()
    {
        QFETCH(bool, on);
        QFETCH(bool, heldBefore);
        QFETCH(QStringList, after);
        // Opening a folder for writing fails even for the superuser, for whom permission bits
        // would not stop the write.
        QVERIFY(QDir().mkpath(m_marker));
        EmailUi ui(nullptr, nullptr);
        if (heldBefore)
            QVERIFY(ui.claimService());
        QSignalSpy changed(&ui, &EmailUi::takeoverChanged);
        LogCapture log;
        ui.setTakeoverEnabled(on);
        // The warning comes first because the value is written before the name is claimed or
        // released.
        const QStringList expected = QStringList{
                QStringLiteral("W [dovrik][dbus] cannot write ") + m_marker
                + QString::fromUtf8(" — the switch will not survive a restart and the dispatcher keeps handing back")}
                + after;
        QCOMPARE(log.handoffLines(), expected);
        QCOMPARE(changed.count(), 1);
        // In both rows the live state ends up equal to the requested one, although the stored
        // value does not.
        QCOMPARE(ui.takeoverActive(), on);
        // Nothing was stored: an absent or unreadable marker reads on.
        QVERIFY(ui.takeoverEnabled());
    }
};

// No window is created here, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestBusClaim)
#include "tst_busclaim.moc"
