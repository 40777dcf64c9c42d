// LogControl as the user interface uses it: through its meta-object.

#include "guardstate.h"
#include "logcontrol.h"
#include "messagehandler.h"
#include "shellrun.h"
#include "stderrcapture.h"
#include "synclog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace {

// A file that can't be opened and an empty one both come back as an empty array, so tests that
// care whether a file is there ask QFileInfo::exists() as well.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file. The file object closes on return, so the bytes are on disk before the
// code under test looks. A failing check here returns from this helper alone: the test is marked
// failed, but its body runs on.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// setProperty() returns true only for a property declared in the meta-object. An undeclared name
// would become a dynamic property and give false, so callers verify the result.
bool setEnabledAsQmlDoes(LogControl &control, bool on)
{
    return control.setProperty("enabled", on);
}

} // namespace

// The tests work on process-wide state: the guard::debugLogging switch and the files under the
// application's data directory. init() puts both back to a known start, so a test may leave them
// changed.
class TestLogControl : public QObject
{
    Q_OBJECT

    QString m_appData;
    // The settings file's path, set once in initTestCase(). The file itself is removed before each
    // test.
    QString m_ini;
    QString m_log;

private slots:
    void initTestCase()
    {
        // Both names go into AppDataLocation, so they have to be set before the path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        m_appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(QDir().mkpath(m_appData));
        m_ini = m_appData + QStringLiteral("/signed.ini");
        m_log = m_appData + QStringLiteral("/debug.log");
        // The tests write and read m_ini directly. If the code under test used another path, they
        // would be looking at the wrong file.
        QCOMPARE(settingsPath(), m_ini);
    }

    void init()
    {
        // Runs before each test and each data row. The switch outlives a test:
        // enabledShowsTheProcessSwitch(), for one, leaves it on.
        guard::debugLogging.store(false);
        // Results of remove() are ignored, since a file that was never written is a normal case.
        for (const QString &f : {m_ini, m_log, m_log + QStringLiteral(".1"), syncIssuesPath()})
            QFile::remove(f);
    }

    void metaObjectIsTheWholeContract()
    {
        const QMetaObject &mo = LogControl::staticMetaObject;
        QCOMPARE(mo.className(), "LogControl");
        QCOMPARE(mo.superClass(), &QObject::staticMetaObject);

        // The counts include what QObject contributes; subtracting the offset leaves the class's
        // own members. moc lists signals before other methods, so the signal sits at the offset
        // and the two invokable methods follow in order of declaration.
        QCOMPARE(mo.methodCount() - mo.methodOffset(), 3);
        const QMetaMethod changed = mo.method(mo.methodOffset());
        QCOMPARE(changed.methodSignature(), QByteArray("enabledChanged()"));
        QCOMPARE(changed.methodType(), QMetaMethod::Signal);
        const QMetaMethod list = mo.method(mo.methodOffset() + 1);
        QCOMPARE(list.methodSignature(), QByteArray("syncIssues()"));
        // Method, as opposed to Slot, is what Q_INVOKABLE yields. Turning the function into a slot
        // would fail here.
        QCOMPARE(list.methodType(), QMetaMethod::Method);
        QCOMPARE(list.returnType(), int(QMetaType::QStringList));
        const QMetaMethod clear = mo.method(mo.methodOffset() + 2);
        QCOMPARE(clear.methodSignature(), QByteArray("clearSyncIssues()"));
        QCOMPARE(clear.methodType(), QMetaMethod::Method);
        QCOMPARE(clear.returnType(), int(QMetaType::Void));

        QCOMPARE(mo.propertyCount() - mo.propertyOffset(), 1);
        const QMetaProperty enabled = mo.property(mo.propertyOffset());
        QCOMPARE(enabled.name(), "enabled");
        QCOMPARE(enabled.userType(), int(QMetaType::Bool));
        QVERIFY(enabled.isReadable());
        QVERIFY(enabled.isWritable());
        QVERIFY(enabled.hasNotifySignal());
        QCOMPARE(enabled.notifySignal(), changed);

        QCOMPARE(mo.enumeratorCount() - mo.enumeratorOffset(), 0);
        QCOMPARE(mo.classInfoCount() - mo.classInfoOffset(), 0);
    }

