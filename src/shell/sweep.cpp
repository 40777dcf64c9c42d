#include "sweep.h"

namespace guard {

// TODO(process guard): sweep list and sweep.
void fillSweepList(const QString &, const QString &) {}
void plaintextSweep() {}

} // namespace guard
