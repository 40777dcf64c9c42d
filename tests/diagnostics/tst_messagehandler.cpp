/*
 * Feeds messages straight into messageHandler() and compares what lands in debug.log, on standard
 * error and in the list of sync issues. Further tests cover the parts around it: timestamps, the
 * line format, the stored setting and the repair of a torn log. The logging switch, the raw log
 * descriptor and the log files are shared by the whole process, so init() turns logging off and
 * deletes both log files before a test, and tests that open the raw descriptor put it back to -1
 * themselves.
 */
#include "guardstate.h"
#include "logtail.h"
#include "messagehandler.h"
#include "rawwrite.h"
#include "stderrcapture.h"
#include "synclog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Capture 1 is the type letter and capture 2 the message with any source place after it.
const QRegularExpression kLineShape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[([DIWCF])\\] (.*)$"));

// Calling the handler directly bypasses Qt's own logging, which would abort the process after a
// fatal message. A null file stands for a message without a known source.
void raise(QtMsgType type, const QString &text, const char *file = nullptr, int line = 0)
{
    QMessageLogContext context(file, line, nullptr, "default");
    messageHandler(type, context, text);
}

// A missing file reads as empty, so "nothing was written" can be checked without asking whether
// the file exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList fileLines(const QString &path)
{
    const QString text = QString::fromLocal8Bit(readAll(path));
    QStringList lines = text.split(QLatin1Char('\n'));
    // A final line feed leaves an empty piece after the split: "a\nb\n" gives "a", "b" and "", and
    // counts as two lines. A last line without a line feed is kept.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Resizing an empty file fills it with zero bytes without writing them, so even a log past the
// rotation bound is made quickly.
void writeSized(const QString &path, qint64 size)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.resize(size));
}

// Together with inodeOf() this tells whether an open descriptor and a path still mean the same
// file, which a rename or a removal can change.
quint64 inodeOfFd(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? quint64(st.st_ino) : 0;
}

quint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// No new descriptor can be opened while it lives: the soft limit is put at
// the lowest free number.
class OutOfDescriptors
{
public:
    OutOfDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Duplicating with a minimum of 0 yields the lowest free number, which is closed again at
        // once. With 0 to 8 in use that is 9, and a soft limit of 9 then forbids number 9 and
        // above. Descriptors already open keep working. One closed below the limit during this
        // object's life would make room again.
        const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ::close(lowest);
        struct rlimit limit = m_saved;
        // Only the soft limit is lowered; a process may raise that again up to the hard limit,
        // which the destructor depends on.
        limit.rlim_cur = rlim_t(lowest);
        m_active = lowest >= 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~OutOfDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    // A copy that died first would lift the limit while the original still lives.
    OutOfDescriptors(const OutOfDescriptors &) = delete;
    OutOfDescriptors &operator=(const OutOfDescriptors &) = delete;

    // To be checked by the test, since without the limit in place the fault it wants does not
    // happen.
    bool active() const { return m_active; }

private:
    struct rlimit m_saved;
    bool m_active = false;
};

} // namespace

// Qt Test runs the slots in the order of declaration and calls init() before each data row, not
// just once per test.
class TestMessageHandler : public QObject
{
    Q_OBJECT

    QString m_appData;
    QString m_log;

private slots:
    void initTestCase()
    {
        // Both names are part of the path that AppDataLocation yields, so they have to be set
        // before it is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        m_appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        m_log = m_appData + QStringLiteral("/debug.log");
    }

