#pragma once

#include <QString>
#include <QStringList>

// Path of sync-issues.log in the application data folder.
QString syncIssuesPath();

// Whether the text of a message, as raised, names a known sync trouble.
bool namesSyncTrouble(const QString &message);

// Called by the message handler for warnings and criticals: records the line
// when the message names a known sync trouble. The calling thread only
// hands the line over; a writer thread of the list's own puts it on disk
// (with whatever else came meanwhile, in one rewrite). A list that exists
// but cannot be read then is left as it is, and the line is lost; so is a
// line that does not fit on the disk.
void recordSyncIssue(const QString &message, const QString &line);

// Waits, at most timeoutMs, until every line recorded so far has been
// written or given up. True when it came to that.
bool flushSyncIssues(int timeoutMs);

// The recorded lines, oldest first, those still on their way to the disk
// included; empty when there are none, or when the file cannot be read.
QStringList syncIssues();
// Removes the file and the lines still on their way to it; the next
// recording starts a new one.
void clearSyncIssues();

// Opens sync-issues.log for reading, as open(2) does: a descriptor, or -1
// with errno set. Exposed so that tests can make a list that exists
// unreadable, which file permissions cannot do for root.
extern int (*syncIssuesOpenForRead)(const char *path);

// Flushes a descriptor of the list (the new file, then its folder) to disk,
// as fsync(2) does. Exposed so that tests and benchmarks can make the disk
// slow.
extern int (*syncIssuesFsync)(int fd);
