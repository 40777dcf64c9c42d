#include "shareintake.h"

#include "cleansharetext.h"
#include "dbusvalue.h"
#include "owndatapath.h"
#include "sharelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>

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

// Returns the full path of the staged file, or an empty string.
QString stage(const QByteArray &data, const QString &requestFolder, const QString &name)
{
    QDir().mkpath(requestFolder);
    const QString path = requestFolder + QLatin1Char('/') + name;

    // Created 0600: a file created with the default mode and narrowed
    // afterwards could be opened by someone else in between, and that
    // descriptor would still read what is written later. The fchmod covers
    // a file of the same name staged earlier in this request.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return QString();
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QString();
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    // Unbuffered: a buffered QFile reports small writes as done and loses
    // them silently when the flush at close fails.
    const qint64 written = file.write(data);
    file.close();
    if (written != data.size()) {
        QFile::remove(path);
        return QString();
    }
    return path;
}

void takeContent(const QVariantMap &resource, const QString &requestFolder, QVariantList &files,
                 QString &body)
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
    const QString path = stage(data, requestFolder, name);
    if (path.isEmpty())
        return;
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
    const QVariantList resources = plain.value(QStringLiteral("resources")).toList();
    for (const QVariant &element : resources) {
        const int type = element.userType();
        if (type == QMetaType::QString || type == QMetaType::QUrl)
            takePath(element, request.files);
        else
            takeContent(element.toMap(), requestFolder, request.files, request.body);
    }

    qDebug(sharelog::kFileCount, int(request.files.size()));
    request.subject = plain.value(QStringLiteral("linkTitle")).toString();
    return request;
}
