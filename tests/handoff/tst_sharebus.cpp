// The share interface on the private bus: EmailUi claims the name and
// exports its share object at "/share", which is called from a second
// connection of this process and from gdbus, with values nested the way
// other applications send them.

#include "emailui.h"
#include "messagecapture.h"
#include "sharelog.h"
#include "shareintake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kSharePath = QStringLiteral("/share");
const QString kShareInterface = QStringLiteral("org.sailfishos.share");

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so the comparison in the calling test is what
    // fails.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives one name for each entry, in order. An entry without a name adds an empty string, so the
// list keeps its length and the gap shows in a comparison.
QStringList namesOf(const QVariantList &files)
{
    QStringList names;
    for (const QVariant &entry : files)
        names << entry.toMap().value(QStringLiteral("name")).toString();
    return names;
}

} // namespace

// Shares content with m_ui over the bus by two routes, a second connection of this process and a
// gdbus child process. Either way EmailUi emits shareRequested, the handler connected in
// initTestCase appends its arguments to m_requests, and the tests read them there. init() empties
// that list before each test function and data row, so one share must leave exactly one request.
// Sender and receiver share a process, so both helpers keep the event loop running while they
// wait.
class TestShareBus : public QObject
{
    Q_OBJECT

    QTemporaryDir m_outside;
    // Lies outside the application's own data, so it is expected to be handed on under its own
    // path.
    QString m_outsideFile;
    // Lies in the application's data directory, so sharing it is expected to be refused with a
    // warning.
    QString m_ownFile;
    QString m_callerName = QStringLiteral("share-caller");
    // QDBusConnection has no default constructor. This starts out unconnected and is replaced in
    // initTestCase.
    QDBusConnection m_caller{QString()};
    EmailUi m_ui{nullptr, nullptr};
    QList<ShareRequest> m_requests;

