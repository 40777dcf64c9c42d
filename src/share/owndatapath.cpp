/*
 * Tells whether a path lies in the client's own folders: isOwnDataPath resolves links, then
 * isOwnDataCanonicalPath compares the result with each protected folder, resolved the same way.
 */
#include "owndatapath.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString dovrikDownloadFolder(const QString &downloadLocation)
{
    const QString base = downloadLocation.isEmpty() ? QDir::homePath() + QStringLiteral("/Downloads")
                                                    : downloadLocation;
    return base + QStringLiteral("/dovrik");
}

QStringList protectedFolders()
{
    return {
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation),
        QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
        dovrikDownloadFolder(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)),
    };
}

bool isOwnDataCanonicalPath(const QString &canonicalPath)
{
    if (canonicalPath.isEmpty())
        return true;
    const QStringList folders = protectedFolders();
    for (const QString &folder : folders) {
        // Both sides canonical: a link elsewhere that points in is caught,
        // and "harbour-dovrik2" is not inside "harbour-dovrik".
        const QString root = QFileInfo(folder).canonicalFilePath();
        // A folder that does not exist has no canonical path. An empty root would be a prefix of
        // "/tmp/a" and match its leading slash, so every absolute path would count as protected.
        if (root.isEmpty())
            continue;
        // Equality is tested first: after it, a matching prefix means canonicalPath is longer than
        // root, which keeps at() in range.
        if (canonicalPath == root
            || (canonicalPath.startsWith(root) && canonicalPath.at(root.size()) == QLatin1Char('/')))
            return true;
    }
    return false;
}

bool isOwnDataPath(const QString &path)
{
    return isOwnDataCanonicalPath(QFileInfo(path).canonicalFilePath());
}
