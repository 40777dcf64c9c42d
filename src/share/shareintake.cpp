#include "shareintake.h"

#include "cleansharetext.h"
#include "dbusvalue.h"
#include "owndatapath.h"
#include "sharelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QRegularExpression &mimeTypePattern()
{
    static const QRegularExpression pattern(
            QStringLiteral("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+$"));
    return pattern;
}

// An empty first text leaves the body empty, so the next one gets no line
// feed in front of it.
void appendText(QString &body, const QString &text)
{
    if (!body.isEmpty())
        body += QLatin1Char('\n');
    body += text;
}

void takePath(const QVariant &element, QVariantList &files)
{
    QString path = element.toString();
    if (path.startsWith(QLatin1String("file://")))
        path = QUrl(path, QUrl::TolerantMode).toLocalFile();

    const QFileInfo info(path);
    if (!info.isFile())
        return;
    // The entry names the file that was checked. The path as given may hold
    // a link that the sender can point into our own data once the check
    // has passed.
    const QString canonical = info.canonicalFilePath();
    if (isOwnDataCanonicalPath(canonical)) {
        qWarning("%s", sharelog::kRefusedOwnData);
        return;
    }
    files.append(QVariantMap{
            {QStringLiteral("path"), canonical},
            {QStringLiteral("name"), cleanShareText(info.fileName())},
    });
}

// Only the last component of the suggested name is used, so no part of it
// can lead out of the request folder.
QString stagedFileName(const QVariantMap &resource)
{
    const auto name = resource.constFind(QStringLiteral("name"));
    if (name == resource.constEnd())
        return QStringLiteral("shared");
    const QString cleaned = cleanShareText(QFileInfo(name.value().toString()).fileName());
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String(".."))
        return QStringLiteral("shared");
    return cleaned;
}

// The first resource of a name goes into the request folder itself, later
// ones of the same name into numbered sub-folders ("2", "3", ...): every
// entry names a file of its own, under the name it suggested.
//
// Nothing that is already there is opened: the file is created here
// (O_EXCL, which does not follow a link either), and a numbered folder is
// entered only when it is a folder. The request folder is new to this call,
// so whatever is in the way can only be an earlier resource of it, or a
// sub-folder of that name; the next number is tried then.
//
// Returns a descriptor and the file's full path, or -1.
int createStagedFile(const QString &requestFolder, const QString &name, int &place, QString &path)
{
    QDir().mkpath(requestFolder);
    const int top = ::open(QFile::encodeName(requestFolder).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0)
        return -1;
    const QByteArray fileName = QFile::encodeName(name);
    int fd = -1;
    for (;; ++place) {
        if (place == 1) {
            fd = ::openat(top, fileName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
            if (fd >= 0) {
                path = requestFolder + QLatin1Char('/') + name;
                break;
            }
            if (errno != EEXIST)
                break;
            continue;
        }
        const QByteArray number = QByteArray::number(place);
        const bool made = ::mkdirat(top, number.constData(), S_IRWXU) == 0;
        const int sub = ::openat(top, number.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // Not a folder (a file staged earlier in this call): the next
            // number.
            if (errno == ENOTDIR || errno == ELOOP)
                continue;
            break;
        }
        fd = ::openat(sub, fileName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        const int error = errno;
        ::close(sub);
        if (fd >= 0) {
            path = requestFolder + QLatin1Char('/') + QString::fromLatin1(number) + QLatin1Char('/') + name;
            break;
        }
        if (made)
            ::unlinkat(top, number.constData(), AT_REMOVEDIR);
        if (error != EEXIST)
            break;
    }
    ::close(top);
    return fd;
}

// After a failed write: a call that stages nothing leaves no folder behind.
// rmdir() removes only folders that are empty.
void removeEmptyFolders(const QString &requestFolder, int place)
{
    if (place > 1)
        ::rmdir(QFile::encodeName(requestFolder + QLatin1Char('/') + QString::number(place)).constData());
    ::rmdir(QFile::encodeName(requestFolder).constData());
}

// Returns the full path of the staged file, or an empty string. `place` is
// where the search for a free place for this name starts (1: the request
// folder itself, n: its sub-folder n); it is left at the place taken.
QString stage(const QByteArray &data, const QString &requestFolder, const QString &name, int &place)
{
    // Created 0600: a file created with the default mode and narrowed
    // afterwards could be opened by someone else in between, and that
    // descriptor would still read what is written later. The fchmod undoes
    // what the umask took away.
    QString path;
    const int fd = createStagedFile(requestFolder, name, place, path);
    if (fd < 0) {
        ::rmdir(QFile::encodeName(requestFolder).constData());
        return QString();
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(QFile::encodeName(path).constData());
        removeEmptyFolders(requestFolder, place);
        return QString();
    }

    // Unbuffered: a buffered QFile reports small writes as done and loses
    // them silently when the flush at close fails.
    const qint64 written = file.write(data);
    file.close();
    if (written != data.size()) {
        ::unlink(QFile::encodeName(path).constData());
        removeEmptyFolders(requestFolder, place);
        return QString();
    }
    return path;
}

// Per call: where the search for a free place starts, for each staged name.
using StagingPlaces = QHash<QString, int>;

void takeContent(const QVariantMap &resource, const QString &requestFolder, StagingPlaces &places,
                 QVariantList &files, QString &body)
{
    // Shares the bytes of the message; no copy of the content is made here.
    const QByteArray data = resource.value(QStringLiteral("data")).toByteArray();
    QString type = cleanShareText(resource.value(QStringLiteral("type")).toString());
    if (!mimeTypePattern().match(type).hasMatch())
        type.clear();

    if (data.size() > kMaxShareDataBytes)
        return;

    if (data.isEmpty()) {
        const QString status = resource.value(QStringLiteral("status")).toString();
        if (!status.isEmpty())
            appendText(body, status);
        return;
    }

    if (type.startsWith(QLatin1String("text/")) && !resource.contains(QStringLiteral("name"))) {
        const int nul = data.indexOf('\0');
        appendText(body, QString::fromUtf8(data.constData(), nul < 0 ? data.size() : nul));
        return;
    }

    const QString name = stagedFileName(resource);
    int &place = places[name];
    if (place == 0)
        place = 1;
    const QString path = stage(data, requestFolder, name, place);
    if (path.isEmpty())
        return;
    ++place;
    files.append(QVariantMap{
            {QStringLiteral("path"), path},
            {QStringLiteral("name"), name},
            {QStringLiteral("mimeType"), type},
    });
}

} // namespace

QString shareStagingFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/share");
}

ShareRequest takeShare(const QVariantMap &config)
{
    const QVariantMap plain = unwrapDBusValue(QVariant(config)).toMap();
    const QString requestFolder =
            shareStagingFolder() + QLatin1Char('/') + QUuid::createUuid().toString().mid(1, 36);

    ShareRequest request;
    StagingPlaces places;
    const QVariantList resources = plain.value(QStringLiteral("resources")).toList();
    for (const QVariant &element : resources) {
        const int type = element.userType();
        if (type == QMetaType::QString || type == QMetaType::QUrl)
            takePath(element, request.files);
        else
            takeContent(element.toMap(), requestFolder, places, request.files, request.body);
    }

    qDebug(sharelog::kFileCount, int(request.files.size()));
    request.subject = plain.value(QStringLiteral("linkTitle")).toString();
    return request;
}
