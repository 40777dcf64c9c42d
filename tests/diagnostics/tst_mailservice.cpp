// MailService against a stand-in service manager on the test's private bus.

#include "mailservice.h"
#include "mailservicetestutil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <memory>

namespace {

const QString kManagerName = QStringLiteral("org.freedesktop.systemd1");
const QString kExpectedCall = QStringLiteral(
        "RestartUnit\torg.freedesktop.systemd1.Manager\tmessageserver5.service\treplace");

// The stand-in service manager, one process per test.
class FakeSystemd
{
public:
    // The watcher exists before the process starts, so a name taken early is not missed. Starting
    // and registering have 10 seconds each, and the outcome is kept for started(), since a
    // constructor has no result for a test to check.
    explicit FakeSystemd(const QString &mode)
    {
        QDBusServiceWatcher watcher(kManagerName, QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        // The child's error output goes straight through, which leaves its standard output as the
        // pipe that calls() reads.
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral(DOVRIK_FAKE_SYSTEMD), {mode});
        // Cheapest check first: a registration already recorded by the spy, then a wait for the
        // signal, then a direct question to the bus in case the name is held although no signal
        // was seen.
        m_started = m_proc.waitForStarted(10000)
                && (registered.count() > 0 || registered.wait(10000) || isRegistered());
    }

    ~FakeSystemd()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        // The next stand-in can only take the name once this one is gone.
        QDBusServiceWatcher watcher(kManagerName, QDBusConnection::sessionBus(),
                                    QDBusServiceWatcher::WatchForUnregistration);
        QSignalSpy unregistered(&watcher, &QDBusServiceWatcher::serviceUnregistered);
        m_proc.terminate(); // SIGTERM to its pid
        m_proc.waitForFinished(10000);
        // The bus is asked first, because with the name already free there is no reason to sit out
        // the 10 seconds.
        if (isRegistered())
            unregistered.wait(10000);
    }

    bool started() const { return m_started; }

    // The calls it has seen, waiting (bounded) until there are `count`.
    QStringList calls(int count)
    {
        // One budget of 10 seconds covers all rounds: if the first of two expected calls shows up
        // after 3 seconds, the next wait gets at most 7. On timeout the shorter list is returned
        // and the caller's comparison fails. Surplus calls already read are returned too, so an
        // unwanted repeat shows up as a mismatch.
        QElapsedTimer clock;
        clock.start();
        while (true) {
            // Output is kept across calls to this method, so `count` means calls since the process
            // started, not since the last look.
            m_out += m_proc.readAllStandardOutput();
            QStringList seen;
            for (const QByteArray &line : m_out.split('\n')) {
                if (line.startsWith("RestartUnit"))
                    seen << QString::fromUtf8(line);
            }
            const qint64 left = 10000 - clock.elapsed();
            if (seen.size() >= count || left <= 0)
                return seen;
            // This blocks without running the test's event loop, so signals of the service that
            // depend on it are not delivered meanwhile.
            m_proc.waitForReadyRead(int(left));
        }
    }

private:
    static bool isRegistered()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(kManagerName);
    }

    QProcess m_proc;
    QByteArray m_out;
    bool m_started = false;
};

// The service is the parent of its pending call watchers, so their number tells how many calls it
// still keeps track of.
int watchersOf(const MailService &service)
{
    return service.findChildren<QDBusPendingCallWatcher *>().size();
}

