#include "termination.h"

namespace guard {

// TODO(process guard): pipe, notifier, slot, handler.
void setUpTermination(QCoreApplication *) {}

void terminationHandler(int) {}

} // namespace guard
