#pragma once

#include <QString>
#include <QStringList>

// Path of sync-issues.log in the application data folder.
QString syncIssuesPath();

// Whether the text of a message, as raised, names a known sync trouble.
bool namesSyncTrouble(const QString &message);

// Called by the message handler for warnings and criticals: records the line
// when the message names a known sync trouble. A list that exists but cannot
// be read is left as it is, and the line is lost.
void recordSyncIssue(const QString &message, const QString &line);

// The recorded lines, oldest first; empty when there is no file.
QStringList syncIssues();
// Removes the file; the next recording starts a new one.
void clearSyncIssues();

// Opens sync-issues.log for reading, as open(2) does: a descriptor, or -1
// with errno set. Exposed so that tests can make a list that exists
// unreadable, which file permissions cannot do for root.
extern int (*syncIssuesOpenForRead)(const char *path);
