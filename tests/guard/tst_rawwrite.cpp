// A line that a full disk cuts short is taken back off the file: the part
// that went in, and never a record that another descriptor appended
// meanwhile. The disk is made full for this process with a file-size limit
// (SIGXFSZ ignored): a write that crosses it writes up to it, the next one
// fails.

#include "rawwrite.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

void limitFileSize(rlim_t bytes)
{
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

void liftFileSizeLimit()
{
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

QByteArray s_path;
bool s_land = false;
int s_truncations = 0;
std::future<void> s_landed;

// In place of the take-back's truncation: first, with s_land, space is
// freed and another thread appends a record through a descriptor of its
// own, the way the watchdog or a crash handler writes beside the message
// handler. Nothing holds that record back but the take-back's own guard;
// without one it is in the file before the truncation.
int truncateAfterLanding(int fd, off_t length)
{
    ++s_truncations;
    if (s_land) {
        liftFileSizeLimit();
        auto done = std::make_shared<std::promise<void>>();
        s_landed = done->get_future();
        std::thread([done] {
            const int other = ::open(s_path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            guard::writeWhole(other, "record\n", 7);
            ::close(other);
            done->set_value();
        }).detach();
        s_landed.wait_for(std::chrono::milliseconds(300));
    }
    return ::ftruncate(fd, length);
}

} // namespace

class TestRawWrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ::signal(SIGXFSZ, SIG_IGN);
        QVERIFY(QDir().mkpath(QDir::homePath() + QStringLiteral("/rawwrite")));
        s_path = QFile::encodeName(QDir::homePath() + QStringLiteral("/rawwrite/debug.log"));
        guard::rawLogTruncate = truncateAfterLanding;
    }

    void cleanup() { liftFileSizeLimit(); }

    void takesBackOnlyItsOwnPart_data()
    {
        QTest::addColumn<bool>("land");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("nothing else written") << false << QByteArray("earlier\n");
        QTest::newRow("a record appended before the truncation") << true << QByteArray("earlier\nrecord\n");
    }

    void takesBackOnlyItsOwnPart()
    {
        QFETCH(bool, land);
        QFETCH(QByteArray, left);
        QFile::remove(QFile::decodeName(s_path));
        s_land = land;
        s_truncations = 0;
        s_landed = std::future<void>();
        const int fd = ::open(s_path.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QVERIFY(guard::writeWhole(fd, "earlier\n", 8));

        // Room for 20 bytes of the 40.
        limitFileSize(8 + 20);
        const QByteArray line(39, 'x');
        const bool whole = guard::writeWhole(fd, (line + '\n').constData(), 40);
        liftFileSizeLimit();
        ::close(fd);
        QVERIFY(!whole);
        QCOMPARE(s_truncations, 1);
        if (land)
            QVERIFY(s_landed.wait_for(std::chrono::seconds(30)) == std::future_status::ready);

        QFile file(QFile::decodeName(s_path));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), left);
    }
};

QTEST_GUILESS_MAIN(TestRawWrite)
#include "tst_rawwrite.moc"
