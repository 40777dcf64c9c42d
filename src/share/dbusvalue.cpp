#include "dbusvalue.h"

// TODO(share): unwrap.
QVariant unwrapDBusValue(const QVariant &value) { return value; }
