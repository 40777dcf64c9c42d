// The request gate of EmailUi: holding, ordering, delivery, and what it does
// to the window.

#include "emailui.h"
#include "requestlog.h"
#include "windowrig.h"

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QStandardPaths>
#include <QTest>

#include <functional>
#include <memory>

using Call = std::function<void(EmailUi &)>;
// Test table cells are stored as QVariant, so the function type and its list have to be known to
// the meta-type system before they can be used as columns.
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(QList<Call>)

class TestEmailUi : public QObject
{
    Q_OBJECT

    QString m_staging;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        // Worked out after the names are set, since the cache location contains them. The two
        // staging tests at the end create and look for this folder.
        m_staging = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/share");
    }

    // QML and the bus library address members by index.
    void metaObjectOrder_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QByteArray>("parameterNames");
        // Signals, slots and invokable methods are different kinds in the meta-object, and the
        // index runs through them in that order: 0 to 5, 6 to 14, then 15.
        const int sig = QMetaMethod::Signal, slot = QMetaMethod::Slot, inv = QMetaMethod::Method;
        QTest::newRow("0") << 0 << sig << QByteArray("takeoverChanged()") << QByteArray();
        QTest::newRow("1") << 1 << sig << QByteArray("openMessageRequested(int)") << QByteArray("messageId");
        QTest::newRow("2") << 2 << sig << QByteArray("openCombinedInboxRequested()") << QByteArray();
        QTest::newRow("3") << 3 << sig << QByteArray("openInboxRequested(int)") << QByteArray("accountId");
        QTest::newRow("4") << 4 << sig << QByteArray("composeRequested(QString,QString,QString,QString,QString)")
                           << QByteArray("subject,to,cc,bcc,body");
        QTest::newRow("5") << 5 << sig << QByteArray("shareRequested(QVariantList,QString,QString)")
                           << QByteArray("files,subject,body");
        QTest::newRow("6") << 6 << slot << QByteArray("openMessage(int)") << QByteArray("messageId");
        QTest::newRow("7") << 7 << slot << QByteArray("openCombinedInbox()") << QByteArray();
        QTest::newRow("8") << 8 << slot << QByteArray("openInbox(int)") << QByteArray("accountId");
        // The parameter names are compared as well, so renaming a parameter fails the row even
        // when the types stay the same.
        QTest::newRow("9") << 9 << slot << QByteArray("replyToMessage(int)") << QByteArray("messageId");
        QTest::newRow("10") << 10 << slot << QByteArray("replyAllToMessage(int)") << QByteArray("messageId");
        QTest::newRow("11") << 11 << slot << QByteArray("compose(QString,QString,QString,QString,QString)")
                            << QByteArray("subject,to,cc,bcc,body");
        QTest::newRow("12") << 12 << slot << QByteArray("mailto(QStringList)") << QByteArray("content");
        QTest::newRow("13") << 13 << slot << QByteArray("activateWindow(QStringList)") << QByteArray("dummy");
        QTest::newRow("14") << 14 << slot << QByteArray("share(QVariantMap)") << QByteArray("config");
        // setReady() is invokable from QML but is not a slot, so its kind differs from that of the
        // request methods above.
        QTest::newRow("15") << 15 << inv << QByteArray("setReady()") << QByteArray();
    }

    void metaObjectOrder()
    {
        QFETCH(int, index);
        QFETCH(int, type);
        QFETCH(QByteArray, signature);
        QFETCH(QByteArray, parameterNames);
        const QMetaObject &mo = EmailUi::staticMetaObject;
        // Subtracting the offset leaves out what is inherited from QObject. The total, 6 signals
        // plus 9 slots plus 1 invokable, catches a method appended at the end, which no row would
        // notice.
        QCOMPARE(mo.methodCount() - mo.methodOffset(), 16);
        const QMetaMethod m = mo.method(mo.methodOffset() + index);
        QCOMPARE(m.methodSignature(), signature);
        QCOMPARE(int(m.methodType()), type);
        // Splitting an empty byte array gives a list with one empty item, not an empty list, so
        // methods without parameters need their own case.
        QCOMPARE(m.parameterNames(), parameterNames.isEmpty() ? QList<QByteArray>() : parameterNames.split(','));
        if (type != QMetaMethod::Signal)
            QCOMPARE(m.access(), QMetaMethod::Public);
    }

    void properties()
    {
        const QMetaObject &mo = EmailUi::staticMetaObject;
        // As with the methods, the offset skips QObject's own property, and the fixed count
        // catches additions.
        QCOMPARE(mo.propertyCount() - mo.propertyOffset(), 2);
        const QMetaProperty enabled = mo.property(mo.propertyOffset());
        const QMetaProperty active = mo.property(mo.propertyOffset() + 1);
        QCOMPARE(enabled.name(), "takeoverEnabled");
        QCOMPARE(enabled.type(), QVariant::Bool);
        QVERIFY(enabled.isWritable());
        // Both properties share one notify signal, so a binding to either is evaluated again
        // whenever the switch is set.
        QCOMPARE(enabled.notifySignal().methodSignature(), QByteArray("takeoverChanged()"));
        QCOMPARE(active.name(), "takeoverActive");
        QCOMPARE(active.type(), QVariant::Bool);
        // The active state is read-only from QML; it follows from the claim and cannot be set
        // directly.
        QVERIFY(!active.isWritable());
        QCOMPARE(active.notifySignal().methodSignature(), QByteArray("takeoverChanged()"));
    }

    // Each row is a list of calls and the lines they must yield. gate() runs the same row twice,
    // once held and once passing straight through, so both routes must give identical results.
    void gate_data()
    {
        QTest::addColumn<QList<Call>>("calls");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("three kinds, in arrival order")
                << QList<Call>{[](EmailUi &u) { u.openInbox(2); },
                               [](EmailUi &u) { u.compose("S", "t@x.org", "c@x.org", "b@x.org", "B"); },
                               [](EmailUi &u) { u.openMessage(7); }}
                << QStringList{"openInbox 2", "compose S|t@x.org|c@x.org|b@x.org|B", "openMessage 7"};
        // Equal requests are not merged, neither in the queue nor after it.
        QTest::newRow("same request twice gives two signals")
                << QList<Call>{[](EmailUi &u) { u.openMessage(3); }, [](EmailUi &u) { u.openMessage(3); }}
                << QStringList{"openMessage 3", "openMessage 3"};
        QTest::newRow("reply and reply-all open the message")
                << QList<Call>{[](EmailUi &u) { u.replyToMessage(5); },
                               [](EmailUi &u) { u.replyAllToMessage(5); }}
                << QStringList{"openMessage 5", "openMessage 5"};
        QTest::newRow("combined inbox")
                << QList<Call>{[](EmailUi &u) { u.openCombinedInbox(); }} << QStringList{"openCombinedInbox"};
        // 2147483647 is the largest 32-bit int. The gate does not judge ids, so even -1 reaches
        // the receiver as it came.
        QTest::newRow("negative and extreme ids pass unchanged")
                << QList<Call>{[](EmailUi &u) { u.openMessage(-1); },
                               [](EmailUi &u) { u.openInbox(2147483647); }}
                << QStringList{"openMessage -1", "openInbox 2147483647"};
        // Five empty fields joined by a bar leave the four bars, so the request is delivered
        // although it carries nothing.
        QTest::newRow("empty compose")
                << QList<Call>{[](EmailUi &u) { u.compose({}, {}, {}, {}, {}); }} << QStringList{"compose ||||"};
        QTest::newRow("a share with nothing usable still reaches the user interface")
                << QList<Call>{[](EmailUi &u) { u.share({}); }} << QStringList{"share 0||"};
    }

    // Held before setReady() and delivered by it; delivered inside the call
    // after it.
    void gate()
    {
        QFETCH(QList<Call>, calls);
        QFETCH(QStringList, expected);

        EmailUi held(nullptr, nullptr);
        RequestLog heldLog(&held);
        for (const Call &call : calls)
            call(held);
        // Without this check, a gate that let everything through at once would also pass the
        // comparison after setReady().
        QVERIFY(heldLog.lines.isEmpty());
        held.setReady();
        QCOMPARE(heldLog.lines, expected);

        // A second object is needed because no call here closes the gate again once setReady() has
        // opened it.
        EmailUi passing(nullptr, nullptr);
        RequestLog passingLog(&passing);
        passing.setReady();
        for (const Call &call : calls) {
            const int before = passingLog.lines.size();
            call(passing);
            // Counting after every call shows that each one emits exactly one signal before it
            // returns; the final comparison alone would also accept late or bunched delivery.
            QCOMPARE(passingLog.lines.size(), before + 1);
        }
        QCOMPARE(passingLog.lines, expected);
    }

    // Only the signal waits for setReady(); the window comes forward within the call, so the user
    // sees a reaction while the interface is still loading.
    void heldRequestRaisesAndActivatesAtOnce()
    {
        WindowRig rig;
        QVERIFY(!rig.raised());
        QVERIFY(!rig.active());
        EmailUi ui(rig.target, nullptr);
        RequestLog log(&ui);
        ui.openMessage(7);
        QVERIFY(rig.raised());
        // Raising is checked directly, but activation is only requested from the window system and
        // confirmed later through the event loop, hence the wait.
        QVERIFY(rig.waitActive());
        QVERIFY(log.lines.isEmpty());
        ui.setReady();
        QCOMPARE(log.lines, QStringList{"openMessage 7"});
    }

    void deliveredRequestRaisesAndActivates()
    {
        WindowRig rig;
        EmailUi ui(rig.target, nullptr);
        RequestLog log(&ui);
        ui.setReady();
        // Checked between setReady() and the request, so the raise seen afterwards can only come
        // from compose().
        QVERIFY(!rig.raised());
        ui.compose("s", "t", "", "", "b");
        QVERIFY(rig.raised());
        QVERIFY(rig.waitActive());
        QCOMPARE(log.lines, QStringList{"compose s|t|||b"});
    }

    // setReady() itself leaves the window where it is.
    void setReadyDoesNotTouchWindow()
    {
        WindowRig rig;
        EmailUi ui(rig.target, nullptr);
        // Created before setReady() so that no focus change it might cause goes unrecorded.
        QSignalSpy focus(qGuiApp, &QGuiApplication::focusWindowChanged);
        ui.setReady();
        QVERIFY(!rig.raised());
        // Activations are handled in order: once this later one is seen, an
        // earlier one for the target would have been seen too.
        rig.top.requestActivate();
        // Other windows may get the focus first, so the loop waits for one change after another
        // until the right window has it. Each wait is limited to 5 seconds, after which the test
        // fails instead of hanging.
        while (QGuiApplication::focusWindow() != &rig.top)
            QVERIFY(focus.wait(5000));
        // Walks through all recorded changes, since the target could have had the focus for a
        // moment and lost it again before the loop ended.
        for (const QList<QVariant> &change : focus)
            QVERIFY(change.at(0).value<QWindow *>() != rig.target);
    }

    void activateWindowLeavesQueueAlone()
    {
        WindowRig rig;
        EmailUi ui(rig.target, nullptr);
        RequestLog log(&ui);
        ui.openInbox(1);
        // openInbox() has already raised the target. Putting another window on top undoes that, so
        // the next raise can be credited to activateWindow() alone.
        rig.other->raise();
        QVERIFY(!rig.raised());
        ui.activateWindow({QStringLiteral("ignored")});
        QVERIFY(rig.raised());
        QVERIFY(rig.waitActive());
        // activateWindow() adds no request of its own and does not release the one being held,
        // which setReady() then delivers as usual.
        QVERIFY(log.lines.isEmpty());
        ui.setReady();
        QCOMPARE(log.lines, QStringList{"openInbox 1"});
    }

    // The window is optional: with a null one, requests are still held and delivered in order, and
    // activateWindow() has no effect. The bus claim tests rely on this as well.
    void nullWindowStillPassesGate()
    {
        EmailUi ui(nullptr, nullptr);
        RequestLog log(&ui);
        ui.activateWindow({});
        ui.openInbox(4);
        ui.setReady();
        ui.openMessage(8);
        QCOMPARE(log.lines, (QStringList{"openInbox 4", "openMessage 8"}));
    }

    // Delivery empties the queue, so a repeated setReady() finds nothing to send and does not
    // replay the first request.
    void secondSetReadyEmitsNothing()
    {
        EmailUi ui(nullptr, nullptr);
        RequestLog log(&ui);
        ui.openCombinedInbox();
        ui.setReady();
        QCOMPARE(log.lines.size(), 1);
        ui.setReady();
        QCOMPARE(log.lines.size(), 1);
    }

    void destroyedWhileHoldingEmitsNothing()
    {
        // Kept on the heap so that it can be destroyed in the middle of the test, while the
        // counter is still there to be read.
        auto ui = std::make_unique<EmailUi>(nullptr, nullptr);
        int emitted = 0;
        const auto count = [&emitted] { ++emitted; };
        connect(ui.get(), &EmailUi::openMessageRequested, count);
        connect(ui.get(), &EmailUi::composeRequested, count);
        ui->openMessage(1);
        ui->compose("a", "b", "c", "d", "e");
        // Two requests are waiting at this point. The destructor must drop them, as receivers may
        // be going away at the same time.
        ui.reset();
        QCOMPARE(emitted, 0);
    }

    // A handler that makes a request while the held ones are delivered gets
    // it delivered at once, ahead of those still waiting.
    void requestFromHandlerDuringDrain()
    {
        EmailUi ui(nullptr, nullptr);
        RequestLog log(&ui);
        bool once = true;
        // Connected after the log, and slots run in connection order, so the log has written
        // "openInbox 1" before this handler adds its request.
        connect(&ui, &EmailUi::openInboxRequested, [&] {
            // exchange() returns the old value and stores false, so only the first inbox signal
            // triggers the extra request; "openInbox 3" later passes without one.
            if (std::exchange(once, false))
                ui.openMessage(99);
        });
        ui.openInbox(1);
        ui.openMessage(2);
        ui.openInbox(3);
        ui.setReady();
        // Delivering the first request triggers 99 from inside the loop, while 2 and 3 are still
        // queued. The loop must therefore tolerate a request arriving in the middle of it, and
        // must neither lose nor repeat the remaining two.
        QCOMPARE(log.lines, (QStringList{"openInbox 1", "openMessage 99", "openMessage 2", "openInbox 3"}));
    }

    void stagingFolderOfEarlierRunRemoved()
    {
        // Several levels with a file at the bottom, because removing a single folder fails when it
        // is not empty.
        const QString nested = m_staging + QStringLiteral("/0f6b2c1e-uuid/deeper/still");
        QVERIFY(QDir().mkpath(nested));
        QFile f(nested + QStringLiteral("/report.pdf"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
        f.close();
        // Lies in the cache folder beside the staging folder and must survive, which shows that
        // the clean-up does not reach further up.
        const QString sibling = QFileInfo(m_staging).absolutePath() + QStringLiteral("/kept.bin");
        QFile s(sibling);
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.close();

        // The constructor does the removal by itself; neither setReady() nor a claim is needed for
        // it.
        EmailUi ui(nullptr, nullptr);
        QVERIFY(!QFileInfo::exists(m_staging));
        QVERIFY(QFileInfo::exists(sibling));
        QFile::remove(sibling);
    }

    void missingStagingFolderIsFine()
    {
        QDir(m_staging).removeRecursively();
        QVERIFY(!QFileInfo::exists(m_staging));
        EmailUi ui(nullptr, nullptr);
        // The constructor does not create the folder either, so its absence is the normal state
        // after start-up.
        QVERIFY(!QFileInfo::exists(m_staging));
    }
};

// Windows are raised and focused here, so the tests need a GUI application and a platform that can
// activate windows.
QTEST_MAIN(TestEmailUi)
#include "tst_emailui.moc"