// Objects given to deleteLater() vanish only when their delete event is delivered. Forcing that
// here lets a test check for leftover watchers at once; the null receiver means objects of this
// thread in general.
void deliverDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestMailService : public QObject
{
    Q_OBJECT

private slots:
    // A failure here makes Qt Test skip the other tests, which would otherwise fail for lack of a
    // bus rather than because of the service.
    void initTestCase()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void metaObjectIsTheWholeContract()
    {
        const QMetaObject &mo = MailService::staticMetaObject;
        QCOMPARE(mo.className(), "MailService");
        QCOMPARE(mo.superClass(), &QObject::staticMetaObject);
        // Subtracting the offset leaves out what QObject itself brings, so a newly added signal,
        // slot or invokable breaks this count.
        QCOMPARE(mo.methodCount() - mo.methodOffset(), 3);

        // The meta-object lists signals ahead of other methods, hence index 0 for finished(bool)
        // and the two invokables after it.
        const QMetaMethod finished = mo.method(mo.methodOffset());
        QCOMPARE(finished.methodSignature(), QByteArray("finished(bool)"));
        QCOMPARE(finished.methodType(), QMetaMethod::Signal);
        QCOMPARE(finished.parameterNames(), QList<QByteArray>({"ok"}));
        const QMetaMethod lastError = mo.method(mo.methodOffset() + 1);
        QCOMPARE(lastError.methodSignature(), QByteArray("lastError()"));
        // Method, as opposed to Slot, is the type of a Q_INVOKABLE function; turning it into a
        // slot would fail here.
        QCOMPARE(lastError.methodType(), QMetaMethod::Method);
        QCOMPARE(lastError.returnType(), int(QMetaType::QString));
        const QMetaMethod restart = mo.method(mo.methodOffset() + 2);
        QCOMPARE(restart.methodSignature(), QByteArray("restart()"));
        QCOMPARE(restart.methodType(), QMetaMethod::Method);
        QCOMPARE(restart.returnType(), int(QMetaType::Void));

        QCOMPARE(mo.propertyCount() - mo.propertyOffset(), 0);
        QCOMPARE(mo.enumeratorCount() - mo.enumeratorOffset(), 0);
        QCOMPARE(mo.classInfoCount() - mo.classInfoOffset(), 0);
    }

    void acceptedRestart()
    {
        FakeSystemd manager(QStringLiteral("job"));
        QVERIFY(manager.started());
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);
        MessageCatcher caught;

        // Called by name through the meta-object, the way QML reaches it.
        QVERIFY(QMetaObject::invokeMethod(&service, "restart"));
        // Checked before the event loop runs: restart() must return with the call still pending,
        // so there is one watcher and no signal yet.
        QCOMPARE(finished.count(), 0);
        QCOMPARE(watchersOf(service), 1);

        QVERIFY(finished.wait(15000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(service.lastError(), QString());
        QCOMPARE(manager.calls(1), QStringList(kExpectedCall));

        // A successful restart is logged as well, at warning level, and without a source file in
        // the message context.
        const QList<CaughtMessage> lines = caught.ours();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtWarningMsg);
        QCOMPARE(lines.first().text, QStringLiteral("[sync] mail service restart requested"));
        QVERIFY(!lines.first().hasFile);

        deliverDeferredDeletes();
        QCOMPARE(watchersOf(service), 0);
    }

    void refusedRestart_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("catalogue");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("warning");
        // The error text is the plain reply. In the warning it appears as a quoted string, so its
        // inner quotes gain backslashes and a pair of quotes surrounds it.
        QTest::newRow("error with a message")
                << "error" << QString() << "Unit \"messageserver5.service\" not found."
                << "[sync] restarting the mail service failed: \"Unit \\\"messageserver5.service\\\" not found.\"";
        // An empty message from the manager is replaced by a text of the service's own, so
        // lastError() is not left empty after a failure.
        QTest::newRow("error without a message")
                << "empty-error" << QString() << "refused, without a reason given"
                << "[sync] restarting the mail service failed: \"refused, without a reason given\"";
        // The replacement text follows the installed catalogue, while the start of the log line
        // stays English.
        QTest::newRow("error without a message, translated")
                << "empty-error" << "mailservice-de.qm" << QString::fromUtf8("abgelehnt, ohne Angabe von Gründen")
                << QString::fromUtf8("[sync] restarting the mail service failed: \"abgelehnt, ohne Angabe von Gründen\"");
    }

    void refusedRestart()
    {
        QFETCH(QString, mode);
        QFETCH(QString, catalogue);
        QFETCH(QString, error);
        QFETCH(QString, warning);
        // Declared ahead of the service and installed before restart(), so the translation is in
        // place when the error text is made.
        QTranslator translator;
        if (!catalogue.isEmpty()) {
            QVERIFY(translator.load(QStringLiteral(DOVRIK_FIXTURE_QM_DIR "/") + catalogue));
            QVERIFY(QCoreApplication::installTranslator(&translator));
        }
        FakeSystemd manager(mode);
        QVERIFY(manager.started());
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);
        MessageCatcher caught;

        service.restart();
        QVERIFY(finished.wait(15000));

        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(service.lastError(), error);
        QCOMPARE(manager.calls(1), QStringList(kExpectedCall));
        const QList<CaughtMessage> lines = caught.ours();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtWarningMsg);
        QCOMPARE(lines.first().text, warning);
        QVERIFY(!lines.first().hasFile);
        // Reached only if the checks pass; after an early return the translator's destructor
        // uninstalls it, so the next row starts untranslated either way.
        QCoreApplication::removeTranslator(&translator);
    }

    // Each restart() starts with an empty error; only a failure sets it.
    void successAfterFailureClearsTheError()
    {
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);
        {
            FakeSystemd manager(QStringLiteral("error"));
            QVERIFY(manager.started());
            service.restart();
            QVERIFY(finished.wait(15000));
            QVERIFY(!service.lastError().isEmpty());
        }
        FakeSystemd manager(QStringLiteral("job"));
        QVERIFY(manager.started());
        service.restart();
        // No event loop has run since restart(), so the empty text here comes from the call itself
        // and not from the successful reply.
        QCOMPARE(service.lastError(), QString());
        QVERIFY(finished.wait(15000));
        // The spy holds the signals of both restarts; the last one belongs to the second.
        QCOMPARE(finished.last().first().toBool(), true);
        QCOMPARE(service.lastError(), QString());
    }

    // Waits out the whole reply timeout once.
    void unansweredCallTimesOut()
    {
        FakeSystemd manager(QStringLiteral("silent"));
        QVERIFY(manager.started());
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);
        MessageCatcher caught;
        QElapsedTimer clock;
        clock.start();

        service.restart();
        // Seeing the call arrive first proves that what follows is a missing reply, not a call
        // that never got out.
        QCOMPARE(manager.calls(1), QStringList(kExpectedCall));
        // The bus library's default would be 25 s.
        QVERIFY(finished.wait(20000));

        // The clock started before the call, so this is a lower bound on the reply timeout; the
        // wait above gives the upper one.
        QVERIFY2(clock.elapsed() >= 9500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(finished.first().first().toBool(), false);
        // The wording comes from the bus library, so only its beginning is compared.
        QVERIFY2(service.lastError().startsWith(QLatin1String("Did not receive a reply")),
                 qPrintable(service.lastError()));
        QCOMPARE(caught.ours().size(), 1);
        QCOMPARE(caught.ours().first().text, QStringLiteral("[sync] restarting the mail service failed: \"")
                 + service.lastError() + QLatin1Char('"'));
    }

    void overlappingCallsEachFinish()
    {
        FakeSystemd manager(QStringLiteral("job"));
        QVERIFY(manager.started());
        MailService service;
        QSignalSpy finished(&service, &MailService::finished);

        service.restart();
        service.restart();
        // A second restart() during a pending one is neither dropped nor merged; each has its own
        // watcher.
        QCOMPARE(watchersOf(service), 2);

        // Waiting for one signal could end with just the first reply delivered, so the count is
        // polled instead.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2, 15000);
        QCOMPARE(finished.at(0).first().toBool(), true);
        QCOMPARE(finished.at(1).first().toBool(), true);
        QCOMPARE(manager.calls(2), QStringList({kExpectedCall, kExpectedCall}));
        deliverDeferredDeletes();
        QCOMPARE(watchersOf(service), 0);
    }

    void destroyedWhileACallIsInFlight()
    {
        FakeSystemd manager(QStringLiteral("job"));
        QVERIFY(manager.started());
        int finishedSignals = 0;
        auto *service = new MailService;
        connect(service, &MailService::finished, this, [&finishedSignals] { ++finishedSignals; });

        service->restart();
        // Deleting the service deletes its child watchers, so the reply arrives with nobody left
        // to handle it.
        delete service;

        // Replies come in order: once the ping is answered, the reply to the
        // restart has reached this process too.
        QCOMPARE(manager.calls(1), QStringList(kExpectedCall));
        const QDBusMessage pong = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                kManagerName, QStringLiteral("/org/freedesktop/systemd1"),
                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")));
        QCOMPARE(pong.type(), QDBusMessage::ReplyMessage);
        // Gives anything still queued for delivery its chance to run, so a signal that came late
        // would be counted below.
        QCoreApplication::processEvents();
        deliverDeferredDeletes();

        QCOMPARE(finishedSignals, 0);
    }
};

// Sets up a QCoreApplication without any GUI, which gives the event loop that the spies' waits
// rely on.
QTEST_GUILESS_MAIN(TestMailService)
#include "tst_mailservice.moc"