    void enabledShowsTheProcessSwitch()
    {
        LogControl control;
        QCOMPARE(control.property("enabled").toBool(), false);
        // Set behind the object's back, after its construction: the getter has to read the switch
        // each time, not a copy taken earlier.
        guard::debugLogging.store(true);
        QCOMPARE(control.property("enabled").toBool(), true);
    }

    void writingTheCurrentValueDoesNothing_data()
    {
        QTest::addColumn<bool>("value");
        QTest::addColumn<QByteArray>("ini");
        // A null array stands for "no file". The test then expects that none has been created.
        QTest::newRow("off, no settings file") << false << QByteArray();
        // The file may even disagree: an unchanged switch is not written.
        QTest::newRow("on, file says otherwise") << true << QByteArray("[General]\ndebugLogging=false\nother=1\n");
    }

    void writingTheCurrentValueDoesNothing()
    {
        QFETCH(bool, value);
        QFETCH(QByteArray, ini);
        guard::debugLogging.store(value);
        if (!ini.isNull())
            writeAll(m_ini, ini);
        LogControl control;
        QSignalSpy changed(&control, &LogControl::enabledChanged);

        QVERIFY(setEnabledAsQmlDoes(control, value));

        QCOMPARE(changed.count(), 0);
        QCOMPARE(guard::debugLogging.load(), value);
        // Without a file beforehand there must be none afterwards; with one, its bytes must be
        // unchanged.
        QCOMPARE(QFileInfo::exists(m_ini), !ini.isNull());
        if (!ini.isNull())
            QCOMPARE(readAll(m_ini), ini);
    }

    void switchingOnWritesTheFileAndLogsTheNextMessage()
    {
        LogControl control;
        QSignalSpy changed(&control, &LogControl::enabledChanged);

        QVERIFY(setEnabledAsQmlDoes(control, true));

        QCOMPARE(changed.count(), 1);
        QCOMPARE(control.property("enabled").toBool(), true);
        QCOMPARE(guard::debugLogging.load(), true);
        // Checks the text on disk as well as the loader, so that writing and reading have to agree
        // on the key.
        QVERIFY2(readAll(m_ini).contains("debugLogging=true"), readAll(m_ini).constData());
        QCOMPARE(loadDebugLoggingSetting(), true);

        // The handler is installed for one message only and put back before the next check, so
        // that a failure is reported with the test's usual handler in place.
        const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
        {
            StderrCapture quiet;
            qDebug("the very next message");
        }
        qInstallMessageHandler(previous);
        QVERIFY2(readAll(m_log).contains("[D] the very next message\n"), readAll(m_log).constData());
    }

