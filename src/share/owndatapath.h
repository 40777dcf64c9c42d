#pragma once

#include <QString>
#include <QStringList>

// The client's own private folders: application data, cache, configuration
// and the client's download folder. Looked up anew on every call, so a
// change of the platform's locations is seen at the next check.
QStringList protectedFolders();

// The client's download folder below the platform's download location; the
// home folder's Downloads stands in when the platform knows none.
QString dovrikDownloadFolder(const QString &downloadLocation);

// True when path lies in one of the protected folders, links resolved, or
// when it cannot be resolved at all.
bool isOwnDataPath(const QString &path);

// The same test for a path that is already canonical (empty: unresolvable).
bool isOwnDataCanonicalPath(const QString &canonicalPath);
