// The power-cut explorer: runs a scenario that changes every file the shell
// writes (powercut.qml) with the fault injector recording its file calls,
// builds from the record what a power cut at each point could leave on a
// strict disk (cutstates.h), and starts the real shell on each such state
// (powercutcheck.qml): every file must hold what it held before the step the
// cut fell in, or what that step wrote, and the shell must start on it.
// The starts run a few at a time before the rows; one row per state checks
// what its start left, and names every cut point and way that leaves it.

#include "cutstates.h"
#include "faultinjection.h"
#include "guardlog.h"
#include "shellrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using cutstates::Model;
using cutstates::Op;
using cutstates::State;
using cutstates::Tree;

namespace {

const QString kAppData = QStringLiteral("data/dovrik/harbour-dovrik");
const QString kCache = QStringLiteral("cache/dovrik/harbour-dovrik");
const QString kDownloads = QStringLiteral("home/Downloads");
const QByteArray kStamp("2026-01-01T00:00:00");
const QByteArray kSeedSyncList = kStamp + " [W] seed sync error account 1 whole\n" + kStamp
        + " [W] seed sync error account 2 whole\n";
const QByteArray kLastSeedLine = kStamp + " [D] seed line last whole\n";
const QByteArray kCrashHead("=== [CRASH] fatal ");

QStringList tracked()
{
    return {kAppData, kCache, kDownloads};
}

// QML's compiled cache: Qt's own, and not read back when it does not match.
QStringList skipped()
{
    return {QStringLiteral("qmlcache")};
}

// The files of the shell's folders before the scenario: a user's switches,
// a sync list, a debug.log just past the rotation bound, plaintext that
// the start-up sweep removes, and a share staged by an earlier run.
Tree seed()
{
    Tree tree;
    tree.files.insert(kAppData + QStringLiteral("/notification-takeover"), "1\n");
    tree.files.insert(kAppData + QStringLiteral("/signed.ini"), "[General]\ndebugLogging=false\nkeep=1\n");
    tree.files.insert(kAppData + QStringLiteral("/sync-issues.log"), kSeedSyncList);
    QByteArray log;
    for (int i = 0; log.size() <= 2 * 1024 * 1024; ++i)
        log += kStamp + " [D] seed line " + QByteArray::number(i) + " whole\n";
    tree.files.insert(kAppData + QStringLiteral("/debug.log"), log + kLastSeedLine);
    tree.files.insert(kAppData + QStringLiteral("/debug.log.1"), kStamp + " [D] older line whole\n");
    tree.files.insert(kAppData + QStringLiteral("/decrypted/left.txt"), "plaintext\n");
    tree.files.insert(kAppData + QStringLiteral("/smime/sign-1/left.txt"), "plaintext\n");
    tree.files.insert(kDownloads + QStringLiteral("/dovrik/left.txt"), "plaintext\n");
    tree.files.insert(kCache + QStringLiteral("/share/00000000-0000-0000-0000-000000000000/old.bin"), "staged\n");
    for (const QString &folder : {kAppData, kCache, kDownloads})
        tree.folders.append(folder);
    return tree;
}

// Lines of a debug log that are not whole: each line the test or the shell
// logs holds one time stamp, at its start, and the test's own end in
// "whole" (and the source-file suffix); a record's head is "=== [KIND] ...
// ===" and its frames "  #NN 0x... module+0x..." (docs/crash-records.md). A
// file that does not end in a line feed ends in a torn line.
QStringList tornLines(const QByteArray &log)
{
    static const QRegularExpression stamp(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"));
    static const QRegularExpression ours(QStringLiteral("(fixture|seed).* whole(  \\(.*\\))?$"));
    static const QRegularExpression head(QStringLiteral("^=== \\[[A-Z]+\\] [^=]* ===$"));
    static const QRegularExpression body = guardlog::traceBodyLine();
    QStringList torn;
    for (const QString &line : QString::fromUtf8(log).split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1String("===")) || line.startsWith(QLatin1String("  "))) {
            if (!head.match(line).hasMatch() && !body.match(line).hasMatch())
                torn << line;
            continue;
        }
        int stamps = 0;
        for (auto it = stamp.globalMatch(line); it.hasNext(); it.next())
            ++stamps;
        const bool mine = line.contains(QLatin1String("fixture")) || line.contains(QLatin1String("seed"));
        if (stamps != 1 || stamp.match(line).capturedStart() != 0 || (mine && !ours.match(line).hasMatch()))
            torn << line;
    }
    if (!log.isEmpty() && !log.endsWith('\n'))
        torn << QStringLiteral("(no line feed at the end)");
    return torn;
}

