#include "synclog.h"

#include <QStandardPaths>

QString syncIssuesPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/sync-issues.log");
}

// TODO(diagnostics): phrase test and the bounded file.
void recordSyncIssue(const QString &, const QString &) {}

QStringList syncIssues() { return {}; }

void clearSyncIssues() {}
