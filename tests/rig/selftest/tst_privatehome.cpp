// Test programs started by hand, as a Qt developer runs one function, must
// leave the developer's own files alone: they start themselves again in a
// private home through tests/isolate. And tests/isolate keeps a test's
// folder to read when asked (DOVRIK_KEEP_TEST_DIR).

#include "processwait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Three minutes bound one whole run: the program's first start, its second one in the private home
// and, in the end-to-end rows, the shells it starts.
const int kRunTimeoutMs = 180000;

// The check macros leave only this function: a failure marks the running test as failed, but the
// caller goes on with its next line.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// Every file and folder below root, by relative path: a file's bytes, a
// folder as "<folder>".
QMap<QString, QByteArray> snapshot(const QString &root)
{
    // A QMap sorts by key, so two snapshots compare equal whatever order the iterator met the
    // files in.
    QMap<QString, QByteArray> entries;
    const QDir base(root);
    // Without Hidden the iterator would not go into .local, .cache and .config, where nearly all
    // of the fixture files are.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // A file replaced by a folder of the same name keeps its key, but its value turns from its
        // bytes into this mark, so the comparison still sees it.
        QByteArray value = "<folder>";
        if (!info.isDir()) {
            QFile f(path);
            // A mark of its own, so that a file that can no longer be read does not pass for an
            // empty one.
            value = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
        }
        entries.insert(base.relativeFilePath(path), value);
    }
    return entries;
}

// The developer's own data, where the shell and the tests' QStandardPaths
// look with no XDG variable set.
void fillDevelopersHome(const QString &home)
{
    const QString data = home + QStringLiteral("/.local/share/dovrik/harbour-dovrik");
    // The rows of developersFilesStayUntouched() pick functions that remove or replace files of
    // this list, such as debug.log and signed.ini. A row for another kind of file needs that file
    // here first.
    writeFile(data + QStringLiteral("/debug.log"), "2026-12-17T09:00:00 [D] the developer's own line\n");
    writeFile(data + QStringLiteral("/debug.log.1"), "2026-12-16T09:00:00 [D] an older line\n");
    writeFile(data + QStringLiteral("/signed.ini"), "[General]\ndebugLogging=true\n");
    writeFile(data + QStringLiteral("/sync-issues.log"), "2026-12-17T08:00:00 account 3: timeout\n");
    writeFile(data + QStringLiteral("/notification-takeover"), "0\n");
    writeFile(home + QStringLiteral("/.cache/dovrik/harbour-dovrik/share/1/note.txt"), "staged by hand\n");
    writeFile(home + QStringLiteral("/.config/dovrik/harbour-dovrik/harbour-dovrik.conf"), "[x]\ny=1\n");
    writeFile(home + QStringLiteral("/Downloads/dovrik/attachment.pdf"), "%PDF-1.4 kept\n");
}

