#pragma once

#include <QString>
#include <QStringList>

// Path of sync-issues.log in the application data folder.
QString syncIssuesPath();

// Called by the message handler for warnings and criticals: records the line
// when the message names a known sync trouble.
void recordSyncIssue(const QString &message, const QString &line);

QStringList syncIssues();
void clearSyncIssues();
