// check-executable on the shell and on small executables that each carry one
// of the faults that break a dlopened PIE.

#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

// Runs the checker as a child process once per data row and judges it by its exit code and its
// merged output. A row pairs an executable with the code it must earn, 0 for a loadable one and 1
// for a faulty one, and with a pattern for the message, so a fixture refused for the wrong reason
// still fails.
class TestExecutableCheck : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<int>("status");
        // A pattern for the checker's output.
        QTest::addColumn<QString>("says");

        QTest::newRow("the shell") << QStringLiteral(DOVRIK_SHELL_EXE) << 0 << QStringLiteral("can be dlopened");
        QTest::newRow("thread_local") << QStringLiteral(DOVRIK_FIXTURE_TLS) << 1 << QStringLiteral("has a TLS segment");
        // The pattern stays on one line because [^\n]* cannot cross a line break, and the \b on
        // both sides keeps a longer name such as helper2 from counting as helper.
        QTest::newRow("everything exported") << QStringLiteral(DOVRIK_FIXTURE_EXPORTS) << 1
                                             << QStringLiteral("exports more than main: [^\\n]*\\bhelper\\b");
        QTest::newRow("executable stack") << QStringLiteral(DOVRIK_FIXTURE_EXECSTACK) << 1
                                          << QStringLiteral("asks for an executable stack");
        QTest::newRow("not a PIE") << QStringLiteral(DOVRIK_FIXTURE_NOPIE) << 1
                                   << QStringLiteral("not a position-independent executable");
#ifdef DOVRIK_FIXTURE_COPYRELOC
        // The line break that ends the pattern makes fixture_shared_value the last name on its
        // line; a further name after it would fail the row.
        QTest::newRow("COPY relocation") << QStringLiteral(DOVRIK_FIXTURE_COPYRELOC) << 1
                                         << QStringLiteral("has COPY relocations, a second copy of library variables: "
                                                           "fixture_shared_value\n");
#endif
    }

    void verdict()
    {
        QFETCH(QString, executable);
        QFETCH(int, status);
        QFETCH(QString, says);
        QProcess check;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("READELF"), QStringLiteral(DOVRIK_READELF));
        check.setProcessEnvironment(env);
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral(DOVRIK_CHECK_EXECUTABLE), {executable});
        QVERIFY(check.waitForFinished(30000));
        const QByteArray out = check.readAll();
        // Checked before the exit code, which means nothing if the process crashed.
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        QVERIFY2(check.exitCode() == status, out.constData());
        QVERIFY2(QString::fromUtf8(out).contains(QRegularExpression(says)), out.constData());
    }

    // The checker is given its own path and must answer 2, kept apart from the 1 that verdict()
    // expects for a faulty executable.
    void unreadableFile()
    {
        QProcess check;
        check.start(QStringLiteral(DOVRIK_CHECK_EXECUTABLE), {QStringLiteral(DOVRIK_CHECK_EXECUTABLE)});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitCode(), 2);
    }
};

QTEST_GUILESS_MAIN(TestExecutableCheck)
#include "tst_executablecheck.moc"
