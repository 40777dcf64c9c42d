#pragma once

// Log texts of the share intake, as they appear in debug.log.
namespace sharelog {

// printf format; the argument is the number of file entries handed on.
inline constexpr char kFileCount[] = "[dovrik][dbus] share: %d file(s)";
inline constexpr char kRefusedOwnData[] = "[dovrik][dbus] share: refused a file from the app's own data";

} // namespace sharelog
