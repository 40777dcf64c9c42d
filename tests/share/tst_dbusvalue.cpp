// unwrapDBusValue on values that really went over the bus: sent from one
// connection of this process to another through the private bus daemon.

#include "busecho.h"
#include "dbusvalue.h"
#include "shareintake.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QTest>
#include <QUrl>

namespace {

// A structure for the bus, a string and an integer with the signature (si). It stands for a type
// that unwrapDBusValue has no plain form for.
struct Pair
{
    QString text;
    int number = 0;
};

// The order of the two fields here makes the signature; swapping them would send (is) and break
// the check in the structure test.
QDBusArgument &operator<<(QDBusArgument &arg, const Pair &pair)
{
    arg.beginStructure();
    arg << pair.text << pair.number;
    arg.endStructure();
    return arg;
}

// Reads in the order the other operator writes. Registering the type with the bus library needs
// both operators, even though the tests only send a Pair.
const QDBusArgument &operator>>(const QDBusArgument &arg, Pair &pair)
{
    arg.beginStructure();
    arg >> pair.text >> pair.number;
    arg.endStructure();
    return arg;
}

// True for a value the library has handed over still in its bus form, which is the input these
// tests need; a value that arrived plain would test nothing.
bool isWrappedArgument(const QVariant &v)
{
    return v.userType() == qMetaTypeId<QDBusArgument>();
}

} // namespace

Q_DECLARE_METATYPE(Pair)

class TestDBusValue : public QObject
{
    Q_OBJECT

private slots:
    // The bus library can send only types it knows, so each container type the tests put into a
    // variant is registered before the first send.
    void initTestCase()
    {
        qDBusRegisterMetaType<Pair>();
        qDBusRegisterMetaType<QList<int>>();
        qDBusRegisterMetaType<QList<QStringList>>();
        qDBusRegisterMetaType<QMap<int, QString>>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        qDBusRegisterMetaType<QMap<QDBusObjectPath, QString>>();
        qDBusRegisterMetaType<QMap<QDBusSignature, QString>>();
        // Tries the bus once here. Otherwise its absence would show up later as invalid values
        // from send(), which look like faults in unwrapping.
        BusEcho echo;
        QVERIFY2(echo.connected(), "no private session bus");
    }

    // Values built in the process, with nothing wrapped in them, which must come back with the
    // same type and content. An invalid value is among them and must stay invalid.
    void plainValuesStayAsTheyAre_data()
    {
        QTest::addColumn<QVariant>("value");
        // The length is given because the first byte is zero; read as a C string the array would
        // be empty.
        const QVariantMap inner{{QStringLiteral("data"), QByteArray("\x00\x01", 2)},
                                {QStringLiteral("type"), QStringLiteral("text/plain")}};
        QTest::newRow("map holding a list of maps")
                << QVariant(QVariantMap{{QStringLiteral("resources"), QVariantList{inner, inner}},
                                        {QStringLiteral("linkTitle"), QStringLiteral("t")}});
        QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a"), QStringLiteral("b")});
        QTest::newRow("invalid") << QVariant();
        QTest::newRow("bytes") << QVariant(QByteArray("abc"));
        QTest::newRow("url") << QVariant(QUrl(QStringLiteral("file:///tmp/x")));
        QTest::newRow("number") << QVariant(7);
    }

    void plainValuesStayAsTheyAre()
    {
        QFETCH(QVariant, value);
        const QVariant result = unwrapDBusValue(value);
        // Compared on its own, since two variants of different types can still count as equal.
        QCOMPARE(result.userType(), value.userType());
        QCOMPARE(result.isValid(), value.isValid());
        QCOMPARE(result, value);
    }

