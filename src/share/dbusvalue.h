#pragma once

#include <QVariant>

// Returns value with every map, array and variant that the bus library left
// wrapped (QDBusArgument, QDBusVariant) turned into plain QVariantMap,
// QVariantList and values, at any depth. Structures stay wrapped. The input
// is not changed.
QVariant unwrapDBusValue(const QVariant &value);
