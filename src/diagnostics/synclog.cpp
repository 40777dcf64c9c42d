#include "synclog.h"

#include "perthread.h"
#include "rawwrite.h"

#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QTextStream>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
    // Taken by the thread that logs: nothing under it waits for the disk.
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
    // The pending entries wait for a list whose read failed for a reason
    // that may pass: tried again at the next recording or flush.
    bool held = false;
    // Rewrites in a row that found the list unreadable for such a reason.
    int failedReads = 0;

    // What a reader sees of the file and what it sees on the way must
    // match: each entry once, in the file or on its way. The reader's read,
    // the writer's rename with its retiring of the batch, and the clear's
    // removal are done under this lock, which the thread that logs never
    // takes. Taken before `lock` where both are held.
    std::mutex file;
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

enum class ListRead { Done, Missing, Unreadable, Failed };

// Missing only when there is no file, Unreadable when it plainly may not be
// read (a permission); Failed for any other failure (no descriptors left,
// an I/O error), which says nothing about what the file holds. Read with
// read() rather than through QFile: a QTextStream takes a failed read for
// the end of the data, and on a file that keeps failing it never gets
// there.
ListRead readBytes(const QByteArray &path, QByteArray &bytes)
{
    const int fd = syncIssuesOpenForRead(path.constData());
    if (fd < 0) {
        if (errno == ENOENT)
            return ListRead::Missing;
        return errno == EACCES || errno == EPERM ? ListRead::Unreadable : ListRead::Failed;
    }
    char chunk[4096];
    ssize_t n = 0;
    for (;;) {
        n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            bytes.append(chunk, int(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    const int readErrno = errno;
    ::close(fd);
    if (n == 0)
        return ListRead::Done;
    return readErrno == EACCES || readErrno == EPERM ? ListRead::Unreadable : ListRead::Failed;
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

// Under the queue's lock: the batch is in the file now, or lost, or back
// among the pending entries; either way no longer on its way.
void retire(Queue &q, const QList<QByteArray> &batch)
{
    for (const QByteArray &line : batch)
        q.inFlight.removeOne(line);
}

// Reads that fail for a reason that may pass keep the list as it is this
// many times in a row; then the list counts as unreadable, as one that
// may not be read at all does at once, and starts afresh: a list that
// cannot be read is shown to nobody, and must not keep every new entry
// out for ever.
constexpr int kReadAttempts = 3;

enum class Rewrite { Done, Lost, Held };

// Writes the entries taken from the queue after the list's own. The new
// list goes to a file beside the old one, created 0600 from the start, and
// replaces it only once it is completely written and on disk: a full disk
// then costs the new entries, never those already recorded, and a power cut
// just after the rename cannot leave the name on a file whose contents
// never reached the disk. Held: the list could not be read this time, and
// lastAttempt was not set; the entries wait for the next try.
//
// Only the writer thread writes the list, so reading it here needs no
// lock; a clear meanwhile shows in the generation.
Rewrite writeBatch(const QList<QByteArray> &batch, quint64 generation, const QByteArray &name, bool lastAttempt)
{
    Queue &q = queue();
    QByteArray old;
    switch (readBytes(name, old)) {
    case ListRead::Done:
    case ListRead::Missing:
        break;
    case ListRead::Failed:
        if (!lastAttempt)
            return Rewrite::Held;
        old.clear();
        break;
    case ListRead::Unreadable:
        old.clear();
        break;
    }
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
        return Rewrite::Lost;
    ::fchmod(fd, 0600); // whatever the umask took away
    const bool complete = guard::writeWhole(fd, bytes.constData(), size_t(bytes.size())) && syncIssuesFsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    bool renamed = false;
    if (complete && closed) {
        // The rename and the batch's retiring together, for readers; a
        // clear since the list was read wins.
        std::lock_guard<std::mutex> file(q.file);
        bool current;
        {
            std::lock_guard<std::mutex> locked(q.lock);
            current = q.generation == generation;
        }
        if (current && syncIssuesRename(temporary.constData(), name.constData()) == 0) {
            renamed = true;
            std::lock_guard<std::mutex> locked(q.lock);
            retire(q, batch);
        }
    }
    if (!renamed) {
        ::unlink(temporary.constData());
        return Rewrite::Lost;
    }
    syncFolderOf(name);
    return Rewrite::Done;
}

void *writerMain(void *)
{
    if (bool *flag = recordingFlag())
        *flag = true; // for good: the writer's own messages are not issues
    Queue &q = queue();
    std::unique_lock<std::mutex> locked(q.lock);
    for (;;) {
        q.wake.wait(locked, [&] { return !q.pending.isEmpty() && !q.held; });
        const QList<QByteArray> batch = q.pending;
        q.pending.clear();
        q.inFlight += batch;
        const quint64 generation = q.generation;
        const QByteArray path = q.path;
        const bool lastAttempt = q.failedReads + 1 >= kReadAttempts;
        q.writing = true;
        locked.unlock();
        const Rewrite outcome = writeBatch(batch, generation, path, lastAttempt);
        locked.lock();
        q.writing = false;
        if (q.generation == generation) {
            if (outcome == Rewrite::Held) {
                // Back in front of what came meanwhile, still within the
                // bound; entries that came meanwhile are the next try.
                retire(q, batch);
                q.held = q.pending.isEmpty();
                q.pending = batch + q.pending;
                if (q.pending.size() > kMaxEntries)
                    q.pending.erase(q.pending.begin(), q.pending.end() - kMaxEntries);
                ++q.failedReads;
            } else {
                retire(q, batch);
                q.failedReads = 0;
            }
        }
        if (q.pending.isEmpty() || q.held)
            q.idle.notify_all();
    }
    return nullptr;
}

// Under the queue's lock. False when no thread could be started: the
// entries then wait for a later recording, or the flush, to try again. The
// thread that logs never writes the list itself.
bool ensureWriter(Queue &q)
{
    if (q.writerStarted)
        return true;
    pthread_t thread;
    if (syncIssuesStartThread(&thread, nullptr, writerMain, nullptr) != 0)
        return false;
    pthread_detach(thread);
    q.writerStarted = true;
    return true;
}

} // namespace

int (*syncIssuesOpenForRead)(const char *path) = openForReading;
int (*syncIssuesFsync)(int fd) = ::fsync;
int (*syncIssuesRename)(const char *from, const char *to) = ::rename;
int (*syncIssuesStartThread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = ::pthread_create;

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
    std::lock_guard<std::mutex> locked(q.lock);
    q.pending += lines;
    q.path = path;
    // A list far longer than the bound is cut here already, so that a flood
    // while the disk is slow does not grow without end.
    if (q.pending.size() > kMaxEntries)
        q.pending.erase(q.pending.begin(), q.pending.end() - kMaxEntries);
    // A new entry is a new try for entries held back by a failed read.
    q.held = false;
    if (ensureWriter(q))
        q.wake.notify_one();
}

bool flushSyncIssues(int timeoutMs)
{
    Queue &q = queue();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> locked(q.lock);
    // Entries held back by a failed read, before this call or during it,
    // get one more try.
    bool retried = false;
    for (;;) {
        if (!q.writing) {
            if (q.pending.isEmpty())
                return true;
            if (q.held) {
                if (retried)
                    return false;
                q.held = false;
                retried = true;
            }
            if (!ensureWriter(q))
                return false;
            q.wake.notify_one();
        }
        if (q.idle.wait_until(locked, deadline) == std::cv_status::timeout)
            return q.pending.isEmpty() && !q.writing;
    }
}

QStringList syncIssues()
{
    QStringList entries;
    Queue &q = queue();
    QList<QByteArray> onTheirWay;
    const QString path = syncIssuesPath();
    {
        std::lock_guard<std::mutex> file(q.file);
        // A list that cannot be read now shows nothing, as before its
        // entries were written.
        const ListRead read = readEntries(path, entries);
        if (read == ListRead::Failed || read == ListRead::Unreadable)
            return QStringList();
        std::lock_guard<std::mutex> locked(q.lock);
        onTheirWay = q.inFlight + q.pending;
    }
    // The file as it is when nothing is on its way; otherwise what the
    // next rewrite will leave in it.
    if (onTheirWay.isEmpty())
        return entries;
    for (const QByteArray &line : onTheirWay)
        entries.append(QString::fromLocal8Bit(line));
    if (entries.size() > kMaxEntries)
        entries.erase(entries.begin(), entries.end() - kMaxEntries);
    return entries;
}

void clearSyncIssues()
{
    Queue &q = queue();
    const QString path = syncIssuesPath();
    bool removed = false;
    {
        std::lock_guard<std::mutex> file(q.file);
        {
            std::lock_guard<std::mutex> locked(q.lock);
            q.pending.clear();
            q.inFlight.clear();
            q.held = false;
            q.failedReads = 0;
            ++q.generation;
        }
        removed = QFile::remove(path);
    }
    // A removal that a power cut undoes would bring the cleared entries back.
    if (removed)
        syncFolderOf(QFile::encodeName(path));
}
