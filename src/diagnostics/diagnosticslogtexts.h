#pragma once

// The diagnostics' own log lines, as they appear in debug.log. Raised as
// warnings without a source file, so the message handler treats them like
// any other message.

namespace logtext {

constexpr char kMailRestartRequested[] = "[sync] mail service restart requested";
// Followed by one space and the error text, quoted by Qt's debug stream.
constexpr char kMailRestartFailed[] = "[sync] restarting the mail service failed:";

} // namespace logtext
