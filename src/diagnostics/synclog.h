#pragma once

#include <QString>
#include <QStringList>

#include <pthread.h>

// Path of sync-issues.log in the application data folder.
QString syncIssuesPath();

// Whether the text of a message, as raised, names a known sync trouble.
bool namesSyncTrouble(const QString &message);

// Called by the message handler for warnings and criticals: records the line
// when the message names a known sync trouble. The calling thread only
// hands the line over, and never waits for the disk: a writer thread of
// the list's own puts it on disk (with whatever else came meanwhile, in one
// rewrite). A list that may not be read (a permission) is started afresh
// with the new lines; one whose read fails otherwise is kept, and the lines
// wait for the next recording to try again, until a third try in a row
// fails too and the list is started afresh. A line that does not fit on the
// disk is lost. Where no writer thread can be started, the lines wait for
// a later recording to start one.
void recordSyncIssue(const QString &message, const QString &line);

// Waits, at most timeoutMs, until every line recorded so far has been
// written or given up, trying again for lines held back by a failed read.
// True when all of them are done with.
bool flushSyncIssues(int timeoutMs);

// The recorded lines, oldest first, as the file holds them; with lines
// still on their way to the disk, what the list will hold once they are
// written (at most 40). Empty when there are none, or when the file cannot
// be read.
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

// Puts the new list in the old one's place, as rename(2) does. Exposed so
// that tests can hold the writer there.
extern int (*syncIssuesRename)(const char *from, const char *to);

// Starts the writer thread, as pthread_create(3) does. Exposed so that
// tests can make it fail.
extern int (*syncIssuesStartThread)(pthread_t *thread, const pthread_attr_t *attributes,
                                    void *(*run)(void *), void *argument);