// What the scenario had set before a cut, and what the step under way at
// the cut was setting: "takeover", "debuglog" and "sync" (the sync list:
// "seeded", "cleared" or "recorded").
struct Expected
{
    QHash<QString, QString> set;
    QHash<QString, QString> setting;

    QStringList allowed(const QString &key) const
    {
        QStringList values{set.value(key)};
        if (setting.contains(key) && setting.value(key) != set.value(key))
            values << setting.value(key);
        return values;
    }
};

// For each cut point (a record index), what was set. A step's value counts
// as set once the step is over; the sync list's, which a thread of the
// shell writes after the fixture asked for it, once its folder was flushed
// after the list was renamed into place.
QVector<Expected> expectations(const QVector<Op> &ops)
{
    static const QRegularExpression begin(QStringLiteral("fixture: step \\d+ begin (\\w+)=(\\w+)"));
    const QString sync = QStringLiteral("sync");
    QVector<Expected> at(ops.size() + 1);
    Expected now;
    now.set = {{QStringLiteral("takeover"), QStringLiteral("1")},
               {QStringLiteral("debuglog"), QStringLiteral("0")},
               {sync, QStringLiteral("seeded")}};
    QString listFolder; // where the list was renamed into place, once it was
    bool listFlushed = false; // and that folder flushed after it
    QString listWaiting; // a step over whose list waits for that flush
    for (int i = 0; i <= ops.size(); ++i) {
        at[i] = now;
        if (i == ops.size())
            break;
        const Op &op = ops.at(i);
        if (op.kind == Op::Note) {
            const QRegularExpressionMatch m = begin.match(op.path);
            if (m.hasMatch()) {
                now.setting.insert(m.captured(1), m.captured(2));
                if (m.captured(1) == sync) {
                    listFolder.clear();
                    listFlushed = false;
                }
            } else if (op.path.contains(QLatin1String(" done"))) {
                for (auto it = now.setting.cbegin(); it != now.setting.cend(); ++it) {
                    if (it.key() == sync && it.value() == QLatin1String("recorded") && !listFlushed)
                        listWaiting = it.value();
                    else
                        now.set.insert(it.key(), it.value());
                }
                now.setting.clear();
                if (!listWaiting.isEmpty())
                    now.setting.insert(sync, listWaiting);
            }
        } else if (op.kind == Op::Rename && op.to.endsWith(QLatin1String("/sync-issues.log"))) {
            listFolder = QFileInfo(op.to).path();
        } else if (op.kind == Op::Flush && op.folder && !listFolder.isEmpty() && op.path == listFolder) {
            listFlushed = true;
            if (!listWaiting.isEmpty()) {
                now.set.insert(sync, listWaiting);
                now.setting.remove(sync);
                listWaiting.clear();
            }
        }
    }
    return at;
}

QString syncListValue(const Tree &tree)
{
    const QString path = kAppData + QStringLiteral("/sync-issues.log");
    if (!tree.files.contains(path))
        return QStringLiteral("cleared");
    const QByteArray list = tree.files.value(path);
    if (list == kSeedSyncList)
        return QStringLiteral("seeded");
    static const QRegularExpression recorded(
            QStringLiteral("^\\S+ \\[W\\] fixture: sync error account 7 whole(  \\(.*\\))?\n$"));
    if (recorded.match(QString::fromUtf8(list)).hasMatch())
        return QStringLiteral("recorded");
    return QStringLiteral("other: ") + QString::fromUtf8(list.toPercentEncoding(" []:()"));
}