    // Both timestamps, the message line's and the raw records', must stay
    // right past the 32-bit time_t limit.
    void timestamps_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("today") << qint64(1797413405) << QStringLiteral("2026-12-16T09:30:05");
        // The largest signed 32-bit count is 2147483647, at 03:14:07. One second more, cut to 32
        // bits, would wrap round to 1901.
        QTest::newRow("first second past a signed 32-bit count")
                << qint64(2147483648LL) << QStringLiteral("2038-01-19T03:14:08");
        QTest::newRow("leap day 2040") << qint64(2214129600LL) << QStringLiteral("2040-02-29T12:00:00");
        // This is 2 to the power of 32, which would become 0, the start of 1970, if the upper half
        // were lost.
        QTest::newRow("past an unsigned 32-bit count") << qint64(4294967296LL) << QStringLiteral("2106-02-07T06:28:16");
    }

    void timestamps()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        if (sizeof(time_t) < 8 && seconds > 2147483647LL)
            QSKIP("time_t is 32 bits with this C library: this moment does not fit");
        // Both formatters give local time, so UTC is set to make the expected texts hold on any
        // machine. An unset TZ and an empty one read alike through qgetenv(), hence the separate
        // flag.
        const QByteArray oldTz = qgetenv("TZ");
        const bool hadTz = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "UTC");
        tzset();
        char raw[guard::kTimestampBytes];
        guard::timestampText(time_t(seconds), raw);
        const QString line = localTimestampText(seconds);
        if (hadTz)
            qputenv("TZ", oldTz);
        else
            qunsetenv("TZ");
        // The old zone is back before the comparisons, because a failing one returns from the test
        // at once.
        tzset();
        QCOMPARE(QString::fromLatin1(raw), expected);
        QCOMPARE(line, expected);
    }

    // Logging starts off, so a test that needs the file has to turn it on itself.
    void init()
    {
        guard::debugLogging.store(false);
        QFile::remove(m_log);
        QFile::remove(m_log + QStringLiteral(".1"));
    }

    // Must stay the first test: only the first message of the process
    // fixes the path and creates the folder.
    void firstMessageCreatesFolderWithLoggingOff()
    {
        // With the folder gone, its presence afterwards can only come from the message. The
        // timestamp tests run earlier but call the formatters, not the handler.
        QDir(m_appData).removeRecursively();
        raise(QtDebugMsg, QStringLiteral("first"));
        QVERIFY(QFileInfo(m_appData).isDir());
        QCOMPARE(debugLogPath(), m_log);
        // With logging off the folder is made but the file is not.
        QVERIFY(!QFileInfo::exists(m_log));
    }

    // With logging on, every type goes to both the file and standard error. With it off, the file
    // gets nothing and standard error only critical and fatal ones. Sync issues depend on the type
    // alone: warnings and criticals are recorded whatever the switch says.
    void routing_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("logging");
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<bool>("toStderr");
        QTest::addColumn<bool>("toSyncIssues");
        QTest::newRow("debug off") << int(QtDebugMsg) << false << false << false << false;
        QTest::newRow("debug on") << int(QtDebugMsg) << true << true << true << false;
        QTest::newRow("info off") << int(QtInfoMsg) << false << false << false << false;
        QTest::newRow("info on") << int(QtInfoMsg) << true << true << true << false;
        QTest::newRow("warning off") << int(QtWarningMsg) << false << false << false << true;
        QTest::newRow("warning on") << int(QtWarningMsg) << true << true << true << true;
        QTest::newRow("critical off") << int(QtCriticalMsg) << false << false << true << true;
        QTest::newRow("critical on") << int(QtCriticalMsg) << true << true << true << true;
        QTest::newRow("fatal off") << int(QtFatalMsg) << false << false << true << false;
        QTest::newRow("fatal on") << int(QtFatalMsg) << true << true << true << false;
        QTest::newRow("unknown type off") << 17 << false << false << false << false;
        QTest::newRow("unknown type on") << 17 << true << true << true << false;
    }

    // The text names a sync trouble, so the sync-issue column shows which
    // types reach the recorder at all.
    void routing()
    {
        QFETCH(int, type);
        QFETCH(bool, logging);
        QFETCH(bool, toFile);
        QFETCH(bool, toStderr);
        QFETCH(bool, toSyncIssues);
        guard::debugLogging.store(logging);
        // The entries still on their way to the file go too.
        clearSyncIssues();
        StderrCapture err;
        raise(QtMsgType(type), QStringLiteral("routed message: not progressing"));
        const QByteArray errText = err.take();
        QCOMPARE(readAll(m_log).contains("routed message"), toFile);
        QCOMPARE(errText.contains("routed message"), toStderr);
        // Where both outputs get the message they must match byte for byte, timestamp included.
        if (toFile && toStderr)
            QCOMPARE(errText, readAll(m_log));
        QCOMPARE(syncIssues().size(), toSyncIssues ? 1 : 0);
        if (toSyncIssues)
            QVERIFY(syncIssues().first().endsWith(QStringLiteral("] routed message: not progressing")));
        clearSyncIssues();
    }

    void lineShape_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debug") << int(QtDebugMsg) << "a" << QByteArray() << 0 << "[D] a";
        QTest::newRow("info") << int(QtInfoMsg) << "a" << QByteArray() << 0 << "[I] a";
        QTest::newRow("warning") << int(QtWarningMsg) << "a" << QByteArray() << 0 << "[W] a";
        QTest::newRow("critical") << int(QtCriticalMsg) << "a" << QByteArray() << 0 << "[C] a";
        QTest::newRow("fatal") << int(QtFatalMsg) << "a" << QByteArray() << 0 << "[F] a";
        // A type value outside the known ones is labelled as debug.
        QTest::newRow("out of range") << 99 << "a" << QByteArray() << 0 << "[D] a";
        QTest::newRow("source file") << int(QtWarningMsg) << "fetch done" << QByteArray("main.qml") << 12
                                     << "[W] fetch done  (main.qml:12)";
        QTest::newRow("utf-8 file name") << int(QtDebugMsg) << "x" << QByteArray("k\xc3\xa4ytt\xc3\xb6.qml") << 7
                                         << QString::fromUtf8("[D] x  (k\xc3\xa4ytt\xc3\xb6.qml:7)");
        // An empty name counts as no source at all, so the line number 7 is not shown either.
        QTest::newRow("empty file name") << int(QtDebugMsg) << "x" << QByteArray("") << 7 << "[D] x";
        // Text that looks like a QString::arg() marker must not be filled in while the line is put
        // together.
        QTest::newRow("place markers verbatim") << int(QtDebugMsg) << "%1 and %2" << QByteArray() << 0
                                                << "[D] %1 and %2";
    }

    void lineShape()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QByteArray, file);
        QFETCH(int, line);
        QFETCH(QString, expected);
        // constData() of a null QByteArray points to an empty string, so null has to be passed
        // explicitly to keep the rows without a file apart from the one with an empty name.
        QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line, nullptr, "default");
        const QString built = messageLine(QtMsgType(type), context, text);
        // The time differs with each run, so only its shape is checked and the rest is compared
        // exactly.
        const QRegularExpressionMatch m = QRegularExpression(
                    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d (.*)$")).match(built);
        QVERIFY2(m.hasMatch(), qPrintable(built));
        QCOMPARE(m.captured(1), expected);
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotates");
        // The bound is 2 MiB, 2 * 1024 * 1024 = 2097152 bytes, and only a larger file is rotated.
        QTest::newRow("one byte past the bound") << qint64(2097153) << true;
        QTest::newRow("exactly the bound") << qint64(2097152) << false;
    }

    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotates);
        guard::debugLogging.store(true);
        // Ten bytes mark the older file: if rotation happens it is replaced by one of 2097153
        // bytes, otherwise it still has 10.
        writeSized(m_log + QStringLiteral(".1"), 10);
        writeSized(m_log, size);
        {
            StderrCapture quiet;
            raise(QtDebugMsg, QStringLiteral("after rotation"));
        }
        if (rotates) {
            QCOMPARE(QFileInfo(m_log + QStringLiteral(".1")).size(), size);
            // The size is checked before writing, so the message that sets off the rotation is the
            // first line of the new file.
            QCOMPARE(fileLines(m_log).size(), 1);
            QVERIFY(fileLines(m_log).first().endsWith(QStringLiteral("[D] after rotation")));
            // QFileDevice keeps permissions in hexadecimal digits, hence 0x7777. Mode 0600 shows
            // up as both owner and user rights, because the test itself owns the file.
            QCOMPARE(QFileInfo(m_log).permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                     | QFileDevice::ReadUser | QFileDevice::WriteUser);
        } else {
            QCOMPARE(QFileInfo(m_log + QStringLiteral(".1")).size(), qint64(10));
            QVERIFY(QFileInfo(m_log).size() > size);
        }
    }

    void fileRemovedFromOutsideComesBack0600()
    {
        guard::debugLogging.store(true);
        StderrCapture quiet;
        raise(QtDebugMsg, QStringLiteral("one"));
        QVERIFY(QFile::remove(m_log));
        // The second message has to land in a new file under the old name, not in the removed one,
        // which would take writes unseen if still open.
        raise(QtDebugMsg, QStringLiteral("two"));
        quiet.take();
        QCOMPARE(fileLines(m_log).size(), 1);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(m_log).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

    // The raw log descriptor must keep pointing at the current debug.log
    // across rotations, so crash records are never written into a file
    // that no longer has a name.
    void rawDescriptorFollowsRotation()
    {
        guard::debugLogging.store(true);
        // O_APPEND puts raw records at the current end of the file, behind lines the handler has
        // written through its own descriptor.
        guard::rawLogFd = ::open(QFile::encodeName(m_log).constData(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        QVERIFY(guard::rawLogFd >= 0);
        const int number = guard::rawLogFd;
        StderrCapture quiet;
        // The second round starts from a descriptor that was already switched once. writeSized()
        // empties the file first, so "rotating 0" is gone and just "rotating 1" remains at the
        // end.
        for (int round = 0; round < 2; ++round) {
            writeSized(m_log, kDebugLogRotateBytes + 1);
            raise(QtDebugMsg, QStringLiteral("rotating %1").arg(round));
        }
        quiet.take();
        guard::rawWrite(guard::rawLogFd, "raw record\n");
        // The number must stay the same, with the new file placed behind it, so a copy of the
        // number held elsewhere stays valid.
        QCOMPARE(guard::rawLogFd, number);
        // A plain dup2() clears close-on-exec on the new descriptor, so the flag has to survive
        // the switch as well.
        QCOMPARE(::fcntl(number, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        const QStringList lines = fileLines(m_log);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).endsWith(QStringLiteral("rotating 1")));
        QCOMPARE(lines.at(1), QStringLiteral("raw record"));
        ::close(guard::rawLogFd);
        // The closed number may be given to another file, so it must not stay behind as the raw
        // log.
        guard::rawLogFd = -1;
    }

    // A rotation that cannot open the new debug.log must not leave the raw
    // records going into debug.log.1, which the next rotation removes: it
    // is taken back, and done, descriptor and all, at the next line.
    void rawDescriptorNeverLeftOnTheRotatedFile()
    {
        guard::debugLogging.store(true);
        guard::rawLogFd = ::open(QFile::encodeName(m_log).constData(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        QVERIFY(guard::rawLogFd >= 0);
        writeSized(m_log, kDebugLogRotateBytes + 1);
        StderrCapture quiet;
        {
            OutOfDescriptors fault;
            QVERIFY(fault.active());
            // Shows that the fault bites: not even an open for reading works now.
            QVERIFY(::open(QFile::encodeName(m_log).constData(), O_RDONLY | O_CLOEXEC) < 0);
            raise(QtDebugMsg, QStringLiteral("lost: no descriptor for the file"));
        }
        // The same inode on both sides means the rename was undone and the raw descriptor never
        // left debug.log. The unchanged size below shows that the message itself was not written.
        QCOMPARE(inodeOfFd(guard::rawLogFd), inodeOf(m_log));
        QCOMPARE(QFileInfo(m_log).size(), kDebugLogRotateBytes + 1);
        guard::rawWrite(guard::rawLogFd, "record while out of descriptors\n");

        // The file is still past the bound, so this message tries the rotation again, now with
        // descriptors to spare.
        raise(QtDebugMsg, QStringLiteral("descriptors back"));
        QCOMPARE(inodeOfFd(guard::rawLogFd), inodeOf(m_log));
        // The record written during the fault went to the end of the oversized log and moved along
        // with it.
        QVERIFY(readAll(m_log + QStringLiteral(".1")).endsWith("record while out of descriptors\n"));
        guard::rawWrite(guard::rawLogFd, "record after\n");
        quiet.take();
        const QStringList lines = fileLines(m_log);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).endsWith(QStringLiteral("[D] descriptors back")));
        QCOMPARE(lines.at(1), QStringLiteral("record after"));
        ::close(guard::rawLogFd);
        guard::rawLogFd = -1;
    }

    void concurrentMessagesGiveWholeLines()
    {
        guard::debugLogging.store(true);
        constexpr int kThreads = 4;
        // The 6000 lines take at most 38 bytes each, about 228000 in all, so no rotation can split
        // them over two files.
        constexpr int kPerThread = 1500;
        StderrCapture quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value, since the loop changes it while the thread runs.
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i)
                    raise(QtDebugMsg, QStringLiteral("thread-%1-%2").arg(t).arg(i));
            });
        }
        for (auto &th : threads)
            th.join();
        quiet.take();
        QSet<QString> seen;
        for (const QString &line : fileLines(m_log)) {
            const QRegularExpressionMatch m = kLineShape.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            // Mixed lines fail the shape check, repeated ones fail here, and lost ones fail the
            // final count.
            QVERIFY2(!seen.contains(m.captured(2)), qPrintable(line));
            seen.insert(m.captured(2));
        }
        QCOMPARE(seen.size(), kThreads * kPerThread);
    }

    // A folder where the file should be: the file line is dropped without a
    // word, standard error still gets it.
    void unopenableFileDropsLineOnly()
    {
        guard::debugLogging.store(true);
        QVERIFY(QDir().mkpath(m_log));
        StderrCapture err;
        raise(QtWarningMsg, QStringLiteral("still on stderr"));
        const QByteArray text = err.take();
        // Removed before the checks, because a failed one returns early and init() cannot delete a
        // folder with QFile::remove().
        QVERIFY(QDir(m_log).removeRecursively());
        QVERIFY(text.endsWith("[W] still on stderr\n"));
        // Exactly one line feed: failing to open the file adds no complaint of its own.
        QCOMPARE(text.count('\n'), 1);
    }

    void settingIsReadFromSignedIni_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("expected");
        // Null content means that no file is written at all. Like a file without the key, that has
        // to read as off.
        QTest::newRow("no file") << QByteArray() << false;
        QTest::newRow("true") << QByteArray("[General]\ndebugLogging=true\n") << true;
        QTest::newRow("false") << QByteArray("[General]\ndebugLogging=false\n") << false;
        QTest::newRow("other key only") << QByteArray("[General]\nsomething=true\n") << false;
    }

    void settingIsReadFromSignedIni()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, expected);
        QFile::remove(settingsPath());
        if (!content.isNull()) {
            QFile f(settingsPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(loadDebugLoggingSetting(), expected);
        // Leaves no stored setting behind for the next row or test.
        QFile::remove(settingsPath());
    }

    // A log that a power cut or a crash left ending in part of a line is cut
    // back to its last line feed at start-up; the whole lines stay.
    void tornLastLineCutOff_data()
    {
        const QByteArray line("2026-01-01T00:00:00 [D] a whole line\n");
        // Past one read of the tail: the line feed lies in an earlier one.
        const QByteArray longFragment = QByteArray(5000, 'x');
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("ends in a line feed") << line + line << line + line;
        QTest::newRow("ends in part of a line") << line + "2026-01-01T00:0" << line;
        QTest::newRow("a fragment longer than one read") << line + longFragment << line;
        // Without a line feed there is no whole line to keep, so the file ends up empty.
        QTest::newRow("no line feed at all") << QByteArray("2026-01-01T00:0") << QByteArray();
        // Zero bytes contain no line feed, so they are cut off like any other fragment.
        QTest::newRow("zeros a cut left at the end") << line + QByteArray(600, '\0') << line;
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void tornLastLineCutOff()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, kept);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/debug.log");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // Closing flushes the content to disk before the function opens the file by its path; the
        // same QFile then reads the result.
        f.close();
        cutTornLastLine(QFile::encodeName(path).constData());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), kept);
    }
};

QTEST_GUILESS_MAIN(TestMessageHandler)
#include "tst_messagehandler.moc"
