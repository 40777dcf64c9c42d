// takeShare in-process: which files are accepted, how content is staged,
// how texts become the body, and what a failed write leaves behind.

#include "cleansharetext.h"
#include "messagecapture.h"
#include "owndatapath.h"
#include "shareintake.h"
#include "sharelog.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives takeShare with hand-built configuration maps and compares the returned files, subject and
// body, the log lines and what lies on disk below the staging folder. The small helpers build
// resources and inspect the disk, and the data tables pair an input with its expected outcome.
// Staging is shared state: init() empties it before every row, so a test can expect to find just
// its own request folders there. Tests of failed writes run takeShare in a forked child that
// squeezes its own storage and sends the result back through a pipe. initTestCase() must have run
// first, because the path members the tables use are filled there.
const QString kRefused = QString::fromLatin1(sharelog::kRefusedOwnData);
// Lower-case hex groups without braces. Both anchors matter: a folder name with anything before or
// after the UUID has to fail.
const QRegularExpression kUuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

// Formats the count through the same format string the log header provides, so a test looks for
// the complete line with its number and not just a fragment.
QString fileCountLine(int n)
{
    return QString::asprintf(sharelog::kFileCount, n);
}

// A content resource; an invalid name or status leaves the key out.
QVariantMap content(const QByteArray &data, const QString &type, const QVariant &name = QVariant(),
                    const QVariant &status = QVariant())
{
    // An invalid QVariant and an empty string are different inputs here. QVariant() leaves the key
    // out, while QVariant(QString()) is valid and inserts an empty value, and takeShare is
    // expected to treat a present but empty name differently from no name.
    QVariantMap m{{QStringLiteral("data"), data}, {QStringLiteral("type"), type}};
    if (name.isValid())
        m.insert(QStringLiteral("name"), name);
    if (status.isValid())
        m.insert(QStringLiteral("status"), status);
    return m;
}

QVariantMap shareOf(const QVariantList &resources)
{
    return {{QStringLiteral("resources"), resources}};
}

// A failed check in here returns from this helper only. The test is marked as failed, but the
// calling function carries on with its next statement.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// A file that cannot be opened reads as empty, so this cannot tell an absent file from an empty
// one. Comparisons against it need non-empty expected content to mean anything.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Follows links and keeps the permission, setuid, setgid and sticky bits. If stat fails the result
// is mode_t(-1), which cannot equal a masked mode such as 0600, so an absent file fails the
// comparison.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// An index out of range or an absent key gives an empty string instead of an assertion, so a wrong
// entry count shows up as a failed comparison.
QString entryText(const QVariantList &files, int i, const char *key)
{
    return files.value(i).toMap().value(QLatin1String(key)).toString();
}

// Request folders below the staging folder, and the files in them, with
// their sizes; paths relative to the staging folder.
QMap<QString, qint64> stagedFiles()
{
    QMap<QString, qint64> found;
    const QString root = shareStagingFolder();
    // Hidden and System are included so that dot files, dangling links and pipes left behind are
    // reported too. The QMap sorts by path, so callers comparing its keys need a sorted list on
    // their side.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        found.insert(QDir(root).relativeFilePath(it.filePath()), it.fileInfo().size());
    }
    return found;
}