QString settingsValue(const QString &file, const QString &key)
{
    QSettings settings(file, QSettings::IniFormat);
    return settings.contains(key) ? settings.value(key).toString() : QStringLiteral("(none)");
}

// What a start of the shell on one state left.
struct Outcome
{
    bool started = false;
    bool ended = false;
    bool crashed = false;
    int exitCode = -1;
    qint64 ms = 0;
    QByteArray err;
    QByteArray logBefore; // debug.log and debug.log.1 as the cut left them
    QByteArray log;
    QByteArray older;
    QString keep; // signed.ini's other key
};

// Starts the shell on each state, a few at a time (each mostly waits on
// its start), each bounded; returns what each left.
QVector<Outcome> startOnEach(const QVector<State> &states)
{
    constexpr int kAtOnce = 3;
    QVector<Outcome> outcomes(states.size());
    std::vector<std::unique_ptr<ShellRun>> shells(size_t(states.size()));
    std::vector<QElapsedTimer> clocks(size_t(states.size()));
    QVector<int> running;
    int next = 0;
    auto finish = [&](int i) {
        ShellRun &shell = *shells[size_t(i)];
        Outcome &o = outcomes[i];
        o.ended = !shell.running();
        o.ms = clocks[size_t(i)].elapsed();
        o.crashed = shell.crashed();
        o.exitCode = shell.exitCode();
        o.err = shell.stderrText();
        o.log = shell.readFile(shell.appData() + QStringLiteral("/debug.log"));
        o.older = shell.readFile(shell.appData() + QStringLiteral("/debug.log.1"));
        o.keep = settingsValue(shell.appData() + QStringLiteral("/signed.ini"), QStringLiteral("keep"));
        shells[size_t(i)].reset();
    };
    while (next < states.size() || !running.isEmpty()) {
        while (running.size() < kAtOnce && next < states.size()) {
            const int i = next++;
            shells[size_t(i)].reset(new ShellRun(QStringLiteral("powercutcheck.qml")));
            ShellRun &shell = *shells[size_t(i)];
            if (!cutstates::writeTree(states.at(i).tree, shell.root()))
                continue;
            outcomes[i].logBefore = shell.readFile(shell.appData() + QStringLiteral("/debug.log"))
                    + shell.readFile(shell.appData() + QStringLiteral("/debug.log.1"));
            clocks[size_t(i)].start();
            outcomes[i].started = shell.start();
            if (outcomes[i].started)
                running << i;
        }
        for (int k = running.size() - 1; k >= 0; --k) {
            const int i = running.at(k);
            ShellRun &shell = *shells[size_t(i)];
            if (shell.waitFor([&] { return !shell.running(); }, 20) || clocks[size_t(i)].elapsed() > 20000) {
                finish(i);
                running.removeAt(k);
            }
        }
    }
    return outcomes;
}

} // namespace

