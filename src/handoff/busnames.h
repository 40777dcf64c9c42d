#pragma once

// Bus names, file names and log texts of the mail hand-off, kept together
// so that what other components rely on is found in one place.

#include <QString>

namespace handoff {

// What the platform's dispatchers call.
inline const QString serviceName = QStringLiteral("com.jolla.email.ui");
inline const QString objectPath = QStringLiteral("/com/jolla/email/ui");
inline const QString shareObjectPath = QStringLiteral("/share");

// In the application data folder. An outside dispatcher reads it too.
inline constexpr char takeoverMarkerName[] = "notification-takeover";

namespace logtext {
// %s: the service name
inline constexpr char handOffOff[] = "[dovrik][dbus] notification hand-off is off — not claiming %s";
inline constexpr char noSessionBus[] = "[dovrik][dbus] no session bus — notification hand-off disabled";
// %s: the object path
inline constexpr char couldNotExport[] = "[dovrik][dbus] could not export %s";
// %s: the service name
inline constexpr char owning[] = "[dovrik][dbus] owning %s";
inline constexpr char alreadyOwned[] = "[dovrik][dbus] %s already owned — notifications stay with the other client";
// The bus, or the sandbox's filtering proxy, refused the name by its policy:
// nobody owns it.
inline constexpr char refusedByPolicy[] =
        "[dovrik][dbus] %s refused by the bus policy, no other client owns it — installing the takeover "
        "package (harbour-dovrik-takeover) lets this client take it over";
// %s: the service name, the error's name, its message
inline constexpr char claimFailed[] = "[dovrik][dbus] could not claim %s — %s: %s";
inline constexpr char released[] = "[dovrik][dbus] released %s";
// %s: the marker path
inline constexpr char cannotWriteMarker[] =
        "[dovrik][dbus] cannot write %s — the switch will not survive a restart and the dispatcher keeps handing back";
} // namespace logtext

} // namespace handoff
