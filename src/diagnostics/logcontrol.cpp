#include "logcontrol.h"

#include "guardstate.h"
#include "messagehandler.h"
#include "synclog.h"

#include <QSettings>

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

    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("debugLogging"), on);
    // On disk now: the process may be killed long before the settings
    // object would have flushed on its own.
    settings.sync();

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