class TestPowerCut : public QObject
{
    Q_OBJECT

private:
    QVector<Op> m_ops;
    QVector<State> m_states;
    QVector<Expected> m_expected;
    Tree m_end;
    Tree m_recordedEnd;
    QVector<Outcome> m_outcomes;

private slots:
    // The scenario, recorded, and every state a cut of it can leave.
    void initTestCase()
    {
        ShellRun shell(QStringLiteral("powercut.qml"));
        const QString root = QFileInfo(shell.root()).canonicalFilePath();
        QVERIFY(cutstates::writeTree(seed(), root));
        Model model(root, tracked(), skipped());
        QVERIFY(model.load(root));

        injectFaults(shell, QString());
        const QString record = root + QStringLiteral("/record");
        shell.environment().insert(QStringLiteral("DOVRIK_FAULT_RECORD"), record);
        shell.environment().insert(QStringLiteral("DOVRIK_FAULT_RECORD_ROOT"), root);
        shell.leaveFatalSignalsToShell();
        QVERIFY(shell.start());
        QVERIFY2(shell.waitForExit(30000), shell.stderrText().constData());
        QVERIFY2(shell.crashed() && shell.exitCode() == SIGSEGV, shell.stderrText().constData());
        QVERIFY2(shell.stderrText().contains("fixture: step 10 begin crash"), shell.stderrText().constData());

        QString error;
        QVERIFY2(cutstates::parseRecord(shell.readFile(record), m_ops, &error), qPrintable(error));
        QVERIFY2(model.replay(m_ops, &error), qPrintable(error));
        m_end = cutstates::readTree(root, tracked(), skipped());
        m_recordedEnd = model.liveEnd();
        m_states = model.states();
        m_expected = expectations(m_ops);
        int flushes = 0;
        for (const Op &op : m_ops)
            flushes += op.kind == Op::Flush ? 1 : 0;
        qInfo("%d record entries, %d flushes, %d states to start the shell on", int(m_ops.size()), flushes,
              int(m_states.size()));

        m_outcomes = startOnEach(m_states);
        QVector<qint64> ms;
        for (const Outcome &o : m_outcomes) {
            if (o.ended)
                ms << o.ms;
        }
        std::sort(ms.begin(), ms.end());
        if (!ms.isEmpty())
            qInfo("starts on the cut states, three at a time, start to exit: median %lld ms, slowest %lld ms, of %d",
                  ms.at(ms.size() / 2), ms.last(), int(ms.size()));
    }

    // The recorder saw every call that changed the folders: replayed, its
    // record leaves what the scenario left on disk. A call it missed (a new
    // way of Qt's to write a file) fails here instead of leaving the
    // explorer blind.
    void recordLeavesWhatTheRunLeft()
    {
        for (auto it = m_end.files.cbegin(); it != m_end.files.cend(); ++it) {
            QVERIFY2(m_recordedEnd.files.contains(it.key()), qPrintable(it.key()));
            QVERIFY2(m_recordedEnd.files.value(it.key()) == it.value(), qPrintable(it.key()));
        }
        QCOMPARE(m_recordedEnd.files.keys(), m_end.files.keys());
        QCOMPARE(m_recordedEnd.folders, m_end.folders);
        // Each file the shell writes was written in the run, or renamed
        // into place.
        for (const char *name : {"/notification-takeover", "/signed.ini", "/sync-issues.log", "/debug.log",
                                 "/note.bin", "/late.txt"}) {
            const bool written = std::any_of(m_ops.cbegin(), m_ops.cend(), [&](const Op &op) {
                return (op.kind == Op::Write && op.path.endsWith(QLatin1String(name)))
                        || (op.kind == Op::Rename && op.to.endsWith(QLatin1String(name)));
            });
            QVERIFY2(written, name);
        }
    }

