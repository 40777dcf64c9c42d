#pragma once

// The user's service manager on the session bus, and the one call the shell
// makes to it.

namespace systemdbus {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kRestartUnit[] = "RestartUnit";

constexpr char kMailServerUnit[] = "messageserver5.service";
constexpr char kJobModeReplace[] = "replace";
constexpr int kRestartTimeoutMs = 10000;

} // namespace systemdbus
