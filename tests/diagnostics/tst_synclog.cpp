// The sync-issue log, fed the way the process feeds it: through the message
// handler.

#include "guardstate.h"
#include "messagehandler.h"
#include "stderrcapture.h"
#include "synclog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QTextCodec>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const QRegularExpression kEntryShape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[([WC])\\] (.*)$"));

void raise(QtMsgType type, const QString &text, const char *file = nullptr, int line = 0)
{
    QMessageLogContext context(file, line, nullptr, "default");
    messageHandler(type, context, text);
}

void raiseIssue(const QString &text)
{
    raise(QtWarningMsg, QStringLiteral("sync error account ") + text);
}

// The file as the writer left it, once it has caught up.
QByteArray readAll(const QString &path)
{
    if (!flushSyncIssues(30000))
        return QByteArray("the writer did not catch up");
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList fileLines(const QString &path)
{
    QStringList lines = QString::fromLocal8Bit(readAll(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The message text of an entry: what follows the time and the letter.
QString textOf(const QString &entry)
{
    const QRegularExpressionMatch m = kEntryShape.match(entry);
    return m.hasMatch() ? m.captured(2) : QString();
}

QStringList textsOf(const QStringList &entries)
{
    QStringList texts;
    for (const QString &e : entries)
        texts << textOf(e);
    return texts;
}

mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// A locale codec that raises a sync-trouble warning of its own whenever it
// encodes text holding a marker: the recorder's file write then raises a
// message on the recording thread, as a failing device or codec would.
class NoisyCodec : public QTextCodec
{
public:
    static constexpr char kMarker[] = "noisy-marker";
    mutable std::atomic<int> raised{0};

    QByteArray name() const override { return "x-dovrik-noisy"; }
    int mibEnum() const override { return -4711; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *) const override
    {
        return QString::fromUtf8(in, length);
    }
    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *) const override
    {
        const QString text(in, length);
        if (text.contains(QLatin1String(kMarker))) {
            ++raised;
            qWarning("sync error account: raised by the codec while the sync-issue file is written");
        }
        return text.toUtf8();
    }
};

// Stand-ins for the list's read: one that cannot open the file, for a
// reason that may pass or because it may not be read; one whose every read
// fails (a folder's descriptor: read() gives EISDIR).
int failingOpen(const char *)
{
    errno = EIO;
    return -1;
}

int forbiddenOpen(const char *)
{
    errno = EACCES;
    return -1;
}

int failingRead(const char *path)
{
    const QByteArray folder = QFileInfo(QFile::decodeName(path)).absolutePath().toLocal8Bit();
    return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

class ReadFault
{
public:
    explicit ReadFault(int (*open)(const char *)) : m_saved(syncIssuesOpenForRead) { syncIssuesOpenForRead = open; }
    ~ReadFault() { syncIssuesOpenForRead = m_saved; }
    ReadFault(const ReadFault &) = delete;
    ReadFault &operator=(const ReadFault &) = delete;

private:
    int (*const m_saved)(const char *);
};

class RoundBarrier
{
public:
    explicit RoundBarrier(int parties) : m_parties(parties) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const long round = m_round;
        if (++m_waiting == m_parties) {
            m_waiting = 0;
            ++m_round;
            m_wake.notify_all();
            return;
        }
        m_wake.wait(lock, [&] { return m_round != round; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const int m_parties;
    int m_waiting = 0;
    long m_round = 0;
};

// A disk whose flush of the list's files waits until the test lets it go,
// bounded: the writer can be caught in the middle of a rewrite. A flush
// asked for on the thread that logs is counted and not held, so that the
// test sees it at once rather than waiting out each one.
class HeldFlush
{
public:
    explicit HeldFlush(std::thread::id loggingThread)
        : m_saved(syncIssuesFsync)
    {
        s_self = this;
        m_loggingThread = loggingThread;
        syncIssuesFsync = flush;
    }
    ~HeldFlush()
    {
        release();
        syncIssuesFsync = m_saved;
        s_self = nullptr;
    }
    HeldFlush(const HeldFlush &) = delete;
    HeldFlush &operator=(const HeldFlush &) = delete;

    void release()
    {
        std::lock_guard<std::mutex> locked(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }
    // Waits, bounded, until a flush of a file is being held.
    bool holding()
    {
        std::unique_lock<std::mutex> locked(m_mutex);
        return m_wake.wait_for(locked, std::chrono::seconds(30), [&] { return m_held > 0; });
    }

    std::atomic<int> onLoggingThread{0};
    std::atomic<int> fileFlushes{0};

private:
    static int flush(int fd)
    {
        HeldFlush *self = s_self;
        struct stat st;
        if (self != nullptr && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            self->hold();
        return ::fsync(fd);
    }
    void hold()
    {
        fileFlushes.fetch_add(1);
        if (std::this_thread::get_id() == m_loggingThread) {
            onLoggingThread.fetch_add(1);
            return;
        }
        std::unique_lock<std::mutex> locked(m_mutex);
        ++m_held;
        m_wake.notify_all();
        m_wake.wait_for(locked, std::chrono::seconds(30), [&] { return m_released; });
    }

    static HeldFlush *s_self;
    int (*const m_saved)(int);
    std::thread::id m_loggingThread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    int m_held = 0;
};

HeldFlush *HeldFlush::s_self = nullptr;

// Holds every thread that reaches it until released, bounded: the list's
// read or rename caught in the middle, as a slow disk would hold it.
class Gate
{
public:
    Gate() { s_self = this; }
    ~Gate()
    {
        release();
        s_self = nullptr;
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    static void pass()
    {
        if (Gate *self = s_self)
            self->hold();
    }
    // Waits, bounded, until a thread is held here.
    bool holding()
    {
        std::unique_lock<std::mutex> locked(m_mutex);
        return m_wake.wait_for(locked, std::chrono::seconds(30), [&] { return m_held > 0; });
    }
    void release()
    {
        std::lock_guard<std::mutex> locked(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

private:
    void hold()
    {
        std::unique_lock<std::mutex> locked(m_mutex);
        ++m_held;
        m_wake.notify_all();
        m_wake.wait_for(locked, std::chrono::seconds(30), [&] { return m_released; });
    }

    static Gate *s_self;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
    int m_held = 0;
};

Gate *Gate::s_self = nullptr;

int heldOpen(const char *path)
{
    Gate::pass();
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

int heldRename(const char *from, const char *to)
{
    Gate::pass();
    return ::rename(from, to);
}

// Whether a recording made on a thread of its own returns within a bound
// far beyond what handing over an entry takes: only a wait for the held
// disk work keeps it longer.
bool recordsWhileHeld(const QString &text)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, text] {
        raiseIssue(text);
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

} // namespace

class TestSyncLog : public QObject
{
    Q_OBJECT

    QString m_file;

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
        m_file = syncIssuesPath();
        QCOMPARE(m_file, QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                 + QStringLiteral("/sync-issues.log"));
    }

    void init()
    {
        guard::debugLogging.store(false);
        QVERIFY(flushSyncIssues(30000));
        QFile::remove(m_file);
    }

    void phrases_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("logging");
        QTest::addColumn<bool>("recorded");
        const QStringList phrases = {
            QStringLiteral("not progressing"), QStringLiteral("push connections"),
            QStringLiteral("unable to reserve"), QStringLiteral("failed to download"),
            QStringLiteral("operation failed error code"), QStringLiteral("sync error account"),
            QStringLiteral("expired request"), QStringLiteral("internal state was reset"),
        };
        for (const QString &p : phrases) {
            QTest::newRow(qPrintable(p)) << int(QtWarningMsg) << QStringLiteral("imap: ") + p + QStringLiteral(" (7)")
                                               << QByteArray() << false << true;
        }
        QTest::newRow("mixed case") << int(QtWarningMsg) << "Sync Error Account 3: timeout" << QByteArray()
                                    << false << true;
        QTest::newRow("upper case, critical") << int(QtCriticalMsg) << "EXPIRED REQUEST" << QByteArray()
                                              << false << true;
        QTest::newRow("with a source file") << int(QtWarningMsg) << "Not progressing" << QByteArray("sync.qml")
                                            << false << true;
        QTest::newRow("logging on as well") << int(QtWarningMsg) << "push connections lost" << QByteArray()
                                            << true << true;
        QTest::newRow("phrase only in the file name") << int(QtWarningMsg) << "fetch done"
                                                      << QByteArray("not progressing.qml") << false << false;
        QTest::newRow("phrase broken up") << int(QtWarningMsg) << "sync error, account 2" << QByteArray()
                                          << false << false;
        QTest::newRow("no phrase") << int(QtCriticalMsg) << "disk full" << QByteArray() << false << false;
    }

    void phrases()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QByteArray, file);
        QFETCH(bool, logging);
        QFETCH(bool, recorded);
        guard::debugLogging.store(logging);
        {
            // Criticals, and everything while logging, also go to stderr.
            StderrCapture quiet;
            raise(QtMsgType(type), text, file.isNull() ? nullptr : file.constData(), 31);
        }
        const QStringList issues = syncIssues();
        if (!recorded) {
            QVERIFY2(issues.isEmpty(), qPrintable(issues.join(QLatin1Char('\n'))));
            QVERIFY(!QFileInfo::exists(m_file));
            return;
        }
        QCOMPARE(issues.size(), 1);
        const QRegularExpressionMatch m = kEntryShape.match(issues.first());
        QVERIFY2(m.hasMatch(), qPrintable(issues.first()));
        QCOMPARE(m.captured(1), type == QtCriticalMsg ? QStringLiteral("C") : QStringLiteral("W"));
        const QString suffix = file.isNull() ? QString() : QStringLiteral("  (%1:31)").arg(QString::fromUtf8(file));
        QCOMPARE(m.captured(2), text + suffix);
        QCOMPARE(fileLines(m_file), issues);
    }

    void keepsTheLatestForty()
    {
        for (int i = 1; i <= 41; ++i)
            raiseIssue(QString::number(i));
        const QStringList lines = fileLines(m_file);
        QCOMPARE(lines.size(), 40);
        QCOMPARE(textOf(lines.first()), QStringLiteral("sync error account 2"));
        QCOMPARE(textOf(lines.last()), QStringLiteral("sync error account 41"));
        QCOMPARE(syncIssues(), lines);
    }

    void longLineIsCutTo400()
    {
        // 19 characters of time, " [W] ", then the text: 500 in all.
        const QString text = QStringLiteral("sync error account ") + QString(476 - 19, QLatin1Char('x'));
        raise(QtWarningMsg, text);
        const QStringList issues = syncIssues();
        QCOMPARE(issues.size(), 1);
        QCOMPARE(issues.first().size(), 400);
        QCOMPARE(textOf(issues.first()), text.left(400 - 24));
    }

    // Each line of a message with line breaks is an entry of its own and
    // counts toward the bound at once, so the file never holds more than
    // forty lines.
    void lineBreaksMakeSeveralEntries()
    {
        for (int i = 1; i <= 39; ++i)
            raiseIssue(QString::number(i));
        raise(QtWarningMsg, QStringLiteral("sync error account first half\nsecond half"));
        QStringList lines = fileLines(m_file);
        QCOMPARE(lines.size(), 40);
        QCOMPARE(textOf(lines.first()), QStringLiteral("sync error account 2"));
        QCOMPARE(textOf(lines.at(38)), QStringLiteral("sync error account first half"));
        QCOMPARE(lines.at(39), QStringLiteral("second half"));
        QCOMPARE(syncIssues(), lines);

        raiseIssue(QStringLiteral("next"));
        lines = fileLines(m_file);
        QCOMPARE(lines.size(), 40);
        QCOMPARE(textOf(lines.first()), QStringLiteral("sync error account 3"));
        QCOMPARE(lines.at(38), QStringLiteral("second half"));
        QCOMPARE(textOf(lines.last()), QStringLiteral("sync error account next"));
    }

    void emptyLinesAreDropped()
    {
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("one\n\n   \n\n\ntwo\n\n");
        f.close();
        QCOMPARE(syncIssues(), QStringList({QStringLiteral("one"), QStringLiteral("   "), QStringLiteral("two")}));

        raise(QtWarningMsg, QStringLiteral("failed to download part 2\n\n"));
        const QStringList lines = fileLines(m_file);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(QStringList(lines.mid(0, 3)), QStringList({QStringLiteral("one"), QStringLiteral("   "), QStringLiteral("two")}));
        QCOMPARE(textOf(lines.at(3)), QStringLiteral("failed to download part 2"));
        QVERIFY(readAll(m_file).endsWith("failed to download part 2\n"));
    }

    void clearStartsAfreshWithA0600File()
    {
        QVERIFY(syncIssues().isEmpty());
        raiseIssue(QStringLiteral("before"));
        raiseIssue(QStringLiteral("before, too"));
        QCOMPARE(syncIssues().size(), 2);

        clearSyncIssues();
        QVERIFY(!QFileInfo::exists(m_file));
        QVERIFY(syncIssues().isEmpty());

        const mode_t savedMask = ::umask(0);
        raiseIssue(QStringLiteral("after"));
        ::umask(savedMask);
        QCOMPARE(textsOf(fileLines(m_file)), QStringList(QStringLiteral("sync error account after")));
        QCOMPARE(modeOf(m_file), mode_t(0600));
    }

    // A folder where the file should be: nothing to read, nothing written,
    // nothing removed, and not a word about it.
    void unusableFileIsQuiet()
    {
        QVERIFY(QDir().mkpath(m_file));
        raiseIssue(QStringLiteral("lost"));
        QVERIFY(syncIssues().isEmpty());
        clearSyncIssues();
        QVERIFY(QFileInfo(m_file).isDir());
        QVERIFY(QDir(m_file).removeRecursively());
    }

    // A list whose read fails for a reason that may pass keeps what it
    // holds, and the new entry waits for the next try; one that may not be
    // read at all starts afresh with the new entry.
    void unreadableList_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("afresh");
        QTest::newRow("the open fails (EIO)") << "eio" << false;
        QTest::newRow("the read fails (EISDIR)") << "read" << false;
        QTest::newRow("may not be read (EACCES)") << "eacces" << true;
    }

    void unreadableList()
    {
        QFETCH(QString, fault);
        QFETCH(bool, afresh);
        raiseIssue(QStringLiteral("one"));
        raiseIssue(QStringLiteral("two"));
        const QByteArray before = readAll(m_file);
        QCOMPARE(textsOf(fileLines(m_file)),
                 QStringList({QStringLiteral("sync error account one"), QStringLiteral("sync error account two")}));
        {
            ReadFault readFault(fault == QLatin1String("eio") ? failingOpen
                                : fault == QLatin1String("read") ? failingRead
                                                                 : forbiddenOpen);
            raiseIssue(QStringLiteral("new"));
            QCOMPARE(flushSyncIssues(30000), afresh);
            QVERIFY(syncIssues().isEmpty());
        }
        QVERIFY(!QFileInfo::exists(m_file + QStringLiteral(".new")));
        QCOMPARE(modeOf(m_file), mode_t(0600));
        if (afresh) {
            QCOMPARE(textsOf(fileLines(m_file)), QStringList(QStringLiteral("sync error account new")));
            return;
        }
        QFile onDisk(m_file);
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(onDisk.readAll(), before);
        onDisk.close();
        raiseIssue(QStringLiteral("three"));
        QCOMPARE(textsOf(fileLines(m_file)),
                 QStringList({QStringLiteral("sync error account one"), QStringLiteral("sync error account two"),
                              QStringLiteral("sync error account new"), QStringLiteral("sync error account three")}));
    }

    // A read that keeps failing does not keep every new entry out for ever:
    // within three tries the list starts afresh with the entries held.
    void listThatKeepsFailingStartsAfresh()
    {
        raiseIssue(QStringLiteral("old"));
        QCOMPARE(fileLines(m_file).size(), 1);
        ReadFault readFault(failingOpen);
        raiseIssue(QStringLiteral("new"));
        bool written = false;
        for (int flushes = 0; flushes < 3 && !written; ++flushes)
            written = flushSyncIssues(30000);
        QVERIFY(written);
        QFile onDisk(m_file);
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(textsOf(QString::fromLocal8Bit(onDisk.readAll().trimmed()).split(QLatin1Char('\n'))),
                 QStringList(QStringLiteral("sync error account new")));
    }

    // The thread that logs never waits for the list's disk work: not for a
    // reader in the middle of its read, not for the writer in its rename.
    void loggingThreadNeverWaitsForTheDisk_data()
    {
        QTest::addColumn<bool>("reader");
        QTest::newRow("a reader held in its read") << true;
        QTest::newRow("the writer held in its rename") << false;
    }

    void loggingThreadNeverWaitsForTheDisk()
    {
        QFETCH(bool, reader);
        raiseIssue(QStringLiteral("first"));
        QVERIFY(flushSyncIssues(30000));
        int (*const savedOpen)(const char *) = syncIssuesOpenForRead;
        int (*const savedRename)(const char *, const char *) = syncIssuesRename;
        bool recorded = false;
        QStringList seen;
        {
            Gate gate;
            std::thread held;
            if (reader) {
                syncIssuesOpenForRead = heldOpen;
                held = std::thread([&seen] { seen = syncIssues(); });
            } else {
                syncIssuesRename = heldRename;
                raiseIssue(QStringLiteral("second"));
            }
            const bool holding = gate.holding();
            if (holding)
                recorded = recordsWhileHeld(QStringLiteral("while held"));
            gate.release();
            if (held.joinable())
                held.join();
            syncIssuesOpenForRead = savedOpen;
            syncIssuesRename = savedRename;
            QVERIFY(holding);
        }
        QVERIFY2(recorded, "a recording waited for the disk work it does not need");
        QStringList expected({QStringLiteral("sync error account first")});
        if (!reader)
            expected << QStringLiteral("sync error account second");
        expected << QStringLiteral("sync error account while held");
        QCOMPARE(textsOf(fileLines(m_file)), expected);
        QCOMPARE(textsOf(syncIssues()), expected);
    }

    // With nothing on its way the file is read as it is, however many lines
    // it holds; with entries on their way, what the next rewrite leaves.
    void readsEveryLineOfTheFile()
    {
        QFile f(m_file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 1; i <= 41; ++i)
            f.write(QByteArray("line ") + QByteArray::number(i) + '\n');
        f.close();
        QStringList issues = syncIssues();
        QCOMPARE(issues.size(), 41);
        QCOMPARE(issues.first(), QStringLiteral("line 1"));

        HeldFlush disk(std::this_thread::get_id());
        raiseIssue(QStringLiteral("on its way"));
        QVERIFY(disk.holding());
        issues = syncIssues();
        QCOMPARE(issues.size(), 40);
        QCOMPARE(issues.first(), QStringLiteral("line 3"));
        QCOMPARE(textOf(issues.last()), QStringLiteral("sync error account on its way"));
        disk.release();
        QCOMPARE(fileLines(m_file), issues);
    }

    // A writer that could not be started at the first recording is started
    // by the next one, and each entry lands in the file once; the thread
    // that recorded first never writes the list itself
    // (tests/diagnostics/synclog_writerstart.cpp).
    void writerStartedLateWritesEachEntryOnce()
    {
        clearSyncIssues();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QStringLiteral(DOVRIK_SYNCLOG_WRITERSTART), QStringList());
        QVERIFY(child.waitForStarted(30000));
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(fileLines(m_file),
                 QStringList({QStringLiteral("sync error account A"), QStringLiteral("sync error account B")}));
    }

    // A burst of sync issues on a disk that takes its time to flush: the
    // thread that logs never waits for a flush, readers see every entry at
    // once, the list on disk holds the earlier entries whole until the new
    // one is flushed, and the burst costs at most two rewrites (the one
    // under way when it began, and one for the rest).
    void burstOnSlowDiskLeavesLoggingThreadAlone()
    {
        raiseIssue(QStringLiteral("earlier"));
        const QByteArray earlier = readAll(m_file);
        QCOMPARE(textsOf(fileLines(m_file)), QStringList(QStringLiteral("sync error account earlier")));

        HeldFlush disk(std::this_thread::get_id());
        for (int i = 1; i <= 50; ++i)
            raiseIssue(QString::number(i));
        QCOMPARE(disk.onLoggingThread.load(), 0);
        QVERIFY(disk.holding());

        // What a power cut now would leave: the earlier list, whole.
        QFile onDisk(m_file);
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(onDisk.readAll(), earlier);
        QStringList expected;
        for (int i = 11; i <= 50; ++i)
            expected << QStringLiteral("sync error account %1").arg(i);
        QCOMPARE(textsOf(syncIssues()), expected);

        disk.release();
        QCOMPARE(textsOf(fileLines(m_file)), expected);
        QVERIFY2(disk.fileFlushes.load() <= 2, qPrintable(QString::number(disk.fileFlushes.load())));
        QCOMPARE(disk.onLoggingThread.load(), 0);
        QVERIFY(!QFileInfo::exists(m_file + QStringLiteral(".new")));
    }

    // The folder's flush comes after the rename: a reader in between sees
    // the new entry once, in the file, not also as still on its way.
    void readerAfterRenameSeesEachEntryOnce()
    {
        static std::atomic<int> seenDuringFolderFlush;
        seenDuringFolderFlush = -1;
        int (*const saved)(int) = syncIssuesFsync;
        syncIssuesFsync = [](int fd) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
                seenDuringFolderFlush = syncIssues().size();
            return ::fsync(fd);
        };
        raiseIssue(QStringLiteral("once"));
        const bool caughtUp = flushSyncIssues(30000);
        syncIssuesFsync = saved;
        QVERIFY(caughtUp);
        QCOMPARE(seenDuringFolderFlush.load(), 1);
        QCOMPARE(syncIssues().size(), 1);
    }

    // The shell waits for the writer at exit only as long as the shutdown's
    // grace allows; on a slower disk the writer is still at work while
    // exit() destroys Qt's statics, and must finish into the same file
    // without them (tests/diagnostics/synclog_exit.cpp).
    void writerOutlivesQtAtExit()
    {
        clearSyncIssues();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(DOVRIK_SYNCLOG_EXIT), QStringList());
        QVERIFY(child.waitForStarted(30000));
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // The child records the bare texts as its lines.
        QCOMPARE(syncIssues(),
                 QStringList({QStringLiteral("sync error account first"), QStringLiteral("sync error account second")}));
    }

    void ownMessagesAreNotRecordedAndDoNotDeadlock()
    {
        auto *codec = new NoisyCodec; // codecs stay registered until exit
        QTextCodec *const saved = QTextCodec::codecForLocale();
        QTextCodec::setCodecForLocale(codec);
        const QtMessageHandler previous = qInstallMessageHandler(messageHandler);

        // On a thread of its own so that a deadlock ends the run instead of
        // hanging it.
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread recorder([&done] {
            raiseIssue(QLatin1String(NoisyCodec::kMarker));
            done.set_value();
        });
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "FAIL: the recorder deadlocked on a message of its own\n");
            std::abort();
        }
        recorder.join();

        qInstallMessageHandler(previous);
        QTextCodec::setCodecForLocale(saved);

        QVERIFY(codec->raised.load() > 0);
        QCOMPARE(textsOf(fileLines(m_file)),
                 QStringList(QStringLiteral("sync error account ") + QLatin1String(NoisyCodec::kMarker)));

        // The flag is down again: the next issue on the same thread is
        // recorded.
        raiseIssue(QStringLiteral("afterwards"));
        QCOMPARE(syncIssues().size(), 2);
    }

    void concurrentRecordingsLeaveFortyWholeLines()
    {
        constexpr int kThreads = 4;
        constexpr int kPerThread = 150;
        // The threads record in lock-step rounds, so recordings overlap all
        // the way to the last one.
        RoundBarrier rounds(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &rounds] {
                for (int i = 0; i < kPerThread; ++i) {
                    rounds.arriveAndWait();
                    raiseIssue(QStringLiteral("thread %1 number %2").arg(t).arg(i));
                }
            });
        }
        for (auto &th : threads)
            th.join();

        const QStringList lines = fileLines(m_file);
        QCOMPARE(lines.size(), 40);
        const QRegularExpression text(QStringLiteral("^sync error account thread (\\d) number (\\d+)$"));
        QSet<QString> seen;
        int last[kThreads] = {-1, -1, -1, -1};
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = text.match(textOf(line));
            QVERIFY2(m.hasMatch(), qPrintable(line));
            QVERIFY2(!seen.contains(line), qPrintable(line));
            seen.insert(line);
            const int t = m.captured(1).toInt();
            const int i = m.captured(2).toInt();
            QVERIFY2(i > last[t], qPrintable(line));
            last[t] = i;
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncLog)
#include "tst_synclog.moc"