    // Maps and lists nested in turn, to show that unwrapping goes down through every level and not
    // just the first.
    void nestedWrappedValuesBecomePlain()
    {
        const QVariantMap leaf{{QStringLiteral("k"), QStringLiteral("v")}};
        // Maps stand between plain strings and one level further down, so an element that is
        // skipped or read twice would shift the positions checked below.
        const QVariantList list{QStringLiteral("s1"), leaf, QStringLiteral("s2"),
                                QVariantMap{{QStringLiteral("deeper"), QVariantList{leaf}}}};
        const QVariantMap sent{{QStringLiteral("outer"), QVariantMap{{QStringLiteral("list"), list}}}};

        BusEcho echo;
        const QVariantMap arrived = echo.sendMap(sent).toMap();
        // The slot's parameter type unpacks the outermost map only; the map inside it arrives
        // wrapped.
        QVERIFY(isWrappedArgument(arrived.value(QStringLiteral("outer"))));
        // What the plain conversions see without unwrapping: nothing.
        QVERIFY(arrived.value(QStringLiteral("outer")).toMap().isEmpty());

        const QVariant plain = unwrapDBusValue(arrived);
        QCOMPARE(plain, QVariant(sent));
        const QVariantList back = plain.toMap()
                                          .value(QStringLiteral("outer"))
                                          .toMap()
                                          .value(QStringLiteral("list"))
                                          .toList();
        // The whole was compared above; these lines name the types at each depth. Element 1 is the
        // leaf map, and element 3 holds "deeper", whose list has the leaf again at position 0.
        QCOMPARE(back.size(), 4);
        QCOMPARE(back.at(1).userType(), int(QMetaType::QVariantMap));
        QCOMPARE(back.at(3).toMap().value(QStringLiteral("deeper")).toList().value(0).userType(),
                 int(QMetaType::QVariantMap));
    }

    // Reading detaches the cursor: the caller's wrapped value still reads
    // in full afterwards, for it and anyone sharing it.
    void inputIsNotChanged()
    {
        BusEcho echo;
        const QVariantMap sent{{QStringLiteral("x"), QVariantMap{{QStringLiteral("k"), 1}}}};
        const QVariantMap arrived = echo.sendMap(sent).toMap();
        // The copy shares its data with the original, so a read that moved the cursor in one would
        // show in the other.
        const QVariantMap sharedCopy = arrived;

        const QVariant first = unwrapDBusValue(arrived);
        QVERIFY(isWrappedArgument(arrived.value(QStringLiteral("x"))));
        QVERIFY(isWrappedArgument(sharedCopy.value(QStringLiteral("x"))));
        // A second pass over the same input must give the same result; had the first used up the
        // wrapped value, this one would come out different.
        QCOMPARE(unwrapDBusValue(arrived), first);
        QCOMPARE(first, QVariant(sent));
    }

