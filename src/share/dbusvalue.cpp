#include "dbusvalue.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QStringList>

#include <utility>

namespace {

int dbusVariantType()
{
    static const int id = qMetaTypeId<QDBusVariant>();
    return id;
}

int dbusArgumentType()
{
    static const int id = qMetaTypeId<QDBusArgument>();
    return id;
}

// Keys and elements are read with asVariant(), which takes whatever basic or
// container type is there. Reading them as a string or a variant instead
// makes libdbus follow a pointer that an integer or string element does not
// hold: any peer on the bus could crash the shell with {"x": <[1, 2]>}.
// For the dictionaries and variant arrays that shares carry the outcome is
// the same, once the QDBusVariant that asVariant() yields is unwrapped.

// Keys are basic values; object paths and signatures keep their text.
QString keyText(const QVariant &key)
{
    if (key.userType() == qMetaTypeId<QDBusObjectPath>())
        return key.value<QDBusObjectPath>().path();
    if (key.userType() == qMetaTypeId<QDBusSignature>())
        return key.value<QDBusSignature>().signature();
    return key.toString();
}

QVariant readMap(const QDBusArgument &arg)
{
    QVariantMap map;
    arg.beginMap();
    while (!arg.atEnd()) {
        arg.beginMapEntry();
        const QString key = keyText(arg.asVariant());
        const QVariant entry = arg.asVariant();
        arg.endMapEntry();
        map.insert(key, unwrapDBusValue(entry));
    }
    arg.endMap();
    return map;
}

QVariant readStringArray(const QDBusArgument &arg)
{
    QStringList strings;
    arg >> strings;
    QVariantList list;
    list.reserve(strings.size());
    for (const QString &s : std::as_const(strings))
        list.append(s);
    return list;
}

QVariant readArray(const QDBusArgument &arg)
{
    QVariantList list;
    arg.beginArray();
    while (!arg.atEnd())
        list.append(unwrapDBusValue(arg.asVariant()));
    arg.endArray();
    return list;
}

} // namespace

QVariant unwrapDBusValue(const QVariant &value)
{
    const int type = value.userType();

    if (type == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = unwrapDBusValue(it.value());
        return map;
    }

    if (type == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = unwrapDBusValue(element);
        return list;
    }

    if (type == dbusVariantType())
        return unwrapDBusValue(value.value<QDBusVariant>().variant());

    if (type == dbusArgumentType()) {
        // A copy: reading detaches it, so the caller's cursor stays put.
        const QDBusArgument arg = value.value<QDBusArgument>();
        const QDBusArgument::ElementType kind = arg.currentType();
        if (kind == QDBusArgument::MapType)
            return readMap(arg);
        // The library reports a string array as a basic type, not as an
        // array: it is told by its signature.
        if (arg.currentSignature() == QLatin1String("as"))
            return readStringArray(arg);
        if (kind == QDBusArgument::ArrayType)
            return readArray(arg);
        return value;
    }

    return value;
}
