// The com.jolla.email.ui interface, called from another bus connection as
// other applications would call it.

#include "emailui.h"
#include "requestlog.h"
#include "windowrig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QXmlStreamReader>

namespace {

const QString kService = QStringLiteral("com.jolla.email.ui");
const QString kPath = QStringLiteral("/com/jolla/email/ui");
const QString kInterface = QStringLiteral("com.jolla.email.ui");

// Builds a call without sending it. The C++ type inside each QVariant decides the D-Bus signature:
// an int becomes "i", and one QStringList becomes a single argument "as". A wrong type in the list
// is therefore sent as it stands and not converted.
QDBusMessage uiCall(const QString &method, const QVariantList &args)
{
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    msg.setArguments(args);
    return msg;
}

// One line per method of the named interface: name, arguments with their
// direction, then the annotations, in document order.
QStringList describeInterface(const QString &xml, const QString &interface)
{
    // An input argument named accountId of type i on openInbox would give "openInbox
    // accountId:i:in". Comparing such lines ignores white space and layout in the XML but keeps
    // the order of methods and arguments.
    QStringList out;
    QXmlStreamReader r(xml);
    // True only between the start and end tags of the wanted interface, so standard interfaces in
    // the same document, such as the introspection one, are skipped.
    bool inside = false;
    while (!r.atEnd()) {
        r.readNext();
        // Reads from the element the reader stands on at the moment of the call. A missing
        // attribute gives an empty string, which then shows up in the line.
        const auto attr = [&r](const char *n) { return r.attributes().value(QLatin1String(n)).toString(); };
        // The branches for arguments and annotations extend the last line, so they need a method
        // to have come before them. Any other element inside the interface, such as a signal or a
        // property, gets a line of its own and so breaks the comparison.
        if (r.isStartElement() && r.name() == QLatin1String("interface"))
            inside = attr("name") == interface;
        else if (r.isEndElement() && r.name() == QLatin1String("interface"))
            inside = false;
        else if (inside && r.isStartElement() && r.name() == QLatin1String("method"))
            out << attr("name");
        else if (inside && r.isStartElement() && r.name() == QLatin1String("arg"))
            out.last() += QStringLiteral(" %1:%2:%3").arg(attr("name"), attr("type"), attr("direction"));
        else if (inside && r.isStartElement() && r.name() == QLatin1String("annotation"))
            out.last() += QStringLiteral(" @%1=%2").arg(attr("name"), attr("value"));
        else if (inside && r.isStartElement())
            out << QStringLiteral("unexpected ") + r.name().toString();
    }
    // atEnd() is also true after a parse error, so without this line a document cut short would
    // look like a complete, shorter one.
    if (r.hasError())
        out << QStringLiteral("parse error: ") + r.errorString();
    return out;
}

} // namespace

// EmailUi and the caller share one thread but use separate connections, so each call really
// travels through the bus. This works only while the event loop runs, which is why every answer is
// awaited through callAndWait().
class TestEmailUiAdaptor : public QObject
{
    Q_OBJECT

    QDBusConnection m_client{QString()};

    // Waits, bounded, for the reply; order, when given, gets "reply" the
    // moment it arrives.
    QDBusMessage callAndWait(const QDBusMessage &msg, QStringList *order = nullptr)
    {
        // The call must not block: the object that answers lives in this same thread and could not
        // handle the message while the thread was stuck waiting. The limit is 60000 milliseconds,
        // one minute.
        QDBusPendingCallWatcher watcher(m_client.asyncCall(msg, 60000));
        // Connected before the event loop runs again, so the reply cannot slip past, and its line
        // lands in the list in true order with whatever the request log writes there.
        if (order)
            connect(&watcher, &QDBusPendingCallWatcher::finished, [order] { *order << QStringLiteral("reply"); });
        QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
        // When the reply is already in, finished might not be emitted again, and waiting for it
        // would use up the full minute.
        if (!watcher.isFinished())
            finished.wait(60000);
        return watcher.reply();
    }

private slots:
    void initTestCase()
    {
        // The names must be set before the first EmailUi is created, because the marker path and
        // the staging folder depend on them.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_client = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("client"));
        QVERIFY(m_client.isConnected());
    }

    void cleanup()
    {
        QDBusConnection::sessionBus().unregisterService(kService);
        // One test turns the switch off and so writes the marker; left in place, it would stop the
        // claim in every test that runs after it.
        QFile::remove(EmailUi::takeoverMarkerPath());
    }

