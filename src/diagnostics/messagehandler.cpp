#include "messagehandler.h"

#include "fatalmessage.h"
#include "guardstate.h"
#include "perthread.h"
#include "rawwrite.h"
#include "synclog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Created on first use and never destroyed: messages can still be raised
// while static objects are being torn down.
QMutex &debugLogLock()
{
    static QMutex *lock = new QMutex;
    return *lock;
}

struct DebugLogPath
{
    QString text;
    QByteArray local8Bit;
    QByteArray rotatedLocal8Bit;
};

// The path is fixed once, at the first message raised after the
// application's names are set: before that, the application data location
// would name a folder shared with other programs. The debug log switch is
// still off then, so no line is lost to the file.
const DebugLogPath *debugLogPathOnce()
{
    static std::atomic<const DebugLogPath *> fixed{nullptr};
    if (const DebugLogPath *p = fixed.load())
        return p;
    if (QCoreApplication::instance() == nullptr || QCoreApplication::organizationName().isEmpty())
        return nullptr;
    static const DebugLogPath *const once = [] {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QDir().mkpath(folder);
        auto *p = new DebugLogPath;
        p->text = folder + QStringLiteral("/debug.log");
        p->local8Bit = p->text.toLocal8Bit();
        p->rotatedLocal8Bit = (p->text + QStringLiteral(".1")).toLocal8Bit();
        return p;
    }();
    fixed.store(once);
    return once;
}

// After a rotation the raw log descriptor would point at debug.log.1, which
// the next rotation removes, or at a file without a name. Move a fresh
// debug.log onto its number instead, so crash, stall and exit records always
// land in the current file. dup3 swaps the file under the number in one
// step: the signal handlers and the watchdog, which write through the number
// at any moment, write to the old file or the new one, never to a closed
// number. It keeps the close-on-exec flag that dup2 would drop.
// False when the new file cannot be opened.
bool moveRawLogDescriptor(const char *path)
{
    if (guard::rawLogFd < 0)
        return true;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    bool moved = true;
    if (fd != guard::rawLogFd) {
        moved = ::dup3(fd, guard::rawLogFd, O_CLOEXEC) >= 0;
        ::close(fd);
    }
    return moved;
}

// Set when a rotation left the raw log descriptor on debug.log.1 and could
// not take the rotation back either. Under the debug log lock.
bool rawLogBehind = false;

void appendLine(const DebugLogPath &path, const QByteArray &line)
{
    QMutexLocker locker(&debugLogLock());
    if (rawLogBehind && moveRawLogDescriptor(path.local8Bit.constData()))
        rawLogBehind = false;
    struct stat st;
    bool exists = ::stat(path.local8Bit.constData(), &st) == 0;
    // While the records still go to debug.log.1, no rotation may remove it.
    if (exists && st.st_size > kDebugLogRotateBytes && !rawLogBehind) {
        ::unlink(path.rotatedLocal8Bit.constData());
        if (::rename(path.local8Bit.constData(), path.rotatedLocal8Bit.constData()) == 0) {
            // Out of descriptors, say: the records would go on into the
            // file that the next rotation removes. Take the rotation back;
            // it is tried again, and the descriptor moved, at the next line.
            if (!moveRawLogDescriptor(path.local8Bit.constData())
                && ::rename(path.rotatedLocal8Bit.constData(), path.local8Bit.constData()) != 0)
                rawLogBehind = true;
            exists = ::stat(path.local8Bit.constData(), &st) == 0;
        }
    }
    // Read too, so that a line cut short by a full disk can be checked and
    // taken off again: the next line must not be glued to its fragment.
    const int fd = ::open(path.local8Bit.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (!exists)
        ::fchmod(fd, 0600);
    guard::writeWhole(fd, line.constData(), size_t(line.size()));
    ::close(fd);
}

struct TimestampCache
{
    time_t second = -1;
    QString text;
};

// The local time in ISO form, to the second. Formatting a QDateTime costs
// more than the file append it precedes, so each thread keeps the text of
// the current second.
QString localTimestamp()
{
    static PerThread<TimestampCache> *const caches = new PerThread<TimestampCache>;
    const time_t now = ::time(nullptr);
    TimestampCache *cache = caches->get();
    if (cache == nullptr)
        return localTimestampText(qint64(now));
    if (now != cache->second) {
        cache->second = now;
        cache->text = localTimestampText(qint64(now));
    }
    return cache->text;
}

} // namespace

QString localTimestampText(qint64 secondsSinceEpoch)
{
    // The C library's local time costs a fraction of QDateTime's, whose
    // first use in a run sets up about 0.3 ms of its own. QDateTime only
    // where time_t cannot hold the moment (32 bits, past 2038).
    const time_t when = time_t(secondsSinceEpoch);
    char text[guard::kTimestampBytes];
    if (qint64(when) == secondsSinceEpoch) {
        guard::timestampText(when, text);
        if (std::strlen(text) == 19)
            return QString::fromLatin1(text, 19);
    }
    return QDateTime::fromMSecsSinceEpoch(secondsSinceEpoch * 1000).toString(Qt::ISODate);
}

QChar levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QLatin1Char('D');
    case QtInfoMsg: return QLatin1Char('I');
    case QtWarningMsg: return QLatin1Char('W');
    case QtCriticalMsg: return QLatin1Char('C');
    case QtFatalMsg: return QLatin1Char('F');
    }
    return QLatin1Char('D');
}

QString messageLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Concatenated, not formatted with arg(): place markers in the message
    // must stay as they are.
    QString line;
    line.reserve(32 + message.size());
    line += localTimestamp();
    line += QLatin1String(" [");
    line += levelLetter(type);
    line += QLatin1String("] ");
    line += message;
    if (context.file != nullptr && context.file[0] != '\0') {
        line += QLatin1String("  (");
        line += QString::fromUtf8(context.file);
        line += QLatin1Char(':');
        line += QString::number(context.line);
        line += QLatin1Char(')');
    }
    return line;
}

QString debugLogPath()
{
    const DebugLogPath *p = debugLogPathOnce();
    return p ? p->text : QString();
}

void appendDebugLogLine(const QByteArray &line)
{
    if (const DebugLogPath *p = debugLogPathOnce())
        appendLine(*p, line);
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Qt aborts once this returns: the crash record says why, whether or
    // not debug logging is on. Kept first, before anything here can fail.
    if (type == QtFatalMsg) {
        const QByteArray text = message.toUtf8();
        guard::keepFatalMessage(text.constData(), size_t(text.size()));
    }
    const DebugLogPath *path = debugLogPathOnce();
    const bool logging = guard::debugLogging.load();
    const bool written = logging || type == QtCriticalMsg || type == QtFatalMsg;
    const bool syncIssue = (type == QtWarningMsg || type == QtCriticalMsg) && namesSyncTrouble(message);
    // A line that goes nowhere is not built: its time costs more than the
    // rest, and the first one made in a run loads the time zone.
    if (!written && !syncIssue)
        return;
    const QString line = messageLine(type, context, message);

    if (syncIssue)
        recordSyncIssue(message, line);

    if (!written)
        return;

    // The file and standard error get the same bytes: the line in the
    // locale's encoding and one line feed.
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    if (logging && path != nullptr)
        appendLine(*path, bytes);
    // One write call per line, outside every lock.
    guard::writeWhole(STDERR_FILENO, bytes.constData(), size_t(bytes.size()));
}

QString settingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/signed.ini");
}

bool loadDebugLoggingSetting()
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("debugLogging"), false).toBool();
}
