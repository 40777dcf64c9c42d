#pragma once

#include <QVariant>

// Turns values nested in bus wrappers into plain maps, lists and strings.
QVariant unwrapDBusValue(const QVariant &value);
