// mailto: links, as lists of elements, into one compose request.

#include "emailui.h"

#include <QSignalSpy>
#include <QTest>

// Passes lists of mailto: links and bare addresses to EmailUi::mailto and checks the five strings
// of the resulting composeRequested signal. Recipients from the whole list are gathered into one
// field, while for the subject the first non-empty value wins. The parse test builds a fresh
// EmailUi for each data row and calls setReady before the request, since a request made earlier is
// held back; heldUntilReady covers that case. The method is called directly, without claiming a
// name on the bus.
class TestMailto : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("dovrik"));
        QCoreApplication::setApplicationName(QStringLiteral("harbour-dovrik"));
    }

    void parse_data()
    {
        QTest::addColumn<QStringList>("content");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("bcc");
        QTest::addColumn<QString>("body");

        QTest::newRow("address, encoded space in subject, body")
                << QStringList{"mailto:anna@example.org?subject=Hello%20there&body=See%20you"}
                << "Hello there" << "anna@example.org" << "" << "" << "See you";
        QTest::newRow("two recipients in the path")
                << QStringList{"mailto:a@x.org,b@y.org"} << "" << "a@x.org, b@y.org" << "" << "" << "";
        // The comma alone separates. The space stays with the second address and follows the one
        // from the joining ", ", which makes two.
        QTest::newRow("space after the comma is kept")
                << QStringList{"mailto:a@x.org, b@y.org"} << "" << "a@x.org,  b@y.org" << "" << "" << "";
        // The empty piece between the commas is dropped and does not become a blank recipient.
        QTest::newRow("double comma gives two recipients")
                << QStringList{"mailto:a@x.org,,b@y.org"} << "" << "a@x.org, b@y.org" << "" << "" << "";
        // The path is split after decoding, so %2C cannot be used to keep a comma inside one
        // address.
        QTest::newRow("encoded comma separates too")
                << QStringList{"mailto:a@x.org%2Cb@y.org"} << "" << "a@x.org, b@y.org" << "" << "" << "";
        // Recipients add up across elements but the subject does not. The body comes from the
        // second link because the first has none.
        QTest::newRow("first subject wins across elements")
                << QStringList{"mailto:a@x.org?subject=First", "mailto:b@y.org?subject=Second&body=Later"}
                << "First" << "a@x.org, b@y.org" << "" << "" << "Later";
        // An empty value counts as not given, so it does not block a later one.
        QTest::newRow("empty subject leaves it open for a later element")
                << QStringList{"mailto:a@x.org?subject=", "mailto:?subject=Second"}
                << "Second" << "a@x.org" << "" << "" << "";
        QTest::newRow("first of repeated keys in one element")
                << QStringList{"mailto:a@x.org?subject=One&subject=Two"} << "One" << "a@x.org" << "" << "" << "";
        // Keys are matched by exact case, unlike the mailto: prefix, which is accepted in mixed
        // case further down.
        QTest::newRow("capitalised key ignored")
                << QStringList{"mailto:a@x.org?Subject=Hi&BODY=x"} << "" << "a@x.org" << "" << "" << "";
        QTest::newRow("to key ignored")
                << QStringList{"mailto:a@x.org?to=b@y.org"} << "" << "a@x.org" << "" << "" << "";
        QTest::newRow("to key ignored with an empty path")
                << QStringList{"mailto:?to=b@y.org&subject=Hi"} << "Hi" << "" << "" << "" << "";
        // These values are passed on as written: no space is put after the comma, as happens with
        // recipients from the path.
        QTest::newRow("cc and bcc as single strings")
                << QStringList{"mailto:a@x.org?cc=c1@x.org,c2@x.org&bcc=d@x.org"}
                << "" << "a@x.org" << "c1@x.org,c2@x.org" << "d@x.org" << "";
        // Without the prefix the text is an address and not a link, so %40 is left alone and just
        // the outer white space goes.
        QTest::newRow("bare address kept trimmed and undecoded")
                << QStringList{"  user%40host@example.org \t"} << "" << "user%40host@example.org" << "" << ""
                << "";
        // The order of the list is kept, whichever form an element has.
        QTest::newRow("bare and linked recipients in list order")
                << QStringList{"first@x.org", "mailto:second@y.org", "third@z.org"}
                << "" << "first@x.org, second@y.org, third@z.org" << "" << "" << "";
        QTest::newRow("prefix in mixed case")
                << QStringList{"MailTO:a@x.org?subject=Hi"} << "Hi" << "a@x.org" << "" << "" << "";
        QTest::newRow("link with surrounding white space")
                << QStringList{"\n mailto:a@x.org?subject=Hi \n"} << "Hi" << "a@x.org" << "" << "" << "";
        // With nothing to use, here and in the next two rows, one compose request is still
        // expected, with five empty fields.
        QTest::newRow("empty list") << QStringList{} << "" << "" << "" << "" << "";
        QTest::newRow("blank elements") << QStringList{"", "  ", "\t\n"} << "" << "" << "" << "" << "";
        QTest::newRow("bare prefix") << QStringList{"mailto:"} << "" << "" << "" << "" << "";
        // Percent-decoding leaves "+" alone, unlike the decoding of web forms: 1+1%3D2 becomes
        // 1+1=2, not "1 1=2".
        QTest::newRow("plus stays a plus")
                << QStringList{"mailto:a+tag@x.org?subject=1+1%3D2&body=a+b"}
                << "1+1=2" << "a+tag@x.org" << "" << "" << "a+b";
        // Each escape is one byte, and the bytes have to be put together before they are read as
        // UTF-8: %C3%BC is the single letter ü, and the last four escapes are one character.
        QTest::newRow("UTF-8 percent-encoding")
                << QStringList{"mailto:j%C3%BCrgen@b%C3%BCro.example?subject=Gr%C3%BC%C3%9Fe%20%E2%80%94%20%F0%9F%93%A7"}
                << QString::fromUtf8("Grüße — \xF0\x9F\x93\xA7") << QString::fromUtf8("jürgen@büro.example")
                << "" << "" << "";
        QTest::newRow("encoded quotes and backslash in the local part")
                << QStringList{"mailto:%22not%5C%22really%22@example.org"}
                << "" << "\"not\\\"really\"@example.org" << "" << "" << "";
        // Both line ends survive as CR LF, including the one at the end of the text.
        QTest::newRow("body with encoded CR LF")
                << QStringList{"mailto:a@x.org?subject=Report&body=line%201%0D%0Aline%202%0D%0A"}
                << "Report" << "a@x.org" << "" << "" << "line 1\r\nline 2\r\n";
        // The query must be split before its values are decoded. Decoded first, Q%26A%3F would
        // break at the ampersand and leave the subject as "Q".
        QTest::newRow("encoded ampersand and question mark stay in the value")
                << QStringList{"mailto:a@x.org?subject=Q%26A%3F&body=x%3Dy"}
                << "Q&A?" << "a@x.org" << "" << "" << "x=y";
    }

    void parse()
    {
        QFETCH(QStringList, content);
        QFETCH(QString, subject);
        QFETCH(QString, to);
        QFETCH(QString, cc);
        QFETCH(QString, bcc);
        QFETCH(QString, body);

        EmailUi ui(nullptr, nullptr);
        ui.setReady();
        QSignalSpy spy(&ui, &EmailUi::composeRequested);
        ui.mailto(content);
        // One request for the whole list, however many elements it has.
        QCOMPARE(spy.count(), 1);
        // The signal carries subject, to, cc, bcc and body, in this order.
        const QList<QVariant> args = spy.at(0);
        QCOMPARE(args.at(0).toString(), subject);
        QCOMPARE(args.at(1).toString(), to);
        QCOMPARE(args.at(2).toString(), cc);
        QCOMPARE(args.at(3).toString(), bcc);
        QCOMPARE(args.at(4).toString(), body);
    }

    // A link that arrives before the user interface is ready waits like any
    // other request.
    void heldUntilReady()
    {
        EmailUi ui(nullptr, nullptr);
        QSignalSpy spy(&ui, &EmailUi::composeRequested);
        ui.mailto({QStringLiteral("mailto:a@x.org")});
        QCOMPARE(spy.count(), 0);
        // Delivers the held request within the call itself: no event loop runs before the count is
        // checked.
        ui.setReady();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("a@x.org"));
    }
};

QTEST_GUILESS_MAIN(TestMailto)
#include "tst_mailto.moc"
