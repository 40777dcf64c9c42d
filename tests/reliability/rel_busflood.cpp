// Floods of bus requests from several client connections, before and after
// the user interface is ready: nothing may be lost and every connection's
// requests must come out in the order that connection sent them.

#include "busnames.h"
#include "emailui.h"
#include "figures.h"
#include "shareintake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Floods the service from threads that each use their own bus connection while the main thread
// runs the event loop that answers them, then compares what EmailUi emitted with what was sent.
// Ids encode the client and a running number, so the received lists show loss, repeats and
// reordering per connection. Threads report through atomic counters, and the results are compared
// only after the threads are joined.
constexpr int kClients = 4;
constexpr int kPerPhase = 1500;

// Client k sends ids k * 1000000 + i; compose requests carry the same id in
// their subject, so both kinds can be checked for order together.
void sendPhase(int client, int phase, std::atomic<int> &failures)
{
    // The name differs per client and phase because connectToBus() returns the existing connection
    // for a name already in use, which would merge senders whose order is checked separately.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QStringLiteral("flood-%1-%2").arg(client).arg(phase));
    for (int i = 0; i < kPerPhase; ++i) {
        // For client 2, phase 1, i = 5 this gives 2001505: a compose, since 5 % 3 is 2, that also
        // waits for its reply, since 5 % 5 is 0. The part below 1000000 runs from 0 to 2999 over
        // both phases, so clients' ids cannot overlap.
        const int id = client * 1000000 + phase * kPerPhase + i;
        QDBusMessage call;
        if (i % 3 == 2) {
            call = QDBusMessage::createMethodCall(handoff::serviceName, handoff::objectPath,
                                                  QStringLiteral("com.jolla.email.ui"), QStringLiteral("compose"));
            call << QString::number(id) << QString() << QString() << QString() << QString();
        } else {
            call = QDBusMessage::createMethodCall(handoff::serviceName, handoff::objectPath,
                                                  QStringLiteral("com.jolla.email.ui"), QStringLiteral("openMessage"));
            call << id;
        }
        // Every fifth call waits for its reply; the rest are sent without
        // waiting, as fast as the connection takes them.
        if (i % 5 == 0) {
            if (bus.call(call, QDBus::Block, 30000).type() != QDBusMessage::ReplyMessage)
                failures.fetch_add(1);
        } else {
            if (!bus.send(call))
                failures.fetch_add(1);
        }
    }
    // A last blocking call through the object itself: once it is answered,
    // everything this connection sent before has been handled.
    QDBusMessage last = QDBusMessage::createMethodCall(handoff::serviceName, handoff::objectPath,
                                                       QStringLiteral("com.jolla.email.ui"),
                                                       QStringLiteral("openCombinedInbox"));
    if (bus.call(last, QDBus::Block, 60000).type() != QDBusMessage::ReplyMessage)
        failures.fetch_add(1);
    QDBusConnection::disconnectFromBus(bus.name());
}

bool runClients(int phase, std::atomic<int> &failures)
{
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([c, phase, &failures, &done] {
            sendPhase(c, phase, failures);
            done.fetch_add(1);
        });
    // The calls are dispatched on this thread's event loop.
    QElapsedTimer waited;
    waited.start();
    // The clients' blocking calls are answered from this loop, so joining first would leave them
    // waiting until those calls time out. Slices of about 50 ms let the count and the two-minute
    // limit be read again.
    while (done.load() < kClients && waited.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    // Joined even when the time limit ended the loop: the threads hold references to done and
    // failures, and destroying a joinable std::thread ends the process.
    for (auto &t : threads)
        t.join();
    return done.load() == kClients;
}

} // namespace

class RelBusFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    }

    void floodBeforeAndAfterReady()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        QHash<int, QList<int>> received;
        // Splits an id back into client and number: 2001505 is stored as 1505 under key 2. Compose
        // subjects go through the same function, so both request kinds land in one list per
        // client.
        auto record = [&received](int id) { received[id / 1000000].append(id % 1000000); };
        connect(&ui, &EmailUi::openMessageRequested, this, record);
        connect(&ui, &EmailUi::composeRequested, this,
                [record](const QString &subject) { record(subject.toInt()); });

        std::atomic<int> failures{0};
        QElapsedTimer timer;
        timer.start();
        QVERIFY(runClients(0, failures));
        // The clients have finished phase 0, yet nothing may have been emitted: requests that
        // arrive before setReady() are held, and must still come out ahead of those of phase 1.
        QVERIFY(received.isEmpty());
        ui.setReady();
        QVERIFY(runClients(1, failures));
        const qint64 ms = timer.elapsed();
        QCOMPARE(failures.load(), 0);

        for (int c = 0; c < kClients; ++c) {
            const QList<int> ids = received.value(c);
            QCOMPARE(ids.size(), 2 * kPerPhase);
            // Number i must sit at position i, so a gap, a repeat or a swap fails here, as does a
            // phase 0 request delivered after one of phase 1.
            for (int i = 0; i < ids.size(); ++i)
                QCOMPARE(ids.at(i), i);
        }
        reportFigure(QStringLiteral("bus flood: connections x requests, all delivered in order"),
                     QStringLiteral("%1 x %2").arg(kClients).arg(2 * kPerPhase));
        // 12000 requests in 2000 ms give 6000 per second; the closing openCombinedInbox calls are
        // not counted, and qMax avoids dividing by zero.
        reportFigure(QStringLiteral("bus flood: requests per second"),
                     QString::number(qint64(kClients * 2 * kPerPhase * 1000.0 / qMax<qint64>(ms, 1))));
        ui.setTakeoverEnabled(false);
    }

    // Small shares in a row from another connection: each gets a request
    // folder of its own, holding exactly its content.
    void manySmallShares()
    {
        constexpr int kShares = 300;
        EmailUi ui(nullptr, nullptr);
        ui.setTakeoverEnabled(true);
        QVERIFY(ui.takeoverActive());
        ui.setReady();
        QList<QVariantList> received;
        connect(&ui, &EmailUi::shareRequested, this,
                [&received](const QVariantList &files) { received.append(files); });

        std::atomic<int> failures{0};
        std::atomic<bool> done{false};
        std::thread client([&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                QStringLiteral("share-flood"));
            for (int i = 0; i < kShares; ++i) {
                QDBusMessage call = QDBusMessage::createMethodCall(
                        handoff::serviceName, handoff::shareObjectPath, QStringLiteral("org.sailfishos.share"),
                        QStringLiteral("share"));
                const QVariantMap content{{QStringLiteral("data"), QByteArray("share ") + QByteArray::number(i)},
                                          {QStringLiteral("name"), QStringLiteral("note.txt")},
                                          {QStringLiteral("type"), QStringLiteral("text/plain")}};
                call << QVariantMap{{QStringLiteral("resources"), QVariantList{content}},
                                    {QStringLiteral("linkTitle"), QString::number(i)}};
                // Waiting for each reply keeps one share in flight at a time, so received can be
                // compared by index below.
                if (bus.call(call, QDBus::Block, 30000).type() != QDBusMessage::ReplyMessage)
                    failures.fetch_add(1);
            }
            QDBusConnection::disconnectFromBus(bus.name());
            done.store(true);
        });
        QElapsedTimer waited;
        waited.start();
        while (!done.load() && waited.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        // Joined before the first QCOMPARE, which on failure returns from the function and would
        // destroy locals the thread still uses.
        client.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(received.size(), kShares);

        QSet<QString> folders;
        for (int i = 0; i < kShares; ++i) {
            QCOMPARE(received.at(i).size(), 1);
            const QString path = received.at(i).at(0).toMap().value(QStringLiteral("path")).toString();
            QFile staged(path);
            QVERIFY(staged.open(QIODevice::ReadOnly));
            QCOMPARE(staged.readAll(), QByteArray("share ") + QByteArray::number(i));
            folders.insert(QFileInfo(path).absolutePath());
        }
        // The shares all carry the name note.txt, and a set drops repeats, so 300 entries mean 300
        // different folders.
        QCOMPARE(folders.size(), kShares);
        // Counts what is on disk as well, so the staging folder must hold no other folders when
        // this test starts.
        QCOMPARE(QDir(shareStagingFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), kShares);
        reportFigure(QStringLiteral("share flood: shares in a row, each in its own request folder"),
                     QString::number(kShares));
        ui.setTakeoverEnabled(false);
    }
};

QTEST_GUILESS_MAIN(RelBusFlood)
#include "rel_busflood.moc"