    void wrappedStringArrayBecomesListOfStrings()
    {
        BusEcho echo;
        // The second, empty list stays unread: the test stops at the first inner array.
        const QList<QStringList> sent{{QStringLiteral("a"), QStringLiteral("b")}, {}};
        const QVariant arrived = echo.sendVariant(QVariant::fromValue(sent));
        QVERIFY(isWrappedArgument(arrived));

        // Step the library's own cursor onto the inner "as".
        QDBusArgument cursor = arrived.value<QDBusArgument>();
        cursor.beginArray();
        QCOMPARE(cursor.currentSignature(), QStringLiteral("as"));

        const QVariant plain = unwrapDBusValue(QVariant::fromValue(cursor));
        // The type is checked because a wrapped "as" at the top gives a list of variants, each a
        // QString. As an element of "aas" the same array becomes a QStringList, as the row "array
        // of string arrays" expects.
        QCOMPARE(plain.userType(), int(QMetaType::QVariantList));
        const QVariantList list = plain.toList();
        QCOMPARE(list, (QVariantList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(list.at(0).userType(), int(QMetaType::QString));
        QCOMPARE(list.at(1).userType(), int(QMetaType::QString));
    }

    void variantInVariantGivesInnermostValue()
    {
        BusEcho echo;
        // Two layers put on by hand, in addition to the variant that each map value travels in.
        const QVariant twice = QVariant::fromValue(
                QDBusVariant(QVariant::fromValue(QDBusVariant(QStringLiteral("innermost")))));
        const QVariantMap arrived = echo.sendMap({{QStringLiteral("deep"), twice}}).toMap();
        // At least one layer is still there on arrival, so the unwrapping below has something to
        // take off.
        QCOMPARE(arrived.value(QStringLiteral("deep")).userType(), qMetaTypeId<QDBusVariant>());

        const QVariantMap plain = unwrapDBusValue(arrived).toMap();
        QCOMPARE(plain.value(QStringLiteral("deep")).userType(), int(QMetaType::QString));
        QCOMPARE(plain.value(QStringLiteral("deep")).toString(), QStringLiteral("innermost"));
    }

    void structureStaysWrappedAndContributesNothing()
    {
        BusEcho echo;
        // The text looks like a path on purpose: a structure in a share must not be taken for a
        // file because of the string inside it.
        const QVariant pair = QVariant::fromValue(Pair{QStringLiteral("/etc/hostname"), 1});
        const QVariantMap arrived =
                echo.sendMap({{QStringLiteral("s"), pair},
                              {QStringLiteral("resources"), QVariantList{pair}}}).toMap();

        const QVariantMap plain = unwrapDBusValue(arrived).toMap();
        const QVariant s = plain.value(QStringLiteral("s"));
        // With no plain form to turn into, the structure is handed back wrapped and can still be
        // read from its start, as type and signature show.
        QVERIFY(isWrappedArgument(s));
        QCOMPARE(s.value<QDBusArgument>().currentType(), QDBusArgument::StructureType);
        QCOMPARE(s.value<QDBusArgument>().currentSignature(), QStringLiteral("(si)"));
        const QVariantList resources = plain.value(QStringLiteral("resources")).toList();
        // The list keeps its length: the structure is neither dropped nor spread into its two
        // fields.
        QCOMPARE(resources.size(), 1);
        QVERIFY(isWrappedArgument(resources.at(0)));

        // Takes the map as it arrived, not the unwrapped one, so the share code is tested on what
        // a real peer would deliver. Neither files nor body may come out of it.
        const ShareRequest request = takeShare(arrived);
        QVERIFY(request.files.isEmpty());
        QVERIFY(request.body.isEmpty());
    }

    // Arrays of other elements and maps with other keys or values, as any
    // peer may send them: read by what they hold, never as variants.
    void otherArraysAndMapsAreReadByTheirElements_data()
    {
        // The signature column guards the test itself: it proves that the intended type went over
        // the bus before the result is compared.
        QTest::addColumn<QVariant>("sent");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("array of integers") << QVariant::fromValue(QList<int>{1, 2, 3}) << "ai"
                                           << QVariant(QVariantList{1, 2, 3});
        // Result maps have string keys, so the integer key 1 becomes "1".
        QTest::newRow("map with integer keys")
                << QVariant::fromValue(QMap<int, QString>{{1, QStringLiteral("a")}}) << "a{is}"
                << QVariant(QVariantMap{{QStringLiteral("1"), QStringLiteral("a")}});
        // Object paths and signatures, here and in the next row, are string-like types of their
        // own on the bus; as keys they turn into their plain text.
        QTest::newRow("map with object path keys")
                << QVariant::fromValue(QMap<QDBusObjectPath, QString>{{QDBusObjectPath(QStringLiteral("/x")), QStringLiteral("v")},
                                                                      {QDBusObjectPath(QStringLiteral("/y")), QStringLiteral("w")}})
                << "a{os}"
                << QVariant(QVariantMap{{QStringLiteral("/x"), QStringLiteral("v")}, {QStringLiteral("/y"), QStringLiteral("w")}});
        QTest::newRow("map with signature keys")
                << QVariant::fromValue(QMap<QDBusSignature, QString>{{QDBusSignature(QStringLiteral("s")), QStringLiteral("v")}})
                << "a{gs}" << QVariant(QVariantMap{{QStringLiteral("s"), QStringLiteral("v")}});
        QTest::newRow("map of strings")
                << QVariant::fromValue(QMap<QString, QString>{{QStringLiteral("a"), QStringLiteral("b")}})
                << "a{ss}" << QVariant(QVariantMap{{QStringLiteral("a"), QStringLiteral("b")}});
        // Inner string arrays stay QStringList values inside the outer list, and each keeps its
        // own length, here one and two.
        QTest::newRow("array of string arrays")
                << QVariant::fromValue(QList<QStringList>{{QStringLiteral("a")}, {QStringLiteral("b"), QStringLiteral("c")}})
                << "aas"
                << QVariant(QVariantList{QStringList{QStringLiteral("a")},
                                         QStringList{QStringLiteral("b"), QStringLiteral("c")}});
    }

    void otherArraysAndMapsAreReadByTheirElements()
    {
        QFETCH(QVariant, sent);
        QFETCH(QString, signature);
        QFETCH(QVariant, expected);

        BusEcho echo;
        const QVariant arrived = echo.sendVariant(sent);
        // If the library had converted the value by itself, the comparison at the end would pass
        // without testing anything.
        QVERIFY(isWrappedArgument(arrived));
        QCOMPARE(arrived.value<QDBusArgument>().currentSignature(), signature);
        QCOMPARE(unwrapDBusValue(arrived), expected);
    }
};

// No display is needed, but the core application is: BusEcho waits in an event loop for its
// replies.
QTEST_GUILESS_MAIN(TestDBusValue)
#include "tst_dbusvalue.moc"
