#include "heartbeat.h"

namespace guard {

// TODO(process guard): heartbeat timer and agent snapshot.
void startHeartbeat(QCoreApplication *) {}

} // namespace guard
