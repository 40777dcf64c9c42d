#pragma once

namespace guard {

// Handler for SIGTERM, SIGINT and SIGHUP. The first request notes its time,
// puts one byte into the termination pipe and wakes the watchdog; any later
// one (or one after the event loop has ended) sets the termination time to
// 1, which the watchdog takes as a demand for an immediate forced exit.
void terminationHandler(int sig);

} // namespace guard