    void everyCutState_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < m_states.size(); ++i)
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(i).arg(m_states.at(i).labels.first()))) << i;
    }

    void everyCutState()
    {
        QFETCH(int, index);
        const State &state = m_states.at(index);
        const Tree &tree = state.tree;
        const Outcome &outcome = m_outcomes.at(index);
        const QString marker = tree.files.value(kAppData + QStringLiteral("/notification-takeover"),
                                                QByteArrayLiteral("(none)"));
        QString logging = QStringLiteral("(none)");
        {
            QTemporaryDir dir;
            const QString ini = dir.path() + QStringLiteral("/signed.ini");
            if (tree.files.contains(kAppData + QStringLiteral("/signed.ini"))) {
                QFile file(ini);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(tree.files.value(kAppData + QStringLiteral("/signed.ini")));
            }
            logging = settingsValue(ini, QStringLiteral("debugLogging"));
        }
        const QString list = syncListValue(tree);

        // As the cut left them: each file the old value or the new.
        for (int i = 0; i < state.cuts.size(); ++i) {
            const Expected &expected = m_expected.at(state.cuts.at(i));
            const QString where = state.labels.at(i);
            const QStringList takeover = expected.allowed(QStringLiteral("takeover"));
            QVERIFY2(marker == takeover.first() + QLatin1Char('\n')
                             || (takeover.size() > 1 && marker == takeover.last() + QLatin1Char('\n')),
                     qPrintable(QStringLiteral("notification-takeover holds %1, not %2; %3")
                                        .arg(marker.toUtf8().toPercentEncoding().constData(),
                                             takeover.join(QStringLiteral(" or ")), where)));
            QStringList debuglog;
            for (const QString &v : expected.allowed(QStringLiteral("debuglog")))
                debuglog << (v == QLatin1String("1") ? QStringLiteral("true") : QStringLiteral("false"));
            QVERIFY2(debuglog.contains(logging),
                     qPrintable(QStringLiteral("signed.ini holds debugLogging %1, not %2; %3")
                                        .arg(logging, debuglog.join(QStringLiteral(" or ")), where)));
            QVERIFY2(expected.allowed(QStringLiteral("sync")).contains(list),
                     qPrintable(QStringLiteral("sync-issues.log is %1, not %2; %3")
                                        .arg(list, expected.allowed(QStringLiteral("sync")).join(QStringLiteral(
                                                           " or ")),
                                             where)));
        }

        // The shell starts on it and ends in order.
        QVERIFY(outcome.started);
        QVERIFY2(outcome.ended, outcome.err.constData());
        QVERIFY2(!outcome.crashed && outcome.exitCode == 0, outcome.err.constData());
        QVERIFY2(!outcome.err.contains(kCrashHead), outcome.err.constData());

        // What the shell read of them.
        static const QRegularExpression seen(QStringLiteral(
                "fixture: seen takeover=(\\d) debuglog=(\\d) syncissues=(.*) plaintext=(\\S+) staged=(\\d+)\n"));
        const QRegularExpressionMatch m = seen.match(QString::fromUtf8(outcome.err));
        QVERIFY2(m.hasMatch(), outcome.err.constData());
        QCOMPARE(m.captured(1) + QLatin1Char('\n'), marker);
        QCOMPARE(m.captured(2) == QLatin1String("1") ? QStringLiteral("true") : QStringLiteral("false"),
                 logging == QLatin1String("true") ? logging : QStringLiteral("false"));
        QCOMPARE(outcome.keep, QStringLiteral("1"));
        // The start-up sweep removes again what a cut brought back, and the
        // staging folder starts empty.
        QCOMPARE(m.captured(4), QStringLiteral("gone"));
        QCOMPARE(m.captured(5), QStringLiteral("0"));

        // debug.log and debug.log.1: every line whole, the last line that
        // was on disk before the rotation in one of them, and a crash record
        // that was flushed still there.
        const QByteArray &log = outcome.log;
        const QByteArray &older = outcome.older;
        for (const QByteArray &file : {log, older}) {
            const QStringList torn = tornLines(file);
            QVERIFY2(torn.isEmpty(), qPrintable(torn.join(QLatin1Char('\n')) + QStringLiteral("\nin the state of ")
                                                + state.labels.join(QStringLiteral("\n"))));
        }
        QVERIFY2(log.contains(kLastSeedLine) || older.contains(kLastSeedLine),
                 qPrintable(state.labels.join(QLatin1Char('\n'))));
        QCOMPARE((log + older).count(kCrashHead), outcome.logBefore.count(kCrashHead));
        for (int i = 0; i < state.cuts.size(); ++i) {
            if (state.cuts.at(i) == m_ops.size())
                QVERIFY2(log.contains(kCrashHead) || older.contains(kCrashHead), qPrintable(state.labels.at(i)));
        }
    }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
