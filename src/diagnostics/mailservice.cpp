#include "mailservice.h"

#include "diagnosticslogtexts.h"
#include "systemdbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDebug>

MailService::MailService(QObject *parent) : QObject(parent) {}

MailService::~MailService() = default;

QString MailService::lastError() const
{
    return errorText;
}

void MailService::restart()
{
    errorText.clear();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        errorText = tr("no connection to the session bus");
        emit finished(false);
        return;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(
                QLatin1String(systemdbus::kService), QLatin1String(systemdbus::kPath),
                QLatin1String(systemdbus::kManagerInterface), QLatin1String(systemdbus::kRestartUnit));
    call << QString::fromLatin1(systemdbus::kMailServerUnit) << QString::fromLatin1(systemdbus::kJobModeReplace);

    // The watcher is our child: if we go first, it goes with us and its
    // reply is never delivered to a dead object.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, systemdbus::kRestartTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &MailService::restartFinished);
}

void MailService::restartFinished(QDBusPendingCallWatcher *watcher)
{
    watcher->deleteLater();

    // A timeout ends here too, with the bus library's own message.
    if (watcher->isError()) {
        errorText = watcher->error().message();
        if (errorText.isEmpty())
            errorText = tr("refused, without a reason given");
        qWarning() << logtext::kMailRestartFailed << errorText;
        emit finished(false);
        return;
    }

    qWarning("%s", logtext::kMailRestartRequested);
    emit finished(true);
}
