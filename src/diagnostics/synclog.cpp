#include "synclog.h"

#include "perthread.h"
#include "writeall.h"

#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QTextStream>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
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

// Entries recorded but not yet on disk, and the writer that puts them
// there. The thread that logs only hands its entry over: the list's
// rewrite waits for the disk twice (the new file's flush and the folder's),
// which on a busy phone takes from tens of milliseconds to seconds, and the
// logging thread is often the user interface's. The writer takes whatever
// has gathered at once, so a burst costs one rewrite, not one per entry.
//
// Created on first use and never destroyed, like the debug log lock:
// messages can still arrive while statics are being torn down, and the
// writer may still be in a flush then.
struct Queue
{
    std::mutex lock;
    std::condition_variable wake; // the writer: something to write
    std::condition_variable idle; // flushes: the writer has caught up
    QList<QByteArray> pending; // lines in the locale's encoding
    QList<QByteArray> inFlight; // taken by the writer, not yet renamed in
    // The list's file, as the last thread that recorded found it. The
    // writer never asks Qt itself: it may still be writing while exit()
    // tears down the statics that QStandardPaths reads.
    QByteArray path;
    // Counts clears: a rewrite composed before one must not bring the old
    // entries back.
    quint64 generation = 0;
    bool writing = false; // a batch is being written
    bool writerStarted = false;
    // One rewrite at a time: the writer's, or a logging thread's where no
    // writer could be started. They share the temporary file's name.
    std::mutex rewriting;
};

Queue &queue()
{
    static Queue *q = new Queue;
    return *q;
}

// Set while this thread is inside a recording, or is the writer. The work
// below can raise Qt messages of its own (the locale's codec, say); they
// come back through the message handler on this same thread and must
// neither recurse nor be recorded. Null when the process has no thread key
// left: such a thread records nothing rather than risk that.
bool *recordingFlag()
{
    static PerThread<bool> *const flags = new PerThread<bool>;
    return flags->get();
}

class RecordingScope
{
public:
    explicit RecordingScope(bool *recording)
        : m_recording(recording)
    {
        *m_recording = true;
    }
    ~RecordingScope() { *m_recording = false; }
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
ListRead readBytes(const QByteArray &path, QByteArray &bytes)
{
    const int fd = syncIssuesOpenForRead(path.constData());
    if (fd < 0)
        return errno == ENOENT ? ListRead::Missing : ListRead::Failed;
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
    return n < 0 ? ListRead::Failed : ListRead::Done;
}

ListRead readEntries(const QString &path, QStringList &out)
{
    QByteArray bytes;
    const ListRead read = readBytes(QFile::encodeName(path), bytes);
    if (read != ListRead::Done)
        return read;
    // Text mode, as a text file is read: carriage returns are dropped.
    QTextStream in(bytes, QIODevice::ReadOnly | QIODevice::Text);
    readNonEmptyLines(in, out);
    return ListRead::Done;
}

// The file's lines as bytes, as readEntries would find them: no line
// feeds, no carriage return at the end, no empty line.
QList<QByteArray> splitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

// Makes a rename in the folder of path durable.
void syncFolderOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    syncIssuesFsync(fd);
    ::close(fd);
}

// Under the queue's lock: the batch is in the file now, or lost; either way
// no longer on its way.
void retire(Queue &q, const QList<QByteArray> &batch)
{
    for (const QByteArray &line : batch)
        q.inFlight.removeOne(line);
}

// Writes the entries taken from the queue after the list's own. The new
// list goes to a file beside the old one, created 0600 from the start, and
// replaces it only once it is completely written and on disk: a full disk
// then costs the new entries, never those already recorded, and a power cut
// just after the rename cannot leave the name on a file whose contents
// never reached the disk. A list that is there but cannot be read now is
// kept as it is: the new entries are lost rather than the ones before them.
void writeBatch(const QList<QByteArray> &batch, quint64 generation, const QByteArray &name)
{
    Queue &q = queue();
    std::lock_guard<std::mutex> one(q.rewriting);
    bool renamed = false;
    // Every way out leaves the batch retired; the rename does it under the
    // same lock, so that a reader sees each entry once, in the file or in
    // flight.
    struct RetireUnlessRenamed
    {
        Queue &q;
        const QList<QByteArray> &batch;
        const bool &renamed;
        ~RetireUnlessRenamed()
        {
            if (renamed)
                return;
            std::lock_guard<std::mutex> locked(q.lock);
            retire(q, batch);
        }
    } retireOnFailure{q, batch, renamed};
    QByteArray old;
    if (readBytes(name, old) == ListRead::Failed)
        return;
    QList<QByteArray> entries = splitLines(old) + batch;
    if (entries.size() > kMaxEntries)
        entries.erase(entries.begin(), entries.end() - kMaxEntries);
    QByteArray bytes;
    for (const QByteArray &entry : entries) {
        bytes += entry;
        bytes += '\n';
    }

    const QByteArray temporary = name + ".new";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ::fchmod(fd, 0600); // whatever the umask took away
    const bool complete = writeAll(fd, bytes) && syncIssuesFsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (complete && closed) {
        // A clear since the list was read wins.
        std::lock_guard<std::mutex> locked(q.lock);
        if (q.generation == generation && ::rename(temporary.constData(), name.constData()) == 0) {
            retire(q, batch);
            renamed = true;
        }
    }
    if (!renamed) {
        ::unlink(temporary.constData());
        return;
    }
    syncFolderOf(name);
}