// The environment of a developer's terminal: a home of their own, no XDG
// folders named, nothing of tests/isolate's.
QProcessEnvironment developersTerminal(const QString &home, const QString &tmp)
{
    // Starts from this test's own environment, so that the search path and the platform settings
    // stay as they are.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This test may itself run under tests/isolate. Its variables would then reach the program and
    // settle where it runs, before the program can find out for itself.
    for (const char *name : {"DOVRIK_ISOLATE_ROOT", "DOVRIK_ISOLATE_RESTARTED", "DOVRIK_KEEP_TEST_DIR",
                             "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), home);
    // Private homes are made below this folder, which belongs to one row: isolateFolders() cannot
    // meet those of other runs.
    env.insert(QStringLiteral("TMPDIR"), tmp);
    return env;
}

// Gives names, not paths; a caller puts tmp before them. An empty list means that no private home
// was left behind.
QStringList isolateFolders(const QString &tmp)
{
    return QDir(tmp).entryList({QStringLiteral("dovrik-test.*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// The paths below root that match a relative path, given by its
// components, each of which may hold wildcards.
QStringList matching(const QString &root, const QStringList &components)
{
    // Each round replaces the list with the entries one level down that match. {"tmp",
    // "dovrik-run.*"} with two run folders goes from the root to root/tmp and then to two paths.
    // Without components the root itself is the answer, and a component that matches nothing
    // leaves the list empty to the end.
    QStringList found{root};
    for (const QString &component : components) {
        QStringList next;
        for (const QString &folder : found) {
            for (const QString &name : QDir(folder).entryList({component}, QDir::AllEntries | QDir::Hidden
                                                                                | QDir::NoDotAndDotDot))
                next << folder + QLatin1Char('/') + name;
        }
        found = next;
    }
    return found;
}

} // namespace

// Each row starts a built test program with one function name, as a developer would, then judges
// it by its exit code, its standard error and what is on disk. The temporary folders are made anew
// for each row, so rows do not depend on their order.
class TestPrivateHome : public QObject
{
    Q_OBJECT

private slots:
    void developersFilesStayUntouched_data()
    {
        // Names and types must match the QFETCH lines of the test function, which look the columns
        // up at run time.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("function");
        // A fixture home that passes for one tests/isolate made: the
        // program then runs in it, and the files it cleans out show that
        // the comparison sees a change.
        QTest::addColumn<bool>("posingAsIsolated");

        const QString messageHandler = QStringLiteral(DOVRIK_TST_MESSAGEHANDLER);
        const QString first = QStringLiteral("firstMessageCreatesFolderWithLoggingOff");
        QTest::newRow("message handler: empties the data folder")
                << messageHandler << first << false;
        QTest::newRow("message handler: removes debug.log, makes it a folder")
                << messageHandler << QStringLiteral("unopenableFileDropsLineOnly") << false;
        QTest::newRow("share intake: clears the staging folder")
                << QStringLiteral(DOVRIK_TST_SHAREINTAKE) << QStringLiteral("callStagingNothingLeavesNoFolder")
                << false;
        QTest::newRow("end-to-end: removes signed.ini and debug.log, starts the shell twice")
                << QStringLiteral(DOVRIK_TST_LOGCONTROL) << QStringLiteral("switchSurvivesARestart") << false;
        // Same program and function as the first row. Only the flag differs, so the opposite
        // outcome comes from the home alone.
        QTest::newRow("control: a home that passes for an isolated one is used")
                << messageHandler << first << true;
    }

    void developersFilesStayUntouched()
    {
        QFETCH(QString, program);
        QFETCH(QString, function);
        QFETCH(bool, posingAsIsolated);

        QTemporaryDir root;
        QTemporaryDir tmp;
        QVERIFY(root.isValid() && tmp.isValid());
        const QString home = root.path() + QStringLiteral("/home");
        fillDevelopersHome(home);
        const QMap<QString, QByteArray> before = snapshot(home);
        // Two empty snapshots would compare equal, and a failed writeFile() does not stop this
        // function: make sure that there is something to lose.
        QVERIFY(before.contains(QStringLiteral(".local/share/dovrik/harbour-dovrik/debug.log")));

        QProcessEnvironment env = developersTerminal(home, tmp.path());
        // HOME is root/home, so the variable names the folder above it.
        if (posingAsIsolated)
            env.insert(QStringLiteral("DOVRIK_ISOLATE_ROOT"), root.path());
        const ProcessResult run = runToEnd(program, {function}, env, kRunTimeoutMs);

        // Comes before the comparison, because a program that failed early would leave the files
        // alone too and prove nothing.
        QVERIFY2(run.exitCode == 0, run.out + run.err);
        const QMap<QString, QByteArray> after = snapshot(home);
        // The control expects the reverse of what follows: no new start, and a changed home.
        if (posingAsIsolated) {
            QVERIFY(!run.err.contains("starting again in a private one"));
            QVERIFY2(after != before, "the program ran in the fixture home and left it as it was");
            return;
        }
        // Paths first, then contents: a file that came or went is reported apart from one whose
        // bytes changed.
        QCOMPARE(after.keys(), before.keys());
        QCOMPARE(after, before);
        // Shows that the files were spared because the program moved to a private home.
        QVERIFY2(run.err.contains("not in a home of tests/isolate; starting again in a private one"),
                 run.err.constData());
        // The private home went with the run.
        QCOMPARE(isolateFolders(tmp.path()), QStringList());
    }

    // "passes" is the expected result of the program, "kept" whether its folder is still there
    // afterwards. The first four rows cross the two results with not asking and with asking for
    // failures only.
    void failedTestsFolderIsKept_data()
    {
        QTest::addColumn<QString>("keep");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("function");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<bool>("kept");
        // In the kept folder: a path's components (wildcards allowed) and
        // a text the file holds, or an empty text for any entry.
        QTest::addColumn<QStringList>("mustHold");
        // Looked at only where kept is true.
        QTest::addColumn<QByteArray>("holding");

        const QString messageHandler = QStringLiteral(DOVRIK_TST_MESSAGEHANDLER);
        const QString passing = QStringLiteral("firstMessageCreatesFolderWithLoggingOff");
        // Qt Test exits with an error for a function it does not know, which gives a failing run
        // without a test that fails.
        const QString failing = QStringLiteral("noSuchFunction");
        const QStringList appData{QStringLiteral("data"), QStringLiteral("dovrik"), QStringLiteral("harbour-dovrik")};
        QTest::newRow("not asked, passed") << QString() << messageHandler << passing << true << false
                                           << QStringList() << QByteArray();
        QTest::newRow("not asked, failed") << QString() << messageHandler << failing << false << false
                                           << QStringList() << QByteArray();
        QTest::newRow("on failure, passed") << QStringLiteral("failed") << messageHandler << passing << true
                                            << false << QStringList() << QByteArray();
        // No test function ran, so the home folder is all that is asked for.
        QTest::newRow("on failure, failed") << QStringLiteral("failed") << messageHandler << failing << false
                                            << true << QStringList{QStringLiteral("home")} << QByteArray();
        QTest::newRow("always, unit test: its data folder")
                << QStringLiteral("always") << messageHandler << passing << true << true << appData << QByteArray();
        // The components follow ShellRun's layout: its dovrik-run folder lies in TMPDIR, here the
        // kept folder's tmp, with data/dovrik/harbour-dovrik/debug.log below. ShellRun leaves that
        // folder in place when DOVRIK_KEEP_TEST_DIR is set.
        QTest::newRow("always, end-to-end: each shell run's debug.log")
                << QStringLiteral("always") << QStringLiteral(DOVRIK_TST_LOGCONTROL)
                << QStringLiteral("switchSurvivesARestart") << true << true
                << (QStringList{QStringLiteral("tmp"), QStringLiteral("dovrik-run.*")} + appData
                    + QStringList{QStringLiteral("debug.log")})
                << QByteArray("fixture: switched on enabled=true changes=1");
        // The function would pass by itself; it is the value that makes the run fail, and nothing
        // is kept.
        QTest::newRow("a value it does not know") << QStringLiteral("sometimes") << messageHandler << passing
                                                  << false << false << QStringList() << QByteArray();
    }

    void failedTestsFolderIsKept()
    {
        QFETCH(QString, keep);
        QFETCH(QString, program);
        QFETCH(QString, function);
        QFETCH(bool, passes);
        QFETCH(bool, kept);
        QFETCH(QStringList, mustHold);
        QFETCH(QByteArray, holding);

        QTemporaryDir root;
        QTemporaryDir tmp;
        QVERIFY(root.isValid() && tmp.isValid());
        QProcessEnvironment env = developersTerminal(root.path() + QStringLiteral("/home"), tmp.path());
        // "Not asked" is an unset variable, not an empty one.
        if (!keep.isEmpty())
            env.insert(QStringLiteral("DOVRIK_KEEP_TEST_DIR"), keep);
        const ProcessResult run = runToEnd(program, {function}, env, kRunTimeoutMs);

        // An exit code of -1 would otherwise count as the expected failure in the rows where
        // passes is false.
        QVERIFY2(run.exitCode != -1, run.err.constData());
        QVERIFY2((run.exitCode == 0) == passes, run.out + run.err);
        const QStringList folders = isolateFolders(tmp.path());
        // Exactly one when kept, which also makes folders.first() below valid.
        QCOMPARE(folders.size(), kept ? 1 : 0);
        if (!kept) {
            if (keep == QLatin1String("sometimes"))
                QVERIFY2(run.err.contains("DOVRIK_KEEP_TEST_DIR is \"failed\" or \"always\""), run.err.constData());
            return;
        }
        const QString folder = tmp.path() + QLatin1Char('/') + folders.first();
        // The program prints the path as bytes, so the name is encoded as the file system has it
        // before the search.
        QVERIFY2(run.err.contains("isolate: kept " + QFile::encodeName(folder)), run.err.constData());
        const QStringList found = matching(folder, mustHold);
        QVERIFY2(!found.isEmpty(), qPrintable(mustHold.join(QLatin1Char('/'))));
        if (!holding.isEmpty()) {
            QFile f(found.first());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray text = f.readAll();
            QVERIFY2(text.contains(holding), text.constData());
        }
        // Also checks that a kept folder can be deleted by its user.
        QVERIFY(QDir(folder).removeRecursively());
    }
};

// A core application is enough, as nothing here draws: the test runs without a display.
QTEST_GUILESS_MAIN(TestPrivateHome)
#include "tst_privatehome.moc"
