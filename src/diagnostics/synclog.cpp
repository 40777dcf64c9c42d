#include "synclog.h"

#include "perthread.h"
#include "writeall.h"

#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kMaxEntries = 40;
constexpr int kMaxEntryLength = 400;

// Lower case; compared without regard to case, first match wins.
const QLatin1String kPhrases[] = {
    QLatin1String("not progressing"),
    QLatin1String("push connections"),
    QLatin1String("unable to reserve"),
    QLatin1String("failed to download"),
    QLatin1String("operation failed error code"),
    QLatin1String("sync error account"),
    QLatin1String("expired request"),
    QLatin1String("internal state was reset"),
};

// Created on first use and never destroyed, like the debug log lock:
// messages can still arrive while statics are being torn down.
QMutex &syncIssueLock()
{
    static QMutex *lock = new QMutex;
    return *lock;
}

// Set while this thread is inside a recording. The file work below can
// raise Qt messages of its own; they come back through the message handler
// on this same thread and must neither recurse nor wait on the lock this
// thread already holds. Null when the process has no thread key left: such
// a thread records nothing rather than risk that.
bool *recordingFlag()
{
    static PerThread<bool> *const flags = new PerThread<bool>;
    return flags->get();
}

// Holds the flag and the lock for the whole read-append-trim-rewrite, and
// gives both back on every way out.
class RecordingScope
{
public:
    explicit RecordingScope(bool *recording)
        : m_recording(recording)
    {
        *m_recording = true;
        syncIssueLock().lock();
    }
    ~RecordingScope()
    {
        *m_recording = false;
        syncIssueLock().unlock();
    }
    RecordingScope(const RecordingScope &) = delete;
    RecordingScope &operator=(const RecordingScope &) = delete;

private:
    bool *const m_recording;
};

void readNonEmptyLines(QTextStream &in, QStringList &out)
{
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (!line.isEmpty())
            out.append(line);
    }
}

int openForReading(const char *path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

enum class ListRead { Done, Missing, Failed };

// Missing only when there is no file: any other failure (no descriptors
// left, an I/O error, a permission changed) says nothing about what the
// file holds. Read with read() rather than through QFile: a QTextStream
// takes a failed read for the end of the data, and on a file that keeps
// failing it never gets there.
ListRead readEntries(const QString &path, QStringList &out)
{
    const int fd = syncIssuesOpenForRead(QFile::encodeName(path).constData());
    if (fd < 0)
        return errno == ENOENT ? ListRead::Missing : ListRead::Failed;
    QByteArray bytes;
    char chunk[4096];
    ssize_t n = 0;
    for (;;) {
        n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            bytes.append(chunk, int(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fd);
    if (n < 0)
        return ListRead::Failed;
    // Text mode, as a text file is read: carriage returns are dropped.
    QTextStream in(bytes, QIODevice::ReadOnly | QIODevice::Text);
    readNonEmptyLines(in, out);
    return ListRead::Done;
}

// Makes a rename in the folder of path durable.
void syncFolderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// The new list goes to a file beside the old one, created 0600 from the
// start, and replaces it only once it is completely written and on disk: a
// full disk then costs the new entry, never the entries already recorded,
// and a power cut just after the rename cannot leave the name on a file
// whose contents never reached the disk.
void rewrite(const QString &path, const QStringList &entries)
{
    QString text;
    for (const QString &entry : entries) {
        text += entry;
        text += QLatin1Char('\n');
    }
    const QByteArray bytes = text.toLocal8Bit();

    const QByteArray name = QFile::encodeName(path);
    const QByteArray temporary = name + ".new";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600); // whatever the umask took away
    const bool complete = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!complete || !closed || ::rename(temporary.constData(), name.constData()) != 0) {
        ::unlink(temporary.constData());
        return;
    }
    syncFolderOf(name);
}

} // namespace

int (*syncIssuesOpenForRead)(const char *path) = openForReading;

bool namesSyncTrouble(const QString &message)
{
    for (const QLatin1String &phrase : kPhrases) {
        if (message.contains(phrase, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString syncIssuesPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/sync-issues.log");
}

void recordSyncIssue(const QString &message, const QString &line)
{
    // Only the text as raised: the time, the letter and the source file of
    // the line must not make a message a sync issue.
    if (!namesSyncTrouble(message))
        return;
    bool *recording = recordingFlag();
    if (recording == nullptr || *recording)
        return;
    RecordingScope scope(recording);

    const QString path = syncIssuesPath();
    QStringList entries;
    // A list that is there but cannot be read now is kept as it is: the new
    // entry is lost rather than the ones before it.
    if (readEntries(path, entries) == ListRead::Failed)
        return;

    // A line break in the message makes more than one line in the file.
    // Split it here as a later read would, so the file never holds more
    // than the bound, nor an empty line.
    QString entry = line.left(kMaxEntryLength);
    QTextStream parts(&entry, QIODevice::ReadOnly);
    readNonEmptyLines(parts, entries);

    if (entries.size() > kMaxEntries)
        entries.erase(entries.begin(), entries.end() - kMaxEntries);
    rewrite(path, entries);
}

QStringList syncIssues()
{
    QStringList entries;
    readEntries(syncIssuesPath(), entries);
    return entries;
}

void clearSyncIssues()
{
    QFile::remove(syncIssuesPath());
}