QStringList requestFolders()
{
    // Also gives an empty list when the staging folder itself does not exist, which is the state
    // init() leaves behind.
    return QDir(shareStagingFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// What a share run in a child process reports back.
struct ChildShare
{
    // Tells which way of limiting the storage was in effect. The test merely prints it, since both
    // ways must lead to the same outcome.
    QString fault; // "tmpfs" or "rlimit"
    QVariantList files;
    QString body;
    QMap<QString, qint64> staged;
    QStringList folders;
};

// A pipe may take fewer bytes than offered, so the loop goes on from where the last write stopped.
// On an error it gives up silently; the parent then gets a truncated report, and its QDataStream
// status gives that away.
void writeAll(int fd, const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

// Child side: the staging folder becomes a place with only `room` bytes
// left: a small tmpfs in a mount namespace of the child's own where that can
// be mounted, otherwise a file size limit on the child.
QString limitStagingRoom(qint64 room)
{
    // The folder has to exist before the mount, because it serves as the mount point.
    const QString staging = shareStagingFolder();
    QDir().mkpath(staging);
    const QByteArray target = QFile::encodeName(staging);
    // The three calls depend on their order. unshare gives the child its own mount table, making
    // "/" recursively private stops mounts from propagating back to the parent's, and only then is
    // the tmpfs mounted. The first failure, typically for lack of privilege, ends the chain and
    // leads to the size limit below.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount("tmpfs", target.constData(), "tmpfs", 0, "size=64k") == 0) {
        // 65536 is the tmpfs size of 64k. A room of 65536 gives a fill of 0 and no filler file; a
        // room of 0 gives 65536, which is 16 blocks of 4096 bytes. Since whole blocks are written,
        // a room that is not a multiple of 4096 would end up smaller than asked for.
        const qint64 fill = 65536 - room;
        if (fill > 0) {
            const int fd = ::open((target + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            const QByteArray block(4096, 'f');
            for (qint64 left = fill; fd >= 0 && left > 0; left -= block.size()) {
                // Stops when the tmpfs is full, which leaves the folder as short of space as the
                // caller wants.
                if (::write(fd, block.constData(), size_t(block.size())) <= 0)
                    break;
            }
            if (fd >= 0)
                ::close(fd);
        }
        return QStringLiteral("tmpfs");
    }
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, whose default action would kill the child. With the
    // signal ignored, the write fails with an error instead, which is the case takeShare has to
    // handle.
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // This bounds the size of a single file, not the sum of them. With 65536, a 200 KiB file fails
    // while one of 1 KiB fits; with 0, any byte written to a regular file fails. Pipes are not
    // subject to it, so the report still gets through.
    limit.rlim_cur = rlim_t(room);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return QStringLiteral("rlimit");
}

// Runs takeShare(config) in a child whose staging folder has only `room`
// bytes free. Neither the mount nor the limit reach this process.
bool shareInChild(qint64 room, const QVariantMap &config, ChildShare &out)
{
    // Returns true only if the child delivered a full report and exited with 0. Otherwise the
    // contents of out must not be relied on.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::close(fds[0]);
        // The limit has to be in place before takeShare writes anything.
        const QString fault = limitStagingRoom(room);
        const ShareRequest request = takeShare(config);
        // The folder is listed in the child because a tmpfs mounted there cannot be seen from the
        // parent. The filler is scaffolding of the helper and is taken out, so that what remains
        // comes from takeShare alone.
        QMap<QString, qint64> staged = stagedFiles();
        staged.remove(QStringLiteral("filler"));
        QByteArray report;
        QDataStream stream(&report, QIODevice::WriteOnly);
        stream << fault << request.files << request.body << staged << requestFolders();
        // Leaving through _exit afterwards skips exit handlers and the flushing of stdio buffers
        // copied by fork, which could otherwise print the parent's test output a second time.
        writeAll(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now. While any copy is open, read does
    // not return 0, and the loop below would wait for its timeout even after the child had
    // finished.
    QByteArray report;
    bool complete = false;
    for (;;) {
        struct pollfd p{fds[0], POLLIN, 0};
        // The 20 seconds apply to each wait for data, not to the whole run. A timeout or a poll
        // error leaves complete at false.
        if (::poll(&p, 1, 20000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0)
            break;
        // End of file means the child has closed its end, by finishing or by dying. Which of the
        // two it was is decided by the exit status further down.
        if (n == 0) {
            complete = true;
            break;
        }
        report.append(buf, int(n));
    }
    ::close(fds[0]);
    // A child that hangs would make the waitpid below block forever, so it is killed first.
    // waitpid runs in either case, so no zombie process stays behind.
    if (!complete)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    QDataStream stream(report);
    // The order must match the one the child writes in, since the stream carries no field names. A
    // short report shows up in the status on the next line.
    stream >> out.fault >> out.files >> out.body >> out.staged >> out.folders;
    return stream.status() == QDataStream::Ok;
}

} // namespace

// QTest runs the private slots as tests and feeds each one from its _data() partner where there is
// one. QFETCH finds columns by name and type, so a renamed column has to be changed in both
// places.
class TestShareIntake : public QObject
{
    Q_OBJECT

    QTemporaryDir m_outside;
    // Set once in initTestCase() and only read afterwards. m_outside above must lie outside the
    // protected folders, and because several tests compare entries with its path directly, that
    // path must also be free of links.
    QString m_appData;
    QString m_cache;
    QString m_config;
    QString m_downloads;
    QString m_dovrikDownloads;
    QString m_outsideFile;

    // Creates what one row of the path table shares and returns the text
    // put into "resources", and the file the entry must name.
    QString makeShared(const QString &place, const QString &form, QString &expectedFile)
    {
        // The row name becomes the file name, so rows do not trip over files left by earlier ones:
        // "plain path outside" turns into plain-path-outside.txt.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        QString folder;
        if (place == QLatin1String("outside"))
            folder = m_outside.path();
        else if (place == QLatin1String("appData"))
            folder = m_appData;
        else if (place == QLatin1String("cache"))
            folder = m_cache;
        else if (place == QLatin1String("config"))
            folder = m_config;
        else if (place == QLatin1String("dovrikDownloads"))
            folder = m_dovrikDownloads + QStringLiteral("/sub");
        else if (place == QLatin1String("downloads"))
            folder = m_downloads;
        else if (place == QLatin1String("appDataSibling"))
            folder = m_appData + QStringLiteral("2");
        else if (place == QLatin1String("dovrikDownloadsSibling"))
            folder = m_dovrikDownloads + QStringLiteral("-old");
        else if (place == QLatin1String("stagedEarlier")) {
            // The form is ignored here. Going through takeShare itself yields a genuine staged
            // file, which lies below the cache folder and must therefore be refused when it is
            // shared again.
            const ShareRequest earlier = takeShare(shareOf({content("x", QStringLiteral("application/x-y"),
                                                                    tag + QStringLiteral(".bin"))}));
            expectedFile = entryText(earlier.files, 0, "path");
            return expectedFile;
        }
        QDir().mkpath(folder);
        const QString file = folder + QLatin1Char('/') + tag + QStringLiteral(".txt");

        // The forms from here to the dangling link return without setting expectedFile. Their rows
        // are refusals, so no entry gets compared with it.
        if (form == QLatin1String("folder")) {
            QDir().mkpath(file);
            return file;
        }
        if (form == QLatin1String("missing"))
            return file;
        // Opening a pipe for reading blocks until a writer turns up, so the row also shows that
        // takeShare turns it down without hanging.
        if (form == QLatin1String("fifo")) {
            ::mkfifo(QFile::encodeName(file).constData(), 0600);
            return file;
        }
        if (form == QLatin1String("danglingLink")) {
            // The target ending in .gone is never created, so the link exists but resolves to
            // nothing.
            QFile::link(file + QStringLiteral(".gone"), file);
            return file;
        }
        if (form == QLatin1String("linkToOutside")) {
            // The link sits in the tested place while its target is the outside file, so the entry
            // has to name the target.
            QFile::link(m_outsideFile, file);
            expectedFile = m_outsideFile;
            return file;
        }
        writeFile(file, "payload");
        expectedFile = file;
        if (form == QLatin1String("url"))
            return QUrl::fromLocalFile(file).toString();
        if (form == QLatin1String("upperUrl"))
            return QStringLiteral("FILE://") + file;
        // The reverse case: the real file is in the tested place and a link in the outside folder
        // is what gets shared.
        if (form == QLatin1String("linkFromOutside")) {
            const QString link = m_outside.path() + QLatin1Char('/') + tag + QStringLiteral("-link");
            QFile::link(file, link);
            return link;
        }
        return file;
    }

private slots:
    void initTestCase()
    {
        // Both names go into the app data, cache and config locations, so they must be set before
        // the first writableLocation() call below.
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
        QVERIFY(m_outside.isValid());
        m_appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        m_cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        m_config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        m_downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        m_dovrikDownloads = m_downloads + QStringLiteral("/dovrik");
        for (const QString &folder : {m_appData, m_cache, m_config, m_dovrikDownloads})
            QVERIFY(QDir().mkpath(folder));
        // Ties the staging folder to the cache folder. The refusal of files staged earlier rests
        // on this, since the cache is one of the protected folders.
        QCOMPARE(shareStagingFolder(), m_cache + QStringLiteral("/share"));
        m_outsideFile = m_outside.path() + QStringLiteral("/outside.txt");
        writeFile(m_outsideFile, "outside");
    }

    void init()
    {
        // stagingFolderThatCannotBeCreated() puts a plain file at this path, which
        // removeRecursively() would leave alone. In the usual case the path is a folder or absent
        // and this call simply fails.
        QFile::remove(shareStagingFolder());
        QDir(shareStagingFolder()).removeRecursively();
    }

    // ---- files named by path ----

    void pathResources_data()
    {
        // The two flags give three outcomes: accepted, refused silently because there is no usable
        // regular file, and refused with a warning because the file is our own data. No row is
        // both accepted and warned.
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("warned");

        QTest::newRow("plain path outside") << "outside" << "path" << true << false;
        QTest::newRow("file URL outside") << "outside" << "url" << true << false;
        // The scheme is expected to be matched in lower case only. This string then counts as a
        // path that does not exist, hence no warning.
        QTest::newRow("FILE URL in capitals") << "outside" << "upperUrl" << false << false;
        QTest::newRow("folder") << "outside" << "folder" << false << false;
        QTest::newRow("nothing there") << "outside" << "missing" << false << false;
        QTest::newRow("named pipe") << "outside" << "fifo" << false << false;
        QTest::newRow("dangling link") << "outside" << "danglingLink" << false << false;
        QTest::newRow("app data") << "appData" << "path" << false << true;
        QTest::newRow("app data by URL") << "appData" << "url" << false << true;
        QTest::newRow("cache") << "cache" << "path" << false << true;
        QTest::newRow("config") << "config" << "path" << false << true;
        QTest::newRow("below downloads dovrik") << "dovrikDownloads" << "path" << false << true;
        // The link's own folder would pass. The refusal shows that the location of the target is
        // what counts.
        QTest::newRow("link elsewhere into app data") << "appData" << "linkFromOutside" << false << true;
        QTest::newRow("link elsewhere into config") << "config" << "linkFromOutside" << false << true;
        QTest::newRow("staged by an earlier share") << "stagedEarlier" << "path" << false << true;
        QTest::newRow("link in app data to a file outside") << "appData" << "linkToOutside" << true << false;
        // The sibling is the app data path with "2" appended, so a plain prefix comparison would
        // wrongly take it for our own data. The comparison has to end at a path separator.
        QTest::newRow("sibling of app data, same prefix") << "appDataSibling" << "path" << true << false;
        QTest::newRow("sibling of downloads dovrik, same prefix")
                << "dovrikDownloadsSibling" << "path" << true << false;
        QTest::newRow("download folder outside dovrik") << "downloads" << "path" << true << false;
    }

    void pathResources()
    {
        QFETCH(QString, place);
        QFETCH(QString, form);
        QFETCH(bool, accepted);
        QFETCH(bool, warned);

        QString expectedFile;
        const QString shared = makeShared(place, form, expectedFile);
        // Created after makeShared(), because the "stagedEarlier" place calls takeShare itself and
        // its count line would otherwise be counted here as well.
        MessageCapture messages;
        const ShareRequest request = takeShare(shareOf({shared}));

        QCOMPARE(request.files.size(), accepted ? 1 : 0);
        QCOMPARE(messages.count(QtWarningMsg, kRefused), warned ? 1 : 0);
        // Together with the check above, this shows that the refusal line is the only warning, not
        // just one among several.
        QCOMPARE(messages.count(QtWarningMsg), warned ? 1 : 0);
        QCOMPARE(messages.count(QtDebugMsg, fileCountLine(accepted ? 1 : 0)), 1);
        QVERIFY(request.body.isEmpty());
        if (accepted) {
            // Path and name come from different places. For the link in app data to a file
            // outside, the path is the resolved outside.txt, while the name stays that of the
            // link, link-in-app-data-to-a-file-outside.txt.
            const QString localPath = shared.startsWith(QLatin1String("file://"))
                    ? QUrl(shared).toLocalFile() : shared;
            // Whole maps are compared, so an extra key such as mimeType on an entry shared by path
            // would fail the row.
            const QVariantMap expected{
                    {QStringLiteral("path"), QFileInfo(expectedFile).canonicalFilePath()},
                    {QStringLiteral("name"), QFileInfo(localPath).fileName()},
            };
            QCOMPARE(request.files.at(0).toMap(), expected);
        }
    }

    void sameFileByUrlPathOrStringArrayGivesSameEntry()
    {
        const QString file = m_outside.path() + QStringLiteral("/same.txt");
        writeFile(file, "same");
        const QString url = QUrl::fromLocalFile(file).toString();
        QVERIFY(url.startsWith(QLatin1String("file:///")));

        const ShareRequest fromList =
                takeShare(shareOf({file, url, QVariant(QUrl::fromLocalFile(file))}));
        const ShareRequest fromStrings =
                takeShare({{QStringLiteral("resources"), QStringList{file, url}}});
        const QVariantMap expected{{QStringLiteral("path"), file}, {QStringLiteral("name"), QStringLiteral("same.txt")}};
        QCOMPARE(fromList.files, (QVariantList{expected, expected, expected}));
        QCOMPARE(fromStrings.files, (QVariantList{expected, expected}));
    }

    void fileNameIsCleaned()
    {
        const QString file = m_outside.path() + QStringLiteral("/ odd\tname.txt ");
        writeFile(file, "x");
        const ShareRequest request = takeShare(shareOf({file}));
        // The tab and the outer blanks go from the displayed name only. The path must keep every
        // character, or it would no longer lead to the file.
        QCOMPARE(entryText(request.files, 0, "name"), QStringLiteral("oddname.txt"));
        QCOMPARE(entryText(request.files, 0, "path"), file);
    }

    // The sender keeps control of a link it shares. The entry names the
    // file that passed the check, so pointing the link into our own data
    // afterwards does not lead there.
    void entryNamesTheCheckedFileNotTheLink()
    {
        const QString secret = m_appData + QStringLiteral("/secret.txt");
        writeFile(secret, "secret");
        const QString link = m_outside.path() + QStringLiteral("/swapped-link");
        QVERIFY(QFile::link(m_outsideFile, link));

        const ShareRequest request = takeShare(shareOf({link}));
        QCOMPARE(request.files.size(), 1);
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::link(secret, link));

        const QString handedOn = entryText(request.files, 0, "path");
        QCOMPARE(handedOn, m_outsideFile);
        // If the entry had kept the link's path, this would now read "secret".
        QCOMPARE(readFile(handedOn), QByteArray("outside"));
    }

    void protectedFoldersAreLookedUpAtEveryCheck()
    {
        const QString elsewhere = QDir::homePath() + QStringLiteral("/Elsewhere");
        const QString file = elsewhere + QStringLiteral("/dovrik/moved.txt");
        writeFile(file, "x");
        QVERIFY(!isOwnDataPath(file));

        // On Linux, QStandardPaths takes the download folder from this file. Writing it moves that
        // folder while the test runs, and the earlier check on the same path must not have left an
        // answer behind.
        const QString userDirs = QStandardPaths::writableLocation(QStandardPaths::ConfigLocation)
                + QStringLiteral("/user-dirs.dirs");
        writeFile(userDirs, "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n");
        // The results are stored first and verified after the file is removed. A failing QVERIFY
        // returns at once, and leaving the file in place would move the download folder for the
        // remaining tests.
        const bool movedIsOwn = isOwnDataPath(file);
        const QStringList folders = protectedFolders();
        QFile::remove(userDirs);

        QVERIFY(movedIsOwn);
        // Index 3 relies on the order pinned by protectedFoldersInOrder().
        QCOMPARE(folders.value(3), elsewhere + QStringLiteral("/dovrik"));
        QVERIFY(!isOwnDataPath(file));
    }

    void protectedFoldersInOrder()
    {
        QCOMPARE(protectedFolders(), (QStringList{m_appData, m_cache, m_config, m_dovrikDownloads}));
    }

    void emptyDownloadLocationProtectsHomeDownloads()
    {
        // Without the fallback, an empty location would lead to /dovrik in the file system root,
        // and the folder in the user's home would go unprotected.
        QCOMPARE(dovrikDownloadFolder(QString()), QDir::homePath() + QStringLiteral("/Downloads/dovrik"));
        QCOMPARE(dovrikDownloadFolder(QStringLiteral("/media/dl")), QStringLiteral("/media/dl/dovrik"));
    }

    void unresolvablePathCountsAsOwnData()
    {
        // In doubt the answer is yes, so a path that cannot be resolved is refused. As the
        // "nothing there" row expects no warning, takeShare must notice an absent file before it
        // asks this question.
        QVERIFY(isOwnDataPath(m_outside.path() + QStringLiteral("/not-there")));
        QVERIFY(isOwnDataPath(QString()));
        // The protected folder itself counts as well, not just what lies below it.
        QVERIFY(isOwnDataPath(m_appData));
        QVERIFY(!isOwnDataPath(m_outsideFile));
    }

    // ---- content ----

    void contentIsStagedUnderItsLastNameComponent_data()
    {
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QString>("fileName");

        QTest::newRow("plain name") << QVariant(QStringLiteral("report.pdf")) << "report.pdf";
        QTest::newRow("folder parts") << QVariant(QStringLiteral("docs/2024/report.pdf")) << "report.pdf";
        QTest::newRow("climbing out") << QVariant(QStringLiteral("../../x")) << "x";
        QTest::newRow("absolute") << QVariant(QStringLiteral("/etc/passwd")) << "passwd";
        // The tab, the DEL and the line feed are removed first, which gives " name.bin ", and then
        // the outer blanks are trimmed.
        QTest::newRow("control characters and blanks")
                << QVariant(QStringLiteral(" na\tme\x7f.bin \n")) << "name.bin";
        QTest::newRow("no name") << QVariant() << "shared";
        QTest::newRow("empty") << QVariant(QString()) << "shared";
        QTest::newRow("blanks only") << QVariant(QStringLiteral("  \x01 ")) << "shared";
        QTest::newRow("dot") << QVariant(QStringLiteral(".")) << "shared";
        QTest::newRow("dot dot") << QVariant(QStringLiteral("..")) << "shared";
        // The last component is "\x01..\x1f", which becomes ".." only through cleaning. The test
        // for dot names therefore has to come after cleaning, or the file would be aimed at the
        // parent folder.
        QTest::newRow("dot dot after cleaning") << QVariant(QStringLiteral("a/\x01..\x1f")) << "shared";
        QTest::newRow("ends in a slash") << QVariant(QStringLiteral("dir/")) << "shared";
    }

    void contentIsStagedUnderItsLastNameComponent()
    {
        QFETCH(QVariant, name);
        QFETCH(QString, fileName);

        // The length is given because the data contains a NUL: 9 characters of text and 3 binary
        // bytes make 12. Without it the array would end before the first binary byte.
        const QByteArray data("%PDF-1.4 \x00\x01\x02", 12);
        const ShareRequest request =
                takeShare(shareOf({content(data, QStringLiteral("application/pdf"), name)}));

        QCOMPARE(request.files.size(), 1);
        QVERIFY(request.body.isEmpty());
        const QStringList folders = requestFolders();
        QCOMPARE(folders.size(), 1);
        QVERIFY2(kUuid.match(folders.at(0)).hasMatch(), qPrintable(folders.at(0)));
        const QString requestFolder = shareStagingFolder() + QLatin1Char('/') + folders.at(0);
        const QString path = requestFolder + QLatin1Char('/') + fileName;

        const QVariantMap expected{{QStringLiteral("path"), path},
                                   {QStringLiteral("name"), fileName},
                                   {QStringLiteral("mimeType"), QStringLiteral("application/pdf")}};
        QCOMPARE(request.files.at(0).toMap(), expected);
        QCOMPARE(readFile(path), data);
        // Staged content is readable and writable by its owner alone.
        QCOMPARE(modeOf(path), mode_t(0600));
        // Nothing was written anywhere else.
        QCOMPARE(QStringList(stagedFiles().keys()), QStringList{folders.at(0) + QLatin1Char('/') + fileName});
    }

    void typeDecidesBetweenBodyAndFile_data()
    {
        // Text becomes the body only if the type is a well-formed text type in lower case and the
        // resource has no name key. Everything else is staged, and a malformed type is then
        // reported as an empty mimeType.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<bool>("staged");
        QTest::addColumn<QString>("mimeType");

        QTest::newRow("non-text type") << "application/pdf" << QVariant() << true << "application/pdf";
        QTest::newRow("text type") << "text/plain" << QVariant() << false << "";
        QTest::newRow("text type with control characters")
                << "\ttext/plain\x01" << QVariant() << false << "";
        QTest::newRow("text type with a name") << "text/plain" << QVariant(QStringLiteral("n.txt"))
                                               << true << "text/plain";
        // An empty name still counts as a name, so the presence of the key decides, not its value.
        QTest::newRow("text type with an empty name") << "text/plain" << QVariant(QString()) << true
                                                      << "text/plain";
        // The capitals keep it from counting as text, but the type is well formed and is passed on
        // unchanged.
        QTest::newRow("text type in capitals") << "TEXT/PLAIN" << QVariant() << true << "TEXT/PLAIN";
        QTest::newRow("parameter after semicolon")
                << "text/plain;charset=utf-8" << QVariant() << true << "";
        QTest::newRow("parameter after space") << "text/plain charset" << QVariant() << true << "";
        QTest::newRow("equals sign") << "text/plain=x" << QVariant() << true << "";
        QTest::newRow("two slashes") << "text/plain/x" << QVariant() << true << "";
        QTest::newRow("no subtype") << "text/" << QVariant() << true << "";
        QTest::newRow("no type") << "" << QVariant() << true << "";
        QTest::newRow("every allowed character") << "a-Z.9+!#$&^_/x" << QVariant() << true
                                                 << "a-Z.9+!#$&^_/x";
    }

    void typeDecidesBetweenBodyAndFile()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, name);
        QFETCH(bool, staged);
        QFETCH(QString, mimeType);

        const ShareRequest request = takeShare(shareOf({content("hello", type, name)}));
        if (!staged) {
            QVERIFY(request.files.isEmpty());
            QCOMPARE(request.body, QStringLiteral("hello"));
            QVERIFY(stagedFiles().isEmpty());
            return;
        }
        QCOMPARE(request.files.size(), 1);
        QVERIFY(request.body.isEmpty());
        const QVariantMap entry = request.files.at(0).toMap();
        // toString() on an absent key would also give an empty string, so the key is checked
        // separately: it has to be there even when the type was dropped.
        QVERIFY(entry.contains(QStringLiteral("mimeType")));
        QCOMPARE(entry.value(QStringLiteral("mimeType")).toString(), mimeType);
        QCOMPARE(readFile(entry.value(QStringLiteral("path")).toString()), QByteArray("hello"));
    }

    void sizeBound_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("taken");

        QTest::newRow("exactly 64 MiB") << kMaxShareDataBytes << "application/octet-stream" << true;
        QTest::newRow("one byte more") << kMaxShareDataBytes + 1 << "application/octet-stream" << false;
        QTest::newRow("text one byte more") << kMaxShareDataBytes + 1 << "text/plain" << false;
    }

    void sizeBound()
    {
        QFETCH(int, size);
        QFETCH(QString, type);
        QFETCH(bool, taken);
        // 64 * 1024 * 1024 = 67108864. The bound is inclusive, as the first two rows show.
        QCOMPARE(kMaxShareDataBytes, int(67108864));

        QByteArray data(int(size), 'a');
        // Different first and last bytes reveal truncated or shifted content without reading 64
        // MiB back.
        data[0] = 'S';
        data[int(size - 1)] = 'E';
        MessageCapture messages;
        const ShareRequest request = takeShare(shareOf({content(data, type, QStringLiteral("big.bin"))}));
        QCOMPARE(messages.count(QtWarningMsg), 0);
        if (!taken) {
            QVERIFY(request.files.isEmpty());
            QVERIFY(request.body.isEmpty());
            QVERIFY(stagedFiles().isEmpty());
            return;
        }
        QCOMPARE(request.files.size(), 1);
        const QString path = entryText(request.files, 0, "path");
        QCOMPARE(QFileInfo(path).size(), qint64(size));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(1), QByteArray("S"));
        QVERIFY(f.seek(size - 1));
        QCOMPARE(f.read(1), QByteArray("E"));
    }

    // Each staged resource gets a file of its own under the name it
    // suggested: later ones of a name go into numbered sub-folders, past
    // whatever an earlier resource of the call already put in the way.
    void sameNameGetsAFileOfItsOwnEach_data()
    {
        QTest::addColumn<QVariantList>("names");
        QTest::addColumn<QStringList>("staged");

        const QVariant none;
        QTest::newRow("same last component twice")
                << QVariantList{QStringLiteral("a.bin"), QStringLiteral("dir/a.bin")}
                << QStringList{QStringLiteral("a.bin"), QStringLiteral("2/a.bin")};
        // Both fall back to "shared", so the names collide after the fallback and not as they were
        // given.
        QTest::newRow("two without a name")
                << QVariantList{none, QStringLiteral("..")}
                << QStringList{QStringLiteral("shared"), QStringLiteral("2/shared")};
        // The numbers count up per collision: the second "a" goes to 2/ and the third to 3/, while
        // "b" in between uses up no number.
        QTest::newRow("three of one name, another between")
                << QVariantList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("a")}
                << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("2/a"), QStringLiteral("3/a")};
        // The file "2" occupies the path where the first sub-folder would go, so the second "x"
        // moves on to 3/.
        QTest::newRow("a file named like the first sub-folder")
                << QVariantList{QStringLiteral("2"), QStringLiteral("x"), QStringLiteral("x")}
                << QStringList{QStringLiteral("2"), QStringLiteral("x"), QStringLiteral("3/x")};
        // The second "x" has created folder 2, so a file named "2" cannot sit beside it. It goes
        // inside that folder, giving 2/2.
        QTest::newRow("a name like a sub-folder made earlier")
                << QVariantList{QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("2")}
                << QStringList{QStringLiteral("x"), QStringLiteral("2/x"), QStringLiteral("2/2")};
    }

    void sameNameGetsAFileOfItsOwnEach()
    {
        QFETCH(QVariantList, names);
        QFETCH(QStringList, staged);

        QVariantList resources;
        // Content and type both carry the index, so entries swapped between resources of the same
        // name are noticed.
        for (int i = 0; i < names.size(); ++i)
            resources << content("content " + QByteArray::number(i), QStringLiteral("application/x-%1").arg(i),
                                 names.at(i));
        MessageCapture messages;
        const ShareRequest request = takeShare(shareOf(resources));

        QCOMPARE(request.files.size(), staged.size());
        QCOMPARE(messages.count(QtDebugMsg, fileCountLine(staged.size())), 1);
        const QStringList folders = requestFolders();
        QCOMPARE(folders.size(), 1);
        const QString requestFolder = shareStagingFolder() + QLatin1Char('/') + folders.at(0);
        QStringList expectedFiles;
        for (int i = 0; i < staged.size(); ++i) {
            const QString path = requestFolder + QLatin1Char('/') + staged.at(i);
            // The name is the last component alone; the numbered sub-folder shows only in the
            // path.
            const QVariantMap expected{{QStringLiteral("path"), path},
                                       {QStringLiteral("name"), QFileInfo(staged.at(i)).fileName()},
                                       {QStringLiteral("mimeType"), QStringLiteral("application/x-%1").arg(i)}};
            QCOMPARE(request.files.at(i).toMap(), expected);
            QCOMPARE(readFile(path), "content " + QByteArray::number(i));
            QCOMPARE(modeOf(path), mode_t(0600));
            expectedFiles << folders.at(0) + QLatin1Char('/') + staged.at(i);
        }
        // The list was built in resource order, for example a, b, 2/a, 3/a, while the map's keys
        // come sorted.
        expectedFiles.sort();
        QCOMPARE(QStringList(stagedFiles().keys()), expectedFiles);
    }

    void everyCallNamesANewRequestFolder()
    {
        const QVariantMap config = shareOf({content("x", QStringLiteral("image/png"), QStringLiteral("p.png"))});
        const ShareRequest first = takeShare(config);
        const ShareRequest second = takeShare(config);
        const QString firstFolder = QFileInfo(entryText(first.files, 0, "path")).absolutePath();
        const QString secondFolder = QFileInfo(entryText(second.files, 0, "path")).absolutePath();
        QVERIFY(firstFolder != secondFolder);
        QCOMPARE(QFileInfo(firstFolder).absolutePath(), shareStagingFolder());
        QCOMPARE(QFileInfo(secondFolder).absolutePath(), shareStagingFolder());
        // The folder of the first call survives the second, so a new share does not pull files
        // away from an earlier one.
        QCOMPARE(requestFolders().size(), 2);
        QCOMPARE(modeOf(entryText(first.files, 0, "path")), mode_t(0600));
    }

    void callStagingNothingLeavesNoFolder()
    {
        // A text, a file shared by path and a status all do without staging. The third resource
        // has a name and an image type, but with empty data its status goes to the body instead.
        takeShare(shareOf({content("text", QStringLiteral("text/plain")), m_outsideFile,
                           content(QByteArray(), QStringLiteral("image/png"), QStringLiteral("p.png"),
                                   QStringLiteral("status"))}));
        takeShare({});
        QVERIFY(requestFolders().isEmpty());
    }

    // ---- texts ----

    void body_data()
    {
        QTest::addColumn<QVariantList>("resources");
        QTest::addColumn<QString>("body");

        const QString plain = QStringLiteral("text/plain");
        const QString png = QStringLiteral("image/png");
        QTest::newRow("three texts, two from content, one status")
                << QVariantList{content("A", plain), content(QByteArray(), png, QVariant(), QStringLiteral("B")),
                                content("C", QStringLiteral("text/html"))}
                << "A\nB\nC";
        // The length of 7 carries the bytes after the NUL into the input, so the row tests that
        // takeShare cuts there.
        QTest::newRow("text stops at its first NUL")
                << QVariantList{content(QByteArray("abc\0def", 7), plain)} << "abc";
        // A line feed is added only when the body already holds something. The first text is
        // empty, so "B" starts the body; in the next row "A" is already there, so the empty text
        // still adds its line feed.
        QTest::newRow("empty text first adds no line feed")
                << QVariantList{content(QByteArray("\0x", 2), plain), content("B", plain)} << "B";
        QTest::newRow("empty text after another adds the line feed")
                << QVariantList{content("A", plain), content(QByteArray("\0x", 2), plain)} << "A\n";
        QTest::newRow("texts are not cleaned")
                << QVariantList{content(" a\tb\x01 ", plain)} << " a\tb\x01 ";
        QTest::newRow("utf-8 text") << QVariantList{content("gr\xc3\xbc\xc3\x9f", plain)}
                                    << QString::fromUtf8("gr\xc3\xbc\xc3\x9f");
        QTest::newRow("status, not cleaned")
                << QVariantList{content(QByteArray(), QString(), QVariant(), QStringLiteral(" busy\t"))}
                << " busy\t";
        QTest::newRow("empty data without status")
                << QVariantList{content(QByteArray(), png, QStringLiteral("p.png"))} << "";
        QTest::newRow("empty data with empty status")
                << QVariantList{content(QByteArray(), png, QVariant(), QString())} << "";
        // A status is a substitute for empty data, not an addition to it.
        QTest::newRow("status ignored while there is data")
                << QVariantList{content("data", plain, QVariant(), QStringLiteral("status"))} << "data";
        // The literal is split before "e" because e is a hex digit and would otherwise become part
        // of the \x9f escape.
        QTest::newRow("data given as a string")
                << QVariantList{QVariantMap{{QStringLiteral("data"), QString::fromUtf8("stra\xc3\x9f" "e")},
                                            {QStringLiteral("type"), plain}}}
                << QString::fromUtf8("stra\xc3\x9f" "e");
    }

    void body()
    {
        QFETCH(QVariantList, resources);
        QFETCH(QString, body);
        const ShareRequest request = takeShare(shareOf(resources));
        QCOMPARE(request.body, body);
        QVERIFY(request.files.isEmpty());
        QVERIFY(requestFolders().isEmpty());
    }

    void subject_data()
    {
        QTest::addColumn<QVariantMap>("config");
        QTest::addColumn<QString>("subject");

        QTest::newRow("no link title") << QVariantMap{} << "";
        // Unlike file names, the title keeps its blanks and control characters.
        QTest::newRow("link title unchanged")
                << QVariantMap{{QStringLiteral("linkTitle"), QStringLiteral(" Title\twith\x01 controls\n")}}
                << " Title\twith\x01 controls\n";
    }

    void subject()
    {
        QFETCH(QVariantMap, config);
        QFETCH(QString, subject);
        QCOMPARE(takeShare(config).subject, subject);
    }

    // ---- the configuration as a whole ----

    void emptyConfigurationGivesEmptyShare()
    {
        MessageCapture messages;
        const ShareRequest request = takeShare({});
        QVERIFY(request.files.isEmpty());
        QVERIFY(request.subject.isEmpty());
        QVERIFY(request.body.isEmpty());
        QCOMPARE(messages.count(QtDebugMsg, fileCountLine(0)), 1);
    }

    void resourcesThatAreNotAListGiveNothing_data()
    {
        QTest::addColumn<QVariant>("resources");
        // The string names a file that would be accepted inside a list, so the refusal is down to
        // the shape of the value.
        QTest::newRow("a string") << QVariant(m_outsideFile);
        QTest::newRow("a number") << QVariant(3);
        QTest::newRow("a map") << QVariant(content("x", QStringLiteral("text/plain")));
    }

    void resourcesThatAreNotAListGiveNothing()
    {
        QFETCH(QVariant, resources);
        const ShareRequest request = takeShare({{QStringLiteral("resources"), resources},
                                                {QStringLiteral("linkTitle"), QStringLiteral("kept")}});
        QVERIFY(request.files.isEmpty());
        QVERIFY(request.body.isEmpty());
        // An unusable "resources" value does not discard the rest of the configuration.
        QCOMPARE(request.subject, QStringLiteral("kept"));
    }

    void mixedShareKeepsOrderAndCountsFilesOnly()
    {
        const QString file = m_outside.path() + QStringLiteral("/mixed.txt");
        writeFile(file, "m");
        MessageCapture messages;
        const ShareRequest request = takeShare(
                {{QStringLiteral("resources"),
                  QVariantList{content("b1", QStringLiteral("application/x-1"), QStringLiteral("one.bin")),
                               QVariant(42), content("text", QStringLiteral("text/plain")), file,
                               m_appData, content("b2", QStringLiteral("application/x-2"))}},
                 {QStringLiteral("unknown"), QStringLiteral("ignored")}});
        // Of the six resources, the number and the app data folder are dropped and the text goes
        // to the body, which leaves one.bin, mixed.txt and the unnamed content, in the order
        // given.
        QCOMPARE(request.files.size(), 3);
        QCOMPARE(entryText(request.files, 0, "name"), QStringLiteral("one.bin"));
        QCOMPARE(entryText(request.files, 1, "path"), file);
        QCOMPARE(entryText(request.files, 2, "name"), QStringLiteral("shared"));
        QCOMPARE(request.body, QStringLiteral("text"));
        QCOMPARE(messages.count(QtDebugMsg, fileCountLine(3)), 1);
        // The app data folder is protected but causes no warning, so the check for a regular file
        // has to come before the one for our own data.
        QCOMPARE(messages.count(QtWarningMsg), 0);
    }

    // ---- failed writes ----

    void failedWriteDropsOnlyThatResource_data()
    {
        QTest::addColumn<qint64>("room");
        QTest::addColumn<QVariantList>("resources");
        QTest::addColumn<QStringList>("stagedNames");

        const QString type = QStringLiteral("application/octet-stream");
        // 200 KiB exceeds the 65536 bytes of room, while small.bin with 1 KiB fits. On the tmpfs
        // both draw on the same space, so what was written of big.bin has to be given up before
        // small.bin can be stored.
        QTest::newRow("content larger than the room left")
                << qint64(65536)
                << QVariantList{content(QByteArray(200 * 1024, 'b'), type, QStringLiteral("big.bin")),
                                content(QByteArray(1024, 's'), type, QStringLiteral("small.bin"))}
                << QStringList{QStringLiteral("small.bin")};
        // A buffered file takes a small write in and loses it at close.
        QTest::newRow("small content with no room left")
                << qint64(0)
                << QVariantList{content(QByteArray("tiny"), type, QStringLiteral("tiny.bin"))}
                << QStringList{};
    }

    void failedWriteDropsOnlyThatResource()
    {
        QFETCH(qint64, room);
        QFETCH(QVariantList, resources);
        QFETCH(QStringList, stagedNames);

        // These two need no room in the staging folder, so they have to come through in every row,
        // even when nothing can be written.
        resources << m_outsideFile << content("hello", QStringLiteral("text/plain"));
        ChildShare result;
        QVERIFY(shareInChild(room, shareOf(resources), result));
        qInfo("staging room limited by %s", qPrintable(result.fault));

        QStringList names;
        for (const QVariant &entry : std::as_const(result.files))
            names << entry.toMap().value(QStringLiteral("name")).toString();
        // The copy matters: appending to stagedNames itself would spoil the comparisons further
        // down.
        QCOMPARE(names, QStringList(stagedNames) << QStringLiteral("outside.txt"));
        QCOMPARE(result.body, QStringLiteral("hello"));

        // Only whole files are left, and only those the request names.
        QStringList left;
        for (auto it = result.staged.cbegin(); it != result.staged.cend(); ++it) {
            left << QFileInfo(it.key()).fileName();
            // small.bin is the one file expected to stay, with its 1024 bytes. A cut-off rest of
            // big.bin or an empty tiny.bin would have another size.
            QCOMPARE(it.value(), qint64(1024));
        }
        QCOMPARE(left, stagedNames);
        // A call whose every write failed leaves no folder behind.
        QCOMPARE(result.folders.size(), stagedNames.isEmpty() ? 0 : 1);
    }

    void stagingFolderThatCannotBeCreated()
    {
        // A file where the staging folder belongs.
        writeFile(shareStagingFolder(), "in the way");
        const ShareRequest request = takeShare(
                shareOf({content("x", QStringLiteral("image/png"), QStringLiteral("p.png")), m_outsideFile,
                         content("text", QStringLiteral("text/plain"))}));
        // Only the image needs staging, so it alone is dropped.
        QCOMPARE(request.files.size(), 1);
        QCOMPARE(entryText(request.files, 0, "path"), m_outsideFile);
        QCOMPARE(request.body, QStringLiteral("text"));
        // The obstacle must be left as it is; takeShare may not delete or overwrite it to make way
        // for the folder.
        QCOMPARE(readFile(shareStagingFolder()), QByteArray("in the way"));
        QFile::remove(shareStagingFolder());
    }

    // ---- texts of names and types ----

    void cleanShareText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("clean");
        QTest::newRow("plain") << "report.pdf" << "report.pdf";
        // The literal is split because c is a hex digit and would be read as part of the \x7f
        // escape.
        QTest::newRow("controls inside") << "a\x01\x1f\tb\x7f" "c" << "abc";
        QTest::newRow("blanks at the ends") << "  a b \n" << "a b";
        // Controls have to go before the trimming: "\x01 a \x02" becomes " a " and then "a". The
        // other way round, the blanks would be shielded by the controls and remain.
        QTest::newRow("blanks freed by removed controls") << "\x01 a \x02" << "a";
        QTest::newRow("no-break space trimmed") << QString::fromUtf8("\xc2\xa0x\xc2\xa0") << "x";
        QTest::newRow("non-ASCII kept") << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << QString::fromUtf8("\xc3\xa9t\xc3\xa9");
        QTest::newRow("only controls") << "\x01\x02" << "";
    }

    void cleanShareText()
    {
        QFETCH(QString, text);
        QFETCH(QString, clean);
        // The leading :: is needed because this slot has the same name as the function under test
        // and would hide it.
        QCOMPARE(::cleanShareText(text), clean);
    }
};

// Creates a QCoreApplication, so the tests run without a display. The .moc file is included after
// it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestShareIntake)
#include "tst_shareintake.moc"
