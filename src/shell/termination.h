#pragma once

class QCoreApplication;

namespace guard {

// Creates the termination pipe, its notifier and slot on app, and installs
// the termination handler for SIGTERM, SIGINT and SIGHUP. Does nothing more
// when the pipe cannot be created: the signals keep their default actions.
void setUpTermination(QCoreApplication *app);

// Holds SIGTERM, SIGINT and SIGHUP pending on the calling thread, and lets
// them through again. A request that arrives before setUpTermination has
// run is then handled in order instead of ending the process mid-start,
// also when it reaches a thread that ran before the hold began (under the
// phone's booster the process, and threads of it, exist before main).
void holdTerminationSignals();
void releaseTerminationSignals();

} // namespace guard
