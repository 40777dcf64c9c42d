// The plaintext sweep over one prepared tree, and the filling of its list.

#include "guardstate.h"
#include "sweep.h"
#include "sweeplist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates the missing parent folders first, since QFile::open does not, so the order of calls
// builds the tree. A failed QVERIFY marks the running test as failed but returns only from this
// helper.
void makeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("plaintext\n");
}

void makeFolder(const QString &path)
{
    QVERIFY(QDir().mkpath(path));
}

// A folder path of exactly length bytes below base, in names of at most
// 200 bytes.
QString pathOfLength(const QString &base, int length)
{
    QString path = base;
    // Counts QString characters, which equal bytes only while base is plain ASCII; the caller
    // therefore checks the size in bytes itself.
    int need = length - path.size();
    // From a base of 20 characters to 501, need is 481 and the names get 200, 200 and 78
    // characters, each with its slash. A base already long enough comes back unchanged.
    while (need > 1) {
        int take = qMin(need - 1, 200);
        // With need 202, a name of 200 would leave 1, the loop would end and the path would be one
        // short. Taking 199 leaves 2, which becomes "/d".
        if (need - 1 - take == 1) // never leave room for a bare "/"
            --take;
        path += QLatin1Char('/') + QString(take, QLatin1Char('d'));
        need -= take + 1;
    }
    return path;
}

} // namespace

