#pragma once

class QCoreApplication;

namespace guard {

// Creates the 2000 ms heartbeat timer on app, sets the heartbeat time and
// starts the timer.
void startHeartbeat(QCoreApplication *app);

} // namespace guard
