#include "logcontrol.h"

#include "guardstate.h"
#include "messagehandler.h"
#include "synclog.h"

#include <QFile>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool flushPath(const QByteArray &path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
}

// Sets the key in a copy of the settings file beside it, written by Qt's
// settings class (its format, and the other keys, as they were), flushes the
// copy, renames it over the file and flushes the folder: a power cut or a
// full disk leaves the old file or the new one, whether or not the settings
// class flushes what it writes (it does not flush the folder, and the
// phone's Qt is older than the one tried here). On failure the old file
// stays, as when the settings class cannot write it.
void storeSetting(const QString &path, const QString &key, bool value)
{
    const QString temporary = path + QStringLiteral(".new");
    const QByteArray temporaryName = QFile::encodeName(temporary);
    ::unlink(temporaryName.constData());
    {
        // A file that is there but cannot be read now keeps its keys.
        QFile old(path);
        QByteArray bytes;
        if (old.open(QIODevice::ReadOnly))
            bytes = old.readAll();
        else if (old.exists())
            return;
        QFile copy(temporary);
        if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate) || copy.write(bytes) != bytes.size())
            return;
    }
    QSettings settings(temporary, QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
    const QByteArray name = QFile::encodeName(path);
    const int slash = name.lastIndexOf('/');
    if (settings.status() != QSettings::NoError || !flushPath(temporaryName, O_RDONLY)
        || ::rename(temporaryName.constData(), name.constData()) != 0) {
        ::unlink(temporaryName.constData());
        return;
    }
    flushPath(slash > 0 ? name.left(slash) : QByteArray("."), O_RDONLY | O_DIRECTORY);
}

} // namespace

LogControl::LogControl(QObject *parent) : QObject(parent) {}

LogControl::~LogControl() = default;

bool LogControl::enabled() const
{
    return guard::debugLogging.load();
}

void LogControl::setEnabled(bool on)
{
    if (guard::debugLogging.exchange(on) == on)
        return;

    // On disk now: the process may be killed long before the settings
    // object would have flushed on its own.
    storeSetting(settingsPath(), QStringLiteral("debugLogging"), on);

    emit enabledChanged();
}

QStringList LogControl::syncIssues() const
{
    return ::syncIssues();
}

void LogControl::clearSyncIssues()
{
    ::clearSyncIssues();
}
