// The takeover switch and the claim and release of the service name.

#include "busnames.h"
#include "emailui.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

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

bool EmailUi::takeoverActive() const
{
    return serviceOwned;
}

void EmailUi::setTakeoverEnabled(bool on)
{
    const QString path = takeoverMarkerPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Written beside the marker, flushed to disk, then renamed over it: on
    // a full disk, or at a power cut, the marker holds the old value or the
    // new, never an empty or cut file (which would read as on). A value
    // that did not reach the disk gets the same warning as a marker that
    // cannot be opened.
    QSaveFile marker(path);
    const QByteArray value = on ? QByteArray("1\n") : QByteArray("0\n");
    const bool stored = marker.open(QIODevice::WriteOnly | QIODevice::Text) && marker.write(value) == value.size()
            && marker.commit();
    if (!stored) {
        marker.cancelWriting();
        qWarning(handoff::logtext::cannotWriteMarker, path.toLocal8Bit().constData());
    }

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
