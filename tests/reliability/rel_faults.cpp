// Places the shell writes to, made unusable: a file where a folder should
// be, a folder where a file should be, and a full disk. The shell must keep
// running, fall back as documented, and leave nothing partial behind.

#include "emailui.h"
#include "figures.h"
#include "guardstate.h"
#include "messagehandler.h"
#include "shareintake.h"
#include "shellrun.h"
#include "stderrcapture.h"
#include "synclog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

namespace {

void fillUp(const QString &folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::WriteOnly))
        return;
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
}

QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace

class RelFaults : public QObject
{
    Q_OBJECT

    int m_structuralRows = 0;

private slots:
    void structural_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("asFile");
        QTest::addColumn<int>("shared");
        QTest::addColumn<int>("syncIssues");
        // place: relative to the run's root; a file or a folder is put there.
        QTest::newRow("application data folder is a file") << "data/dovrik/harbour-dovrik" << true << 2 << 0;
        QTest::newRow("cache folder is a file") << "cache/dovrik/harbour-dovrik" << true << 1 << 1;
        QTest::newRow("staging folder is a file") << "cache/dovrik/harbour-dovrik/share" << true << 1 << 1;
        QTest::newRow("debug.log is a folder") << "data/dovrik/harbour-dovrik/debug.log" << false << 2 << 1;
        QTest::newRow("sync-issues.log is a folder") << "data/dovrik/harbour-dovrik/sync-issues.log" << false << 2 << 0;
        QTest::newRow("signed.ini is a folder") << "data/dovrik/harbour-dovrik/signed.ini" << false << 2 << 1;
        QTest::newRow("marker is a folder") << "data/dovrik/harbour-dovrik/notification-takeover" << false << 2 << 1;
    }

    void structural()
    {
        QFETCH(QString, place);
        QFETCH(bool, asFile);
        QFETCH(int, shared);
        QFETCH(int, syncIssues);
        ShellRun shell(QStringLiteral("faults.qml"));
        const QString outside = shell.home() + QStringLiteral("/outside.txt");
        shell.writeFile(outside, "shared by the user");
        shell.environment().insert(QStringLiteral("DOVRIK_TEST_OUTSIDE_FILE"), outside);
        const QString target = shell.root() + QLatin1Char('/') + place;
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (asFile)
            shell.writeFile(target, "in the way");
        else
            QVERIFY(QDir().mkpath(target + QStringLiteral("/inside")));

        QVERIFY(shell.start());
        QVERIFY2(shell.waitForExit(), shell.stderrText().constData());
        QVERIFY2(!shell.crashed(), shell.stderrText().constData());
        QCOMPARE(shell.exitCode(), 0);
        const QByteArray err = shell.stderrText();
        QVERIFY2(err.contains("fixture: done"), err.constData());
        QVERIFY2(err.contains("fixture: shared " + QByteArray::number(shared)), err.constData());
        QVERIFY2(err.contains("fixture: sync issues " + QByteArray::number(syncIssues)), err.constData());
        // The switch changes for the run even where it cannot be stored.
        QVERIFY2(err.contains("fixture: logging true"), err.constData());
        // What stood in the way is still there, untouched.
        QCOMPARE(QFileInfo(target).isFile(), asFile);
        QCOMPARE(QFileInfo(target).isDir(), !asFile);
        ++m_structuralRows;
    }

    // A full disk under the application data and cache folders, in a mount
    // namespace of this process (a small tmpfs), or, where mounting is not
    // allowed, a file-size limit with SIGXFSZ ignored.
    void fullDisk()
    {
        const QString root = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/../full");
        QVERIFY(QDir().mkpath(root));
        bool tmpfs = ::unshare(CLONE_NEWNS) == 0
                && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                && ::mount("tmpfs", QFile::encodeName(root).constData(), "tmpfs", 0, "size=256k") == 0;
        qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/cache")));
        const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QVERIFY(QDir().mkpath(appData));
        QVERIFY(QDir().mkpath(shareStagingFolder()));

        guard::debugLogging.store(false);
        // Ten entries just under one page of the file system: the rewrite
        // with one more long entry needs a second page that is not there.
        QStringList old;
        for (int i = 0; i < 10; ++i) {
            old << QStringLiteral("old entry %1 ").arg(i) + QString(376, QLatin1Char('o'));
            recordSyncIssue(QStringLiteral("expired request"), old.last());
        }
        // On disk before the disk fills up: the list's writer runs apart.
        QVERIFY(flushSyncIssues(30000));
        QCOMPARE(syncIssues(), old);
        EmailUi ui(nullptr, nullptr);
        ui.setReady();
        const QString outside = QDir::homePath() + QStringLiteral("/outside.txt");
        {
            QFile f(outside);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("user file");
        }

        struct rlimit before;
        ::getrlimit(RLIMIT_FSIZE, &before);
        if (tmpfs) {
            fillUp(root);
        } else {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = before;
            small.rlim_cur = 64;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }

        // Logging: no crash, standard error still gets the line.
        guard::debugLogging.store(true);
        StderrCapture err;
        messageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("IMAP: not progressing, disk full"));
        const QByteArray errText = err.take();
        QVERIFY(errText.contains("IMAP: not progressing, disk full"));
        recordSyncIssue(QStringLiteral("expired request, disk full"), QString(400, QLatin1Char('n')));
        // The recorded entries survive a rewrite that cannot be written.
        QVERIFY(flushSyncIssues(30000));
        QCOMPARE(syncIssues(), old);

        // Sharing: the content that cannot be staged is dropped without a
        // partial file; the user's file and the text still come through.
        QVariantList files;
        QString body;
        connect(&ui, &EmailUi::shareRequested, this, [&](const QVariantList &f, const QString &, const QString &b) {
            files = f;
            body = b;
        });
        ui.share({{QStringLiteral("resources"),
                   QVariantList{QVariantMap{{QStringLiteral("data"), QByteArray(200 * 1024, 'c')},
                                            {QStringLiteral("name"), QStringLiteral("big.bin")},
                                            {QStringLiteral("type"), QStringLiteral("application/octet-stream")}},
                                outside,
                                QVariantMap{{QStringLiteral("data"), QByteArray("a text")},
                                            {QStringLiteral("type"), QStringLiteral("text/plain")}}}}});
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.at(0).toMap().value(QStringLiteral("name")).toString(), QStringLiteral("outside.txt"));
        QCOMPARE(body, QStringLiteral("a text"));
        QVERIFY2(filesBelow(shareStagingFolder()).isEmpty(), qPrintable(filesBelow(shareStagingFolder()).join(' ')));

        // The takeover switch: no crash, the run goes on.
        ui.setTakeoverEnabled(false);
        QVERIFY(!ui.takeoverActive());

        ::setrlimit(RLIMIT_FSIZE, &before);
        QFile::remove(root + QStringLiteral("/filler"));
        guard::debugLogging.store(false);
        // With room again, recording works and the old entries are there.
        recordSyncIssue(QStringLiteral("expired request again"), QStringLiteral("new entry"));
        QVERIFY(flushSyncIssues(30000));
        QCOMPARE(syncIssues(), old + QStringList{QStringLiteral("new entry")});

        reportFigure(QStringLiteral("faults: structural cases, shell kept running"), QString::number(m_structuralRows));
        reportFigure(QStringLiteral("faults: full disk made with"),
                     tmpfs ? QStringLiteral("a 256 KiB tmpfs") : QStringLiteral("a 64-byte file-size limit"));
    }
};

QTEST_GUILESS_MAIN(RelFaults)
#include "rel_faults.moc"