    void otherSettingsAreKept()
    {
        // One key shares the section with debugLogging and one lies in another section, so both a
        // rewritten section and a rewritten file would show. QSettings reads keys of [General]
        // without a prefix.
        writeAll(m_ini, "[General]\nkeep=1\n\n[elsewhere]\nkey=value\n");
        LogControl control;
        QVERIFY(setEnabledAsQmlDoes(control, true));
        QSettings settings(m_ini, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("debugLogging")).toBool(), true);
        QCOMPARE(settings.value(QStringLiteral("keep")).toInt(), 1);
        QCOMPARE(settings.value(QStringLiteral("elsewhere/key")).toString(), QStringLiteral("value"));
    }

    void switchingOffKeepsTheLogs()
    {
        // Stored directly, so the test starts switched on with no settings file; switching off has
        // to create it.
        guard::debugLogging.store(true);
        writeAll(m_log, "current\n");
        writeAll(m_log + QStringLiteral(".1"), "older\n");
        LogControl control;
        QSignalSpy changed(&control, &LogControl::enabledChanged);

        QVERIFY(setEnabledAsQmlDoes(control, false));

        QCOMPARE(changed.count(), 1);
        QCOMPARE(guard::debugLogging.load(), false);
        QCOMPARE(loadDebugLoggingSetting(), false);
        // The text check shows that false is written out, not expressed by leaving the key away.
        QVERIFY(readAll(m_ini).contains("debugLogging=false"));
        QCOMPARE(readAll(m_log), QByteArray("current\n"));
        QCOMPARE(readAll(m_log + QStringLiteral(".1")), QByteArray("older\n"));
    }

    void listsAndClearsSyncIssues()
    {
        LogControl control;
        QSignalSpy changed(&control, &LogControl::enabledChanged);
        QStringList issues;
        QVERIFY(QMetaObject::invokeMethod(&control, "syncIssues", Q_RETURN_ARG(QStringList, issues)));
        QVERIFY(issues.isEmpty());

        // The blank line must not become an entry: two strings are expected from three lines.
        writeAll(syncIssuesPath(), "first\n\nsecond\n");
        QVERIFY(QMetaObject::invokeMethod(&control, "syncIssues", Q_RETURN_ARG(QStringList, issues)));
        QCOMPARE(issues, QStringList({QStringLiteral("first"), QStringLiteral("second")}));

        QVERIFY(QMetaObject::invokeMethod(&control, "clearSyncIssues"));
        QVERIFY(!QFileInfo::exists(syncIssuesPath()));
        // issues still holds the two entries from the previous call, so an empty list proves that
        // this call replaced them.
        QVERIFY(QMetaObject::invokeMethod(&control, "syncIssues", Q_RETURN_ARG(QStringList, issues)));
        QVERIFY(issues.isEmpty());
        QCOMPARE(changed.count(), 0);
    }

    // Through the real executable: the first run switches logging on from
    // QML; the second starts with it on, and nothing is signalled for it.
    void switchSurvivesARestart()
    {
        // One object serves both runs: the second start depends on the signed.ini that the first
        // has left in its data directory.
        ShellRun shell(QStringLiteral("debuglog.qml"));
        const QString ini = shell.appData() + QStringLiteral("/signed.ini");

        QVERIFY(shell.start());
        QVERIFY2(shell.waitForExit(), shell.stderrText().constData());
        QCOMPARE(shell.exitCode(), 0);
        QByteArray err = shell.stderrText();
        QVERIFY2(err.contains("fixture: at start enabled=false changes=0"), err.constData());
        QVERIFY2(err.contains("fixture: switched on enabled=true changes=1"), err.constData());
        QVERIFY2(shell.readFile(ini).contains("debugLogging=true"), shell.readFile(ini).constData());
        // Logging was off for the first line and on for the next one.
        const QByteArray log = shell.debugLog();
        QVERIFY2(!log.contains("fixture: at start"), log.constData());
        QVERIFY2(log.contains("[C] fixture: switched on enabled=true changes=1"), log.constData());

        QVERIFY(shell.start());
        QVERIFY2(shell.waitForExit(), shell.stderrText().constData());
        QCOMPARE(shell.exitCode(), 0);
        err = shell.stderrText();
        QVERIFY2(err.contains("fixture: at start enabled=true changes=0"), err.constData());
        // The fixture switches on again, but the value is already true, so the change count stays
        // at 0 where the first run had 1.
        QVERIFY2(err.contains("fixture: switched on enabled=true changes=0"), err.constData());
        // The first run began with enabled=false, so this line can only come from the second, even
        // if the log still holds older lines.
        QVERIFY2(shell.debugLog().contains("[C] fixture: at start enabled=true changes=0"),
                 shell.debugLog().constData());
    }
};

// Provides a QCoreApplication without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestLogControl)
#include "tst_logcontrol.moc"