    // Calls share on "/share" from the second connection; false when no
    // empty reply came.
    bool callFromOtherConnection(const QVariantMap &config)
    {
        // Addressed to the unique name of the receiving connection, so the call reaches this
        // process whoever owns the well-known name.
        QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), kSharePath,
                                                           kShareInterface, QStringLiteral("share"));
        call << config;
        // A blocking call would stop the thread that has to answer it, and would end in a timeout.
        QDBusPendingCallWatcher watcher(m_caller.asyncCall(call));
        // The reply may already be in, in which case the signal would not come again; hence
        // isFinished() is asked before waiting.
        QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
        if (!watcher.isFinished() && !finished.wait(10000))
            return false;
        // An error reply counts as failure, and so does a reply that carries values.
        return !watcher.isError() && watcher.reply().arguments().isEmpty();
    }

    // Runs gdbus call with text as the configuration; returns its exit
    // status, or -1 when it did not end in time.
    int callFromGdbus(const QString &text, QByteArray *output = nullptr)
    {
        QProcess gdbus;
        // Puts gdbus's error text into the same output, where a failed comparison can show it.
        gdbus.setProcessChannelMode(QProcess::MergedChannels);
        // The cast picks the overload with exit code and status.
        QSignalSpy finished(&gdbus, static_cast<void (QProcess::*)(int, QProcess::ExitStatus)>(&QProcess::finished));
        // gdbus gives up after 10 seconds, before the 15 seconds allowed below, so an unanswered
        // call normally ends with gdbus's own error and not with the kill.
        gdbus.start(QStringLiteral("gdbus"),
                    {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--timeout"),
                     QStringLiteral("10"), QStringLiteral("--dest"), QDBusConnection::sessionBus().baseService(),
                     QStringLiteral("--object-path"), kSharePath, QStringLiteral("--method"),
                     kShareInterface + QStringLiteral(".share"), text});
        // The event loop must run meanwhile: this process answers the call.
        if (!finished.wait(15000)) {
            gdbus.kill();
            // kill() does not wait; the process should be gone before the QProcess object is
            // destroyed.
            gdbus.waitForFinished(5000);
            return -1;
        }
        if (output)
            *output = gdbus.readAll();
        // The exit code means something only after a normal exit, so a crash is reported as -1
        // too.
        return gdbus.exitStatus() == QProcess::NormalExit ? gdbus.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        // Qt builds the AppDataLocation path from these two names, so they are set before that
        // path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        QVERIFY(m_outside.isValid());
        m_outsideFile = m_outside.path() + QStringLiteral("/shared.txt");
        QFile f(m_outsideFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("outside");
        f.close();
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // The directory need not exist yet, and opening a file for writing does not create it.
        QVERIFY(QDir().mkpath(appData));
        m_ownFile = appData + QStringLiteral("/own.txt");
        QFile own(m_ownFile);
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("own");
        own.close();

        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
        m_ui.setReady();
        // Connected before the name is claimed, so that no request from the bus can go unrecorded.
        connect(&m_ui, &EmailUi::shareRequested, this,
                [this](const QVariantList &files, const QString &subject, const QString &body) {
                    // Stores copies, as the references may not outlast the signal.
                    m_requests.append(ShareRequest{files, subject, body});
                });
        QVERIFY(m_ui.claimService());
        // Opens a connection of its own under this name. sessionBus() would return the shared one,
        // and the call would not come from a second client.
        m_caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_callerName);
        QVERIFY(m_caller.isConnected());
    }

    void cleanupTestCase()
    {
        m_ui.setTakeoverEnabled(false);
        // Qt keeps a named connection in its own table until it is removed by name.
        QDBusConnection::disconnectFromBus(m_callerName);
    }

    void init()
    {
        m_requests.clear();
    }

    void interfaceAsSeenFromOutside()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), kSharePath,
                                                           QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                                           QStringLiteral("Introspect"));
        QDBusPendingCallWatcher watcher(m_caller.asyncCall(call));
        QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
        QVERIFY(watcher.isFinished() || finished.wait(10000));
        QVERIFY(!watcher.isError());
        const QString xml = watcher.reply().arguments().value(0).toString();
        const QString head = QStringLiteral("<interface name=\"org.sailfishos.share\">");
        const int start = xml.indexOf(head);
        QVERIFY2(start >= 0, qPrintable(xml));
        // Cuts out this one interface. The same object also shows standard ones such as
        // Introspectable, whose methods would spoil the counts below.
        const QString block = xml.mid(start, xml.indexOf(QStringLiteral("</interface>"), start) - start);
        QCOMPARE(block.count(QStringLiteral("<method ")), 1);
        // Compared as text, line break and indentation included. The type a{sv} is a map from
        // strings to variants, which is what both callers send.
        QVERIFY2(block.contains(QStringLiteral("<method name=\"share\">\n"
                                               "      <arg name=\"shareActionConfiguration\" type=\"a{sv}\" direction=\"in\"/>\n")),
                 qPrintable(block));
        // The "in" argument is the only one, so the reply has no values.
        QCOMPARE(block.count(QStringLiteral("<arg ")), 1);
        // With that annotation callers would not expect a reply, yet both helpers here wait for
        // one.
        QVERIFY(!block.contains(QStringLiteral("NoReply")));
        QVERIFY(!block.contains(QStringLiteral("<signal")));
        QVERIFY(!block.contains(QStringLiteral("<property")));
    }

    // As the platform's dispatcher calls: the maps inside the list arrive
    // wrapped by the bus library.
    void shareFromAnotherConnection()
    {
        // One resource of each form: a path, bytes with a file name, and plain text. The byte
        // count of 5 is given because the data ends in a NUL, which a plain C string would lose.
        const QVariantMap config{
                {QStringLiteral("resources"),
                 QVariantList{m_outsideFile,
                              QVariantMap{{QStringLiteral("data"), QByteArray("\x89PNG\x00", 5)},
                                          {QStringLiteral("type"), QStringLiteral("image/png")},
                                          {QStringLiteral("name"), QStringLiteral("pics/a.png")}},
                              QVariantMap{{QStringLiteral("data"), QByteArray("note")},
                                          {QStringLiteral("type"), QStringLiteral("text/plain")}}}},
                {QStringLiteral("linkTitle"), QVariant::fromValue(QDBusVariant(QStringLiteral("Holiday")))}};
        // Has to exist before the call, or the log line checked at the end would be missed.
        MessageCapture messages;
        QVERIFY(callFromOtherConnection(config));

        QCOMPARE(m_requests.size(), 1);
        const ShareRequest request = m_requests.at(0);
        // Three resources give two files: the plain text goes into the body, and pics/a.png keeps
        // just its last part as name.
        QCOMPARE(namesOf(request.files), (QStringList{QStringLiteral("shared.txt"), QStringLiteral("a.png")}));
        QCOMPARE(request.files.at(0).toMap().value(QStringLiteral("path")).toString(), m_outsideFile);
        const QVariantMap staged = request.files.at(1).toMap();
        QCOMPARE(staged.value(QStringLiteral("mimeType")).toString(), QStringLiteral("image/png"));
        // The content must come back with all 5 bytes, the final NUL included.
        QCOMPARE(readFile(staged.value(QStringLiteral("path")).toString()), QByteArray("\x89PNG\x00", 5));
        QCOMPARE(request.body, QStringLiteral("note"));
        // The title was sent in an extra variant and has to be unwrapped.
        QCOMPARE(request.subject, QStringLiteral("Holiday"));
        // kFileCount is a format string; filled in with 2, it must have been logged exactly once.
        QCOMPARE(messages.count(QtDebugMsg, QString::asprintf(sharelog::kFileCount, 2)), 1);
    }

    // Values nested in variants, written the way gdbus and GLib programs
    // send them (a b'' byte string ends in a NUL); malformed ones among them
    // must neither crash the receiver nor contribute anything.
    void shareFromGdbus_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<int>("refused");

        // The doubled brackets are variants inside variants. OUTSIDE becomes shared.txt, and
        // ../../n.bin is cut down to n.bin. The text "hello", without its closing NUL, and the
        // status "busy" of the entry with empty data are joined by a line break to form the body.
        QTest::newRow("nested variants")
                << "{'resources': <[<'OUTSIDE'>,"
                   " <{'data': <<b'bytes'>>, 'type': <'application/x-test'>, 'name': <'../../n.bin'>}>,"
                   " <{'data': <b'hello'>, 'type': <<'text/plain'>>}>,"
                   " <{'data': <@ay []>, 'status': <'busy'>}>]>,"
                   " 'linkTitle': <<'Subject'>>}"
                << QStringList{QStringLiteral("shared.txt"), QStringLiteral("n.bin")} << "hello\nbusy"
                << "Subject" << 0;
        // The path that replaces OUTSIDE begins with a slash, which gives the usual three slashes
        // of a file URL.
        QTest::newRow("file URL") << "{'resources': <[<'file://OUTSIDE'>]>}"
                                  << QStringList{QStringLiteral("shared.txt")} << "" << "" << 0;
        // An array of plain strings is a different D-Bus type from the array of variants above.
        // The refused file must not take its neighbour with it.
        QTest::newRow("resources as a string array")
                << "{'resources': <['OUTSIDE', 'OWN']>}" << QStringList{QStringLiteral("shared.txt")} << ""
                << "" << 1;
        QTest::newRow("own data refused") << "{'resources': <[<'OWN'>]>}" << QStringList{} << "" << "" << 1;
        // Numbers are passed over without a refusal, and the title next to them still counts.
        QTest::newRow("array of integers") << "{'resources': <[1, 2]>, 'linkTitle': <'t'>}" << QStringList{}
                                           << "" << "t" << 0;
        // Keys that are not strings make a map useless both as a resource and as a title.
        QTest::newRow("dictionary with integer keys")
                << "{'resources': <[<{1: 'x'}>]>, 'linkTitle': <{2: 'y'}>}" << QStringList{} << "" << "" << 0;
        // Here the data is a string and not a byte array, and is still accepted as text.
        QTest::newRow("dictionary of strings as content")
                << "{'resources': <[<{'data': 'abc', 'type': 'text/plain'}>]>}" << QStringList{}
                << "abc" << "" << 0;
        // The path inside the structure must not be picked out and shared; the same goes for the
        // inner array in the next row.
        QTest::newRow("structure") << "{'resources': <[<('OUTSIDE', 1)>]>}" << QStringList{} << "" << ""
                                   << 0;
        QTest::newRow("array of arrays") << "{'resources': <[['OUTSIDE']]>}" << QStringList{} << "" << ""
                                         << 0;
        // The prefix gives the empty dictionary its type. A request is still expected, with no
        // files and no text.
        QTest::newRow("empty configuration") << "@a{sv} {}" << QStringList{} << "" << "" << 0;
    }

    void shareFromGdbus()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, names);
        QFETCH(QString, body);
        QFETCH(QString, subject);
        QFETCH(int, refused);

        // The real paths are known only at run time, so the rows carry these two words in their
        // place.
        config.replace(QStringLiteral("OUTSIDE"), m_outsideFile).replace(QStringLiteral("OWN"), m_ownFile);
        MessageCapture messages;
        QByteArray output;
        QCOMPARE(callFromGdbus(config, &output), 0);
        QCOMPARE(output.trimmed(), QByteArray("()"));

        // Checked without further waiting: the request must have been signalled by the time gdbus
        // has ended.
        QCOMPARE(m_requests.size(), 1);
        const ShareRequest request = m_requests.at(0);
        QCOMPARE(namesOf(request.files), names);
        QCOMPARE(request.body, body);
        QCOMPARE(request.subject, subject);
        QCOMPARE(messages.count(QtWarningMsg, QString::fromLatin1(sharelog::kRefusedOwnData)), refused);
        // The count is logged for an empty list too, as 0, and refused files are not part of it.
        QCOMPARE(messages.count(QtDebugMsg, QString::asprintf(sharelog::kFileCount, int(names.size()))), 1);
        // The listed files must exist when the request arrives, those written from sent bytes as
        // well as those shared by path.
        for (const QVariant &entry : request.files) {
            const QString path = entry.toMap().value(QStringLiteral("path")).toString();
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        }
    }
};

QTEST_GUILESS_MAIN(TestShareBus)
#include "tst_sharebus.moc"