    void methodsForward_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QString>("delivered");
        QTest::newRow("openMessage") << "openMessage" << QVariantList{42} << "openMessage 42";
        QTest::newRow("openCombinedInbox") << "openCombinedInbox" << QVariantList{} << "openCombinedInbox";
        QTest::newRow("openInbox") << "openInbox" << QVariantList{3} << "openInbox 3";
        // Both reply methods end up as a plain request to open the message, with the id kept.
        QTest::newRow("replyToMessage") << "replyToMessage" << QVariantList{5} << "openMessage 5";
        QTest::newRow("replyAllToMessage") << "replyAllToMessage" << QVariantList{9} << "openMessage 9";
        QTest::newRow("compose") << "compose" << QVariantList{"Subj", "to@x.org", "cc@x.org", "bcc@x.org", "Body"}
                                 << "compose Subj|to@x.org|cc@x.org|bcc@x.org|Body";
        // Both entries end in a single compose request: the address after the scheme and the bare
        // one are trimmed and joined with a comma and a space, and "%20" in the subject is decoded
        // to a space.
        QTest::newRow("mailto")
                << "mailto"
                << QVariantList{QStringList{"mailto:a@x.org?subject=Hi%20you", " b@y.org "}}
                << "compose Hi you|a@x.org, b@y.org|||";
    }

    // The request is delivered before the empty reply is sent.
    void methodsForward()
    {
        QFETCH(QString, method);
        QFETCH(QVariantList, args);
        QFETCH(QString, delivered);
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        // With the gate open before the call arrives, the request is emitted while the call is
        // being handled.
        ui.setReady();
        RequestLog log(&ui);
        // The log and the wait share one list, so a reply that overtook the request would show as
        // "reply" in the first place.
        const QDBusMessage reply = callAndWait(uiCall(method, args), &log.lines);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // The methods return nothing, so a successful reply carries no arguments.
        QCOMPARE(reply.arguments(), QVariantList());
        QCOMPARE(log.lines, (QStringList{delivered, "reply"}));
    }

    void composeBeforeReadyRepliesAtOnce()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        RequestLog log(&ui);
        const QDBusMessage reply = callAndWait(uiCall("compose", {"S", "t@x.org", "", "", "B"}), &log.lines);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // The caller is answered although the request is still held; it does not have to wait
        // until the interface has loaded, and gets no second message when the request is finally
        // delivered.
        QCOMPARE(log.lines, QStringList{"reply"});
        ui.setReady();
        QCOMPARE(log.lines, (QStringList{"reply", "compose S|t@x.org|||B"}));
    }

    void activateWindowWithoutWaiting()
    {
        WindowRig rig;
        EmailUi ui(rig.target, nullptr);
        QVERIFY(ui.claimService());
        RequestLog log(&ui);
        // This held request already brings the window forward, so it has to be finished before the
        // window is put back for the real check.
        QCOMPARE(callAndWait(uiCall("openInbox", {1})).type(), QDBusMessage::ReplyMessage);
        // Starts the window checks afresh, so that what is seen below comes from activateWindow
        // alone.
        QVERIFY(rig.reset());

        // send() marks the call as wanting no reply.
        QVERIFY(m_client.send(uiCall("activateWindow", {QStringList()})));
        // There is no reply to wait for, so the activation itself is the sign that the call has
        // arrived. Its wait also runs the event loop that delivers the call, so it has to come
        // before the check for raising.
        QVERIFY(rig.waitActive());
        QVERIFY(rig.raised());
        QVERIFY(log.lines.isEmpty());
        ui.setReady();
        QCOMPARE(log.lines, QStringList{"openInbox 1"});
    }

    void introspectionMatchesReference()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        // Asks the running object for its description through the standard introspection
        // interface, so the comparison covers what callers really see on the bus.
        const QDBusMessage reply = callAndWait(QDBusMessage::createMethodCall(
                kService, kPath, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")));
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const QString live = reply.arguments().value(0).toString();

        // The path of the reference file comes in as a macro from the build.
        QFile file(QStringLiteral(DOVRIK_EMAILUI_XML));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList reference = describeInterface(QString::fromUtf8(file.readAll()), kInterface);
        // Checked before the comparison: if the file lacked the interface, both lists might be
        // empty or short and still be equal.
        QCOMPARE(reference.size(), 8);
        // Methods are listed in document order, so the one without a reply must stay last in the
        // reference.
        QVERIFY(reference.last().contains(QLatin1String("@org.freedesktop.DBus.Method.NoReply=true")));
        QCOMPARE(describeInterface(live, kInterface), reference);
    }

    // Anything a peer sends with the wrong signature is answered with an
    // error by the bus layer and never reaches the gate.
    void wrongArgumentTypesRefused_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("args");
        // The text "42" is not converted to a number, as the signature "s" does not match "i".
        QTest::newRow("openMessage with a string") << "openMessage" << QVariantList{"42"};
        QTest::newRow("openMessage with nothing") << "openMessage" << QVariantList{};
        // The value would fit an int, but the signature is "x" and not "i". In the next row 42u is
        // sent as "u" and fails in the same way.
        QTest::newRow("openMessage with a 64-bit id") << "openMessage" << QVariantList{qlonglong(42)};
        QTest::newRow("openMessage with an unsigned id") << "openMessage" << QVariantList{42u};
        QTest::newRow("openInbox with a double") << "openInbox" << QVariantList{1.5};
        QTest::newRow("openInbox with two ids") << "openInbox" << QVariantList{1, 2};
        QTest::newRow("openCombinedInbox with an argument") << "openCombinedInbox" << QVariantList{1};
        QTest::newRow("replyToMessage with a bool") << "replyToMessage" << QVariantList{true};
        QTest::newRow("compose with four strings") << "compose" << QVariantList{"a", "b", "c", "d"};
        QTest::newRow("compose with six strings") << "compose" << QVariantList{"a", "b", "c", "d", "e", "f"};
        // One argument holding five strings is not the same as five string arguments, although the
        // content is equal.
        QTest::newRow("compose with a list") << "compose" << QVariantList{QStringList{"a", "b", "c", "d", "e"}};
        QTest::newRow("mailto with a string") << "mailto" << QVariantList{"mailto:a@x.org"};
        // A list of variants has the signature "av", which differs from the "as" that mailto
        // expects even if its items happen to be strings.
        QTest::newRow("mailto with a list of variants") << "mailto" << QVariantList{QVariantList{1, "x"}};
        QTest::newRow("mailto with bytes") << "mailto" << QVariantList{QByteArray("mailto:a@x.org")};
        QTest::newRow("activateWindow with an int") << "activateWindow" << QVariantList{1};
        QTest::newRow("unknown method") << "reply" << QVariantList{1};
    }

    void wrongArgumentTypesRefused()
    {
        QFETCH(QString, method);
        QFETCH(QVariantList, args);
        WindowRig rig;
        EmailUi ui(rig.target, nullptr);
        QVERIFY(ui.claimService());
        RequestLog log(&ui);
        const QDBusMessage reply = callAndWait(uiCall(method, args));
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        // A method is looked up by name and argument types together, so a wrong type gets the same
        // error as a name that does not exist.
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"));
        // A call that reached the gate would have raised the window before
        // the reply went out.
        QVERIFY(!rig.raised());
        // Opens the gate so that a request wrongly put in the queue would come out here instead of
        // staying unnoticed.
        ui.setReady();
        QVERIFY(log.lines.isEmpty());
        // And the object still serves the next caller.
        QCOMPARE(callAndWait(uiCall("openMessage", {1})).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(log.lines, QStringList{"openMessage 1"});
    }

    void hugeMailtoList()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        ui.setReady();
        RequestLog log(&ui);
        QStringList content, expected;
        for (int i = 0; i < 10000; ++i) {
            content << QStringLiteral("mailto:user%1@example.org?subject=s%1").arg(i);
            expected << QStringLiteral("user%1@example.org").arg(i);
        }
        QCOMPARE(callAndWait(uiCall("mailto", {content})).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(log.lines.size(), 1);
        // All 10000 addresses go into one request in the order given, but only the first subject,
        // s0, is kept. The three bars at the end close the recipients and stand before the empty
        // cc, bcc and body.
        QCOMPARE(log.lines.at(0), QStringLiteral("compose s0|") + expected.join(QStringLiteral(", ")) + "|||");
    }

    void tenThousandHeldRequests()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        RequestLog log(&ui);
        QStringList expected;
        for (int i = 0; i < 10000; ++i) {
            // send() does not wait for an answer, so the calls pile up and are handled only when
            // callAndWait() runs the event loop below.
            QVERIFY(m_client.send(uiCall("openInbox", {i})));
            expected << QStringLiteral("openInbox %1").arg(i);
        }
        // Calls from one connection are handled in the order sent: once this
        // one is answered, all before it are in the queue.
        QCOMPARE(callAndWait(uiCall("openMessage", {-1})).type(), QDBusMessage::ReplyMessage);
        expected << QStringLiteral("openMessage -1");
        QVERIFY(log.lines.isEmpty());
        ui.setReady();
        QCOMPARE(log.lines, expected);
    }

    void unreachableWithSwitchOff()
    {
        EmailUi ui(nullptr, nullptr);
        QVERIFY(ui.claimService());
        ui.setReady();
        RequestLog log(&ui);
        // Gives up the name while the object itself lives on with an open gate, so only the
        // missing name keeps the call out.
        ui.setTakeoverEnabled(false);
        const QDBusMessage reply = callAndWait(uiCall("openMessage", {42}));
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        // This error comes from the bus daemon, which finds no owner for the name; the message
        // never gets to this process.
        QCOMPARE(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"));
        QVERIFY(log.lines.isEmpty());
    }
};

// Two of the tests use real windows, so a GUI application is needed here too.
QTEST_MAIN(TestEmailUiAdaptor)
#include "tst_emailuiadaptor.moc"