void writerMain()
{
    if (bool *flag = recordingFlag())
        *flag = true; // for good: the writer's own messages are not issues
    Queue &q = queue();
    std::unique_lock<std::mutex> locked(q.lock);
    for (;;) {
        q.wake.wait(locked, [&] { return !q.pending.isEmpty(); });
        q.inFlight.swap(q.pending);
        const QList<QByteArray> batch = q.inFlight;
        const quint64 generation = q.generation;
        const QByteArray path = q.path;
        q.writing = true;
        locked.unlock();
        writeBatch(batch, generation, path);
        locked.lock();
        q.writing = false;
        if (q.pending.isEmpty())
            q.idle.notify_all();
    }
}

// Under the queue's lock. False when no thread could be started: the
// caller then writes the entries itself.
bool ensureWriter(Queue &q)
{
    if (q.writerStarted)
        return true;
    try {
        std::thread(writerMain).detach();
        q.writerStarted = true;
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

} // namespace

int (*syncIssuesOpenForRead)(const char *path) = openForReading;
int (*syncIssuesFsync)(int fd) = ::fsync;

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
    QList<QByteArray> lines;
    QByteArray path;
    {
        // Encoding can raise messages of its own on this thread.
        RecordingScope scope(recording);
        path = QFile::encodeName(syncIssuesPath());
        // A line break in the message makes more than one line in the
        // file. Split it here as a later read would, so the file never
        // holds more than the bound, nor an empty line.
        QString entry = line.left(kMaxEntryLength);
        QTextStream parts(&entry, QIODevice::ReadOnly);
        QStringList texts;
        readNonEmptyLines(parts, texts);
        for (const QString &text : texts)
            lines.append(text.toLocal8Bit());
    }
    if (lines.isEmpty())
        return;

    Queue &q = queue();
    std::unique_lock<std::mutex> locked(q.lock);
    q.pending += lines;
    q.path = path;
    // A list far longer than the bound is cut here already, so that a flood
    // while the disk is slow does not grow without end.
    if (q.pending.size() > kMaxEntries)
        q.pending.erase(q.pending.begin(), q.pending.end() - kMaxEntries);
    if (ensureWriter(q)) {
        q.wake.notify_one();
        return;
    }
    // No thread to be had: written here, as best it can be.
    const QList<QByteArray> batch = q.pending;
    q.pending.clear();
    q.inFlight += batch;
    const quint64 generation = q.generation;
    locked.unlock();
    RecordingScope scope(recording);
    writeBatch(batch, generation, path);
}

bool flushSyncIssues(int timeoutMs)
{
    Queue &q = queue();
    std::unique_lock<std::mutex> locked(q.lock);
    return q.idle.wait_for(locked, std::chrono::milliseconds(timeoutMs),
                           [&] { return q.pending.isEmpty() && !q.writing; });
}

QStringList syncIssues()
{
    QStringList entries;
    Queue &q = queue();
    std::lock_guard<std::mutex> locked(q.lock);
    // A list that cannot be read now shows nothing, as before its entries
    // were written.
    if (readEntries(syncIssuesPath(), entries) == ListRead::Failed)
        return entries;
    for (const QByteArray &line : q.inFlight + q.pending)
        entries.append(QString::fromLocal8Bit(line));
    if (entries.size() > kMaxEntries)
        entries.erase(entries.begin(), entries.end() - kMaxEntries);
    return entries;
}

void clearSyncIssues()
{
    const QString path = syncIssuesPath();
    bool removed = false;
    {
        Queue &q = queue();
        std::lock_guard<std::mutex> locked(q.lock);
        q.pending.clear();
        q.inFlight.clear();
        ++q.generation;
        removed = QFile::remove(path);
    }
    // A removal that a power cut undoes would bring the cleared entries back.
    if (removed)
        syncFolderOf(QFile::encodeName(path));
}
