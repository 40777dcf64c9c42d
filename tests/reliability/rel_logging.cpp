// The debug log under concurrency: several threads raise messages, enough to
// rotate debug.log more than twice, while another thread writes raw records
// through the raw log descriptor.

#include "figures.h"
#include "guardstate.h"
#include "messagehandler.h"
#include "rawwrite.h"
#include "stderrcapture.h"
#include "synclog.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <atomic>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// An unreadable or empty file gives an empty list. A file whose last line is cut short gives one
// marker entry instead, which matches neither pattern of the caller and so fails the test there as
// a torn line.
QStringList linesOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    if (!all.isEmpty() && !all.endsWith('\n'))
        return {QStringLiteral("<file does not end in a line feed>")};
    QStringList lines = QString::fromLocal8Bit(all).split(QLatin1Char('\n'));
    // Since the text ends in a line feed, split leaves an empty string at the end: "a\nb\n" gives
    // "a", "b" and "". An empty file splits into that one empty string, so the list ends up empty.
    lines.removeLast();
    return lines;
}

} // namespace

// Qt Test runs initTestCase first and then the slots in the order they are declared. The two tests
// share the process-wide guard state, so each turns debugLogging off again once its threads are
// joined.
class RelLogging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // AppDataLocation is built from these two names, so they must be set before a test asks
        // for the path.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    }

    void rotatingLogStaysWholeUnderConcurrency()
    {
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const QString log = appData + QStringLiteral("/debug.log");
        {
            StderrCapture quiet;
            messageHandler(QtDebugMsg, QMessageLogContext(), QStringLiteral("fix the path"));
        }
        QFile::remove(log);
        // Opened after the removal, so that the descriptor belongs to the new file and not to the
        // deleted one. O_APPEND puts every write at the current end of the file, whichever thread
        // wrote last.
        guard::rawLogFd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        QVERIFY(guard::rawLogFd >= 0);
        guard::debugLogging.store(true);

        constexpr int kThreads = 6;
        // Each line is about 100 bytes: 6 x 9000 lines is over 5 MiB, so the
        // file rotates at least twice.
        constexpr int kPerThread = 9000;
        const QString padding(48, QLatin1Char('x'));
        constexpr int kRawRecords = 20000;
        std::atomic<bool> done{false};
        std::atomic<int> rawCount{0};

        StderrCapture quiet;
        std::thread raw([&] {
            char record[64];
            // A bounded number of records, spread over the messages' run.
            while (!done.load() && rawCount.load() < kRawRecords) {
                // Only this thread raises the counter, so the numbers run 0, 1, 2 without gaps,
                // and the final count is the number of records attempted.
                const int n = rawCount.fetch_add(1);
                std::this_thread::yield();
                std::snprintf(record, sizeof record, " === [RAW] record %08d ===\n", n);
                guard::rawWrite(guard::rawLogFd, record);
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it while the threads run; padding can be a
            // reference because the threads are joined before it goes away.
            threads.emplace_back([t, &padding] {
                for (int i = 0; i < kPerThread; ++i)
                    messageHandler(QtWarningMsg, QMessageLogContext(),
                                   QStringLiteral("t%1 n%2 %3").arg(t).arg(i, 6, 10, QLatin1Char('0')).arg(padding));
            });
        }
        for (auto &th : threads)
            th.join();
        // The order matters: the message threads are joined, then the raw thread is stopped and
        // joined, and only then is the last record written. With no other writer left, it must be
        // the final line of the log.
        done.store(true);
        raw.join();
        guard::rawWrite(guard::rawLogFd, " === [RAW] last ===\n");
        quiet.take();
        guard::debugLogging.store(false);

        // Anchors and fixed widths leave no room for a partial line or for two run together. One
        // digit is enough for the thread numbers 0 to 5.
        const QRegularExpression message(QStringLiteral(
                "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[W\\] t(\\d) n(\\d{6}) x{48}$"));
        const QRegularExpression rawRecord(QStringLiteral("^ === \\[RAW\\] record (\\d{8}) ===$"));
        QHash<int, QList<int>> perThread;
        QList<int> raws;
        int lines = 0;
        const QStringList older = linesOf(log + QStringLiteral(".1"));
        const QStringList current = linesOf(log);
        QVERIFY(!older.isEmpty());
        // The older file goes first so that the numbers are collected in the order they were
        // written, which the run checks below depend on.
        for (const QString &line : older + current) {
            ++lines;
            if (line == QLatin1String(" === [RAW] last ==="))
                continue;
            const QRegularExpressionMatch m = message.match(line);
            if (m.hasMatch()) {
                perThread[m.captured(1).toInt()].append(m.captured(2).toInt());
                continue;
            }
            const QRegularExpressionMatch r = rawRecord.match(line);
            QVERIFY2(r.hasMatch(), qPrintable(QStringLiteral("torn line: ") + line));
            raws.append(r.captured(1).toInt());
        }
        // What survives of each thread is an unbroken run ending with its
        // last message: rotation only drops the oldest lines, nothing twice.
        for (int t = 0; t < kThreads; ++t) {
            const QList<int> seen = perThread.value(t);
            // If 3000 of a thread's 9000 messages survive, the first must be 9000 - 3000 + 0 =
            // 6000 and the last 8999. A thread with none left passes.
            for (int k = 0; k < seen.size(); ++k)
                QCOMPARE(seen.at(k), kPerThread - seen.size() + k);
        }
        QVERIFY(!perThread.isEmpty());
        // Only the step between neighbours is checked, because the first surviving number depends
        // on rotation and the last on when the thread was stopped.
        for (int k = 1; k < raws.size(); ++k)
            QCOMPARE(raws.at(k), raws.at(k - 1) + 1);
        QCOMPARE(current.last(), QStringLiteral(" === [RAW] last ==="));

        reportFigure(QStringLiteral("log: message threads x lines"), QStringLiteral("%1 x %2").arg(kThreads).arg(kPerThread));
        reportFigure(QStringLiteral("log: raw records written"), QString::number(rawCount.load()));
        reportFigure(QStringLiteral("log: lines kept in debug.log + .1, all whole"), QString::number(lines));
        ::close(guard::rawLogFd);
        // The closed number may be handed out again by a later open, so it must not stay in the
        // shared variable.
        guard::rawLogFd = -1;
    }

    // Many threads raising matching warnings at once, with logging on so
    // the debug log lock is busy too: the list ends with at most 40 whole
    // entries and every thread finishes.
    void syncIssuesUnderConcurrency()
    {
        // Entries left from earlier messages would otherwise be counted and matched below.
        clearSyncIssues();
        guard::debugLogging.store(true);
        constexpr int kThreads = 8;
        constexpr int kPerThread = 150;
        StderrCapture quiet;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &finished] {
                for (int i = 0; i < kPerThread; ++i)
                    messageHandler(i % 2 ? QtWarningMsg : QtCriticalMsg, QMessageLogContext(),
                                   QStringLiteral("IMAP: Sync error account %1 attempt %2 end").arg(t).arg(i));
                finished.fetch_add(1);
            });
        }
        for (auto &th : threads)
            th.join();
        quiet.take();
        guard::debugLogging.store(false);
        QCOMPARE(finished.load(), kThreads);

        const QStringList entries = syncIssues();
        QVERIFY(!entries.isEmpty());
        QVERIFY(entries.size() <= 40);
        // The closing "end" exposes a cut entry: without it, "attempt 149" shortened to "attempt
        // 14" would still match. Both W and C occur because odd attempts are warnings and even
        // ones critical.
        const QRegularExpression whole(QStringLiteral(
                "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[[WC]\\] IMAP: Sync error account \\d attempt \\d+ end$"));
        for (const QString &e : entries)
            QVERIFY2(whole.match(e).hasMatch(), qPrintable(e));
        reportFigure(QStringLiteral("sync issues: threads x matching messages"),
                     QStringLiteral("%1 x %2").arg(kThreads).arg(kPerThread));
        reportFigure(QStringLiteral("sync issues: entries kept, all whole"), QString::number(entries.size()));
    }
};

QTEST_GUILESS_MAIN(RelLogging)
#include "rel_logging.moc"