// The big tree is built and swept once in initTestCase, and the afterSweep rows only look at the
// result. The sweep list is shared by the whole process, so each later test fills it anew before
// it sweeps or reads a slot.
class TestSweep : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tree;
    QString data() const { return m_tree.path() + QStringLiteral("/data"); }
    QString downloads() const { return m_tree.path() + QStringLiteral("/Downloads"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tree.isValid());
        const QString d = data();
        makeFile(d + "/decrypted/mail.eml");
        makeFile(d + "/decrypted/.x");
        makeFile(d + "/decrypted/sub/inner.eml");
        makeFile(d + "/smime-decrypted/part.bin");
        makeFile(d + "/smime-decrypted/.hidden");
        makeFile(downloads() + "/other.pdf");
        makeFile(d + "/keep.txt");
        makeFile(d + "/smime/gen-7/key.pem");
        makeFile(d + "/smime/gen-7/.x");
        makeFile(d + "/smime/generic/file");
        makeFile(d + "/smime/GEN-7/file");
        // A file whose name has a work folder's prefix, to show that the name alone does not get
        // it removed.
        makeFile(d + "/smime/verify-1");
        makeFile(d + "/smime/send-2/mail.eml");
        makeFile(d + "/smime/send-2/nested/deep.eml");
        makeFile(d + "/smime/sign-1/.x");
        makeFolder(d + "/smime/import-3");
        makeFolder(d + "/smime/gen-");
        makeFile(d + "/smime/note.txt");
        // Links planted where the sweep looks must not lead it elsewhere.
        makeFile(m_tree.path() + "/elsewhere/precious.doc");
        makeFile(m_tree.path() + "/elsewhere2/precious.doc");
        // QFile::link takes the target first, then the link's name. The link's parent folder
        // exists already because other.pdf was made in it.
        QVERIFY(QFile::link(m_tree.path() + "/elsewhere", downloads() + "/dovrik"));
        QVERIFY(QFile::link(m_tree.path() + "/elsewhere2", d + "/smime/gen-5"));
        makeFile(m_tree.path() + "/target.doc");
        QVERIFY(QFile::link(m_tree.path() + "/target.doc", d + "/decrypted/link.eml"));

        // The list must be filled before the sweep, which takes its folders from there and not
        // from arguments.
        guard::fillSweepList(d, downloads());
        guard::plaintextSweep();
        // A second run (the forced exit's) finds nothing more to do and
        // harms nothing.
        guard::plaintextSweep();
    }

    void afterSweep_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("kept");
        QTest::newRow("plain file in decrypted") << "data/decrypted/mail.eml" << false;
        // Dot-files stay in the plain folders but go from the work folders, as the gen-7 and
        // sign-1 rows show.
        QTest::newRow("dot-file in decrypted") << "data/decrypted/.x" << true;
        QTest::newRow("sub-folder in decrypted") << "data/decrypted/sub" << true;
        QTest::newRow("file in that sub-folder") << "data/decrypted/sub/inner.eml" << true;
        QTest::newRow("the plain folder itself") << "data/decrypted" << true;
        QTest::newRow("plain file in smime-decrypted") << "data/smime-decrypted/part.bin" << false;
        QTest::newRow("dot-file in smime-decrypted") << "data/smime-decrypted/.hidden" << true;
        QTest::newRow("beside downloads/dovrik") << "Downloads/other.pdf" << true;
        QTest::newRow("downloads/dovrik a link: its target untouched") << "elsewhere/precious.doc" << true;
        QTest::newRow("work folder a link: its target untouched") << "elsewhere2/precious.doc" << true;
        QTest::newRow("work folder link itself kept") << "data/smime/gen-5" << true;
        // QFileInfo::exists follows links, so a dangling link would also count as gone. The next
        // row, which finds the target still there, proves that the link itself was removed.
        QTest::newRow("link in decrypted removed") << "data/decrypted/link.eml" << false;
        QTest::newRow("the link's target untouched") << "target.doc" << true;
        QTest::newRow("beside the swept folders") << "data/keep.txt" << true;
        // Its absence also proves that both key.pem and the dot-file .x are gone.
        QTest::newRow("gen-7 emptied and removed") << "data/smime/gen-7" << false;
        QTest::newRow("generic: no prefix") << "data/smime/generic/file" << true;
        QTest::newRow("GEN-7: prefixes are case-sensitive") << "data/smime/GEN-7/file" << true;
        QTest::newRow("verify-1 is a plain file") << "data/smime/verify-1" << true;
        QTest::newRow("send-2 loses its files") << "data/smime/send-2/mail.eml" << false;
        QTest::newRow("send-2 kept for its nested folder") << "data/smime/send-2/nested" << true;
        QTest::newRow("nested folder not entered") << "data/smime/send-2/nested/deep.eml" << true;
        QTest::newRow("dot-file in sign-1 removed, then sign-1") << "data/smime/sign-1" << false;
        QTest::newRow("empty import-3 removed") << "data/smime/import-3" << false;
        QTest::newRow("bare prefix gen- removed") << "data/smime/gen-" << false;
        QTest::newRow("plain file in the work folder") << "data/smime/note.txt" << true;
        QTest::newRow("the work folder itself") << "data/smime" << true;
    }

    void afterSweep()
    {
        QFETCH(QString, path);
        QFETCH(bool, kept);
        QCOMPARE(QFileInfo::exists(m_tree.path() + QLatin1Char('/') + path), kept);
    }

    // Needs a tree of its own, because in the shared one Downloads/dovrik is a link. The data
    // folder is not created here, so this also shows that missing folders do not keep the sweep
    // from the download folder.
    void downloadFolder()
    {
        QTemporaryDir root;
        makeFile(root.path() + "/Downloads/dovrik/attachment.pdf");
        makeFile(root.path() + "/Downloads/dovrik/.partial");
        guard::fillSweepList(root.path() + "/data", root.path() + "/Downloads");
        guard::plaintextSweep();
        QVERIFY(!QFileInfo::exists(root.path() + "/Downloads/dovrik/attachment.pdf"));
        QVERIFY(QFileInfo::exists(root.path() + "/Downloads/dovrik/.partial"));
    }

    // Fixes the order of the slots, which the other tests rely on by index. The paths need not
    // exist, as nothing is swept here.
    void listSlots()
    {
        guard::fillSweepList(QStringLiteral("/home/u/.local/share/dovrik/harbour-dovrik"),
                             QStringLiteral("/home/u/Downloads"));
        QCOMPARE(QByteArray(guard::sweepList[0]), QByteArray("/home/u/.local/share/dovrik/harbour-dovrik/decrypted"));
        QCOMPARE(QByteArray(guard::sweepList[1]),
                 QByteArray("/home/u/.local/share/dovrik/harbour-dovrik/smime-decrypted"));
        QCOMPARE(QByteArray(guard::sweepList[2]), QByteArray("/home/u/Downloads/dovrik"));
        QCOMPARE(QByteArray(guard::sweepList[3]), QByteArray("/home/u/.local/share/dovrik/harbour-dovrik/smime"));
    }

    void slotBound_data()
    {
        QTest::addColumn<int>("pathBytes");
        QTest::addColumn<bool>("filled");
        QTest::newRow("511 bytes fit") << 511 << true;
        QTest::newRow("512 bytes do not") << 512 << false;
        QTest::newRow("far too long") << 3000 << false;
    }

    void slotBound()
    {
        QFETCH(int, pathBytes);
        QFETCH(bool, filled);
        const int suffix = int(qstrlen("/decrypted"));
        // The 1 is for the leading slash. For 511 bytes that gives a slash and 500 letters, and
        // the 10 bytes of "/decrypted" complete it.
        const QString appData = QLatin1Char('/') + QString(pathBytes - suffix - 1, QLatin1Char('a'));
        // Puts a short path in each slot first, so that an empty slot after the second call proves
        // it was cleared and holds no path from an earlier call.
        guard::fillSweepList(QStringLiteral("/short"), QStringLiteral("/short"));
        guard::fillSweepList(appData, QStringLiteral("/short"));
        QCOMPARE(guard::sweepList[0][0] != '\0', filled);
        if (filled)
            QCOMPARE(QByteArray(guard::sweepList[0]), appData.toLocal8Bit() + "/decrypted");
        // A data path that is too long leaves the download slot usable.
        QCOMPARE(QByteArray(guard::sweepList[2]), QByteArray("/short/dovrik"));
    }

    // smime-decrypted does not fit where decrypted and smime still do: that
    // one folder is never swept, the others are.
    void tooLongForItsSlotIsNeverSwept()
    {
        QTemporaryDir root;
        // With 501 bytes, "/decrypted" ends at 511 and "/smime" at 507, which fit, while
        // "/smime-decrypted" comes to 517 and does not.
        const QString appData = pathOfLength(root.path(), 501);
        QCOMPARE(appData.toLocal8Bit().size(), 501);
        makeFile(appData + "/decrypted/a.eml");
        makeFile(appData + "/smime-decrypted/b.eml");
        makeFile(appData + "/smime/gen-1/c.pem");
        guard::fillSweepList(appData, root.path());
        QCOMPARE(guard::sweepList[1][0], '\0');
        guard::plaintextSweep();
        // The bound applies to the folder's path in its slot, not to the files in it: a.eml has a
        // full path of 517 bytes and is still removed.
        QVERIFY(!QFileInfo::exists(appData + "/decrypted/a.eml"));
        QVERIFY(QFileInfo::exists(appData + "/smime-decrypted/b.eml"));
        QVERIFY(!QFileInfo::exists(appData + "/smime/gen-1"));
    }
};

QTEST_GUILESS_MAIN(TestSweep)
#include "tst_sweep.moc"
