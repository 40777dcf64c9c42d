// The takeover switch and the claim and release of the service name.

#include "busnames.h"
#include "emailui.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

QString EmailUi::takeoverMarkerPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QLatin1Char('/')
            + QLatin1String(handoff::takeoverMarkerName);
}

// Anything but a lone "0" means on, so a fresh installation (no file) takes
// the name over.
bool EmailUi::takeoverEnabled() const
{
    QFile marker(takeoverMarkerPath());
    if (!marker.open(QIODevice::ReadOnly | QIODevice::Text))
        return true;
    return marker.readAll().trimmed() != "0";
}

namespace {

// Writes value beside the marker, flushes it to disk, then renames it over
// the marker and flushes the folder: on a full disk, a failing flush or a
// power cut, the marker holds the old value or the new, never an empty or
// cut file (which would read as on). False when the new value may not have
// reached the disk; the old one is then still in place. Created with the
// default permissions, as the marker always was.
bool storeMarker(const QByteArray &path, const char *value)
{
    const QByteArray temporary = path + ".new";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const size_t size = std::strlen(value);
    bool stored = ::write(fd, value, size) == ssize_t(size) && ::fsync(fd) == 0;
    stored = ::close(fd) == 0 && stored;
    if (!stored || ::rename(temporary.constData(), path.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    const int slash = path.lastIndexOf('/');
    const int folder = ::open(slash > 0 ? path.left(slash).constData() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    stored = ::fsync(folder) == 0;
    ::close(folder);
    return stored;
}

} // namespace

bool EmailUi::takeoverActive() const
{
    return serviceOwned;
}

void EmailUi::setTakeoverEnabled(bool on)
{
    const QString path = takeoverMarkerPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!storeMarker(QFile::encodeName(path), on ? "1\n" : "0\n"))
        qWarning(handoff::logtext::cannotWriteMarker, path.toLocal8Bit().constData());

    if (on)
        claimService();
    else if (serviceOwned)
        releaseService();
    emit takeoverChanged();
}

bool EmailUi::claimService()
{
    using namespace handoff;
    if (!takeoverEnabled()) {
        qDebug(logtext::handOffOff, serviceName.toLocal8Bit().constData());
        return false;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qWarning("%s", logtext::noSessionBus);
        return false;
    }
    // Both objects go up before the name: the platform calls them as soon as
    // it sees the name.
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportAdaptors)) {
        qWarning(logtext::couldNotExport, objectPath.toLocal8Bit().constData());
        return false;
    }
    if (!bus.registerObject(shareObjectPath, shareObject, QDBusConnection::ExportAdaptors))
        qWarning(logtext::couldNotExport, shareObjectPath.toLocal8Bit().constData());

    if (bus.registerService(serviceName)) {
        qDebug(logtext::owning, serviceName.toLocal8Bit().constData());
        serviceOwned = true;
        return true;
    }
    // The reply to the request sets the connection's last error: none when
    // the name is held by another client. A policy that forbids the name
    // answers with an error instead: AccessDenied from the bus itself,
    // ServiceUnknown from the filtering proxy of the phone's sandbox
    // (without the takeover profile), which hides the bus from calls it
    // refuses.
    const QDBusError error = bus.lastError();
    const QByteArray name = serviceName.toLocal8Bit();
    if (!error.isValid())
        qWarning(logtext::alreadyOwned, name.constData());
    else if (error.type() == QDBusError::AccessDenied || error.type() == QDBusError::ServiceUnknown)
        qWarning(logtext::refusedByPolicy, name.constData());
    else
        qWarning(logtext::claimFailed, name.constData(), error.name().toLocal8Bit().constData(),
                 error.message().toLocal8Bit().constData());
    bus.unregisterObject(objectPath, QDBusConnection::UnregisterNode);
    bus.unregisterObject(shareObjectPath, QDBusConnection::UnregisterNode);
    serviceOwned = false;
    return false;
}

void EmailUi::releaseService()
{
    using namespace handoff;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(serviceName);
    bus.unregisterObject(objectPath, QDBusConnection::UnregisterNode);
    bus.unregisterObject(shareObjectPath, QDBusConnection::UnregisterNode);
    serviceOwned = false;
    qDebug(logtext::released, serviceName.toLocal8Bit().constData());
}
