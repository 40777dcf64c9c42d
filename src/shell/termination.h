#pragma once

class QCoreApplication;

namespace guard {

// Creates the termination pipe, its notifier and slot on app, and installs
// the termination handler for SIGTERM, SIGINT and SIGHUP. Does nothing more
// when the pipe cannot be created: the signals keep their default actions.
void setUpTermination(QCoreApplication *app);

} // namespace guard
