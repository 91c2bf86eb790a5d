#include "support/capped_wait.h"
#include "system/process_runner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using talvex::QtProcessRunner;
using talvex::test::waitWithin;

// The real runner against real programs of this machine.
class TestProcessRunner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runCollectsOutputAndExitCode_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("failureText");
        QTest::newRow("success") << "printf 'a b\\n'" << QByteArray("a b\n") << 0 << QString();
        QTest::newRow("exit 1 keeps output")
            << "printf x; exit 1" << QByteArray("x") << 1
            << "sh -c printf x; exit 1 terminated with unexpected exit code 1.";
        // More than a pipe buffer: the runner must keep reading while the program writes.
        QTest::newRow("large output")
            << "head -c 300000 /dev/zero" << QByteArray(300000, '\0') << 0 << QString();
    }
    void runCollectsOutputAndExitCode() {
        QFETCH(QString, script);
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, failureText);
        QtProcessRunner runner;
        const auto result =
            waitWithin(runner.runProcess(QStringLiteral("sh"), {QStringLiteral("-c"), script}));
        QVERIFY(result);
        QVERIFY(result->started);
        QCOMPARE(result->exitCode, exitCode);
        QCOMPARE(result->standardOutput, output);
        QCOMPARE(result->failureText, failureText);
        QCOMPARE(result->succeeded(), exitCode == 0);
    }

    // A program that is not found fails at once; one that is found but cannot be
    // executed fails only after the start, and the runner must survive both, also
    // several times in a row.
    void runOfProgramsThatCannotStart() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile notExecutable(folder.filePath("not-executable"));
        QVERIFY(notExecutable.open(QIODevice::WriteOnly));
        notExecutable.write("#!/bin/sh\nexit 0\n");
        notExecutable.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", folder.path());
        QtProcessRunner runner(environment);
        const QStringList programs{"talvex-no-such-program", notExecutable.fileName(), "gsettings",
                                   notExecutable.fileName()};
        for (const QString &program : programs) {
            const auto result = waitWithin(runner.runProcess(program, {"--help"}));
            QVERIFY2(result, qPrintable(program));
            if (!result->started) {
                QVERIFY(!result->succeeded());
                QVERIFY(result->failureText.startsWith(program + " --help could not be started"));
            }
        }
        QtProcessRunner plain;
        const auto missing = waitWithin(plain.runProcess(QStringLiteral("talvex-no-such-program"), {}));
        QVERIFY(missing);
        QVERIFY(!missing->started);
    }

    void childrenGetTheInjectedEnvironment() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TALVEX_PROBE_VALUE"), QStringLiteral("scratch"));
        QtProcessRunner runner(environment);
        const auto result = waitWithin(
            runner.runProcess(QStringLiteral("sh"),
                              {QStringLiteral("-c"), QStringLiteral("printf %s \"$TALVEX_PROBE_VALUE\"")}));
        QVERIFY(result);
        QCOMPARE(result->standardOutput, QByteArray("scratch"));
    }

    void startLeavesTheProgramRunning() {
        QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/talvex runner XXXXXX"));
        QVERIFY(folder.isValid());
        const QString marker = folder.filePath(QStringLiteral("started marker"));
        QtProcessRunner runner;
        const auto started = waitWithin(runner.startProcess(QStringLiteral("touch"), {marker}));
        QVERIFY(started);
        QVERIFY2(started->started, qPrintable(started->failureText));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);

        const auto missing = waitWithin(runner.startProcess(QStringLiteral("talvex-no-such-program"), {}));
        QVERIFY(missing);
        QVERIFY(!missing->started);
        QVERIFY(!missing->failureText.isEmpty());
    }

    void searchPathFollowsTheInjectedEnvironment() {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        QVERIFY(!QtProcessRunner(environment).isOnSearchPath(QStringLiteral("sh")));
        QVERIFY(QtProcessRunner().isOnSearchPath(QStringLiteral("sh")));
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "test_process_runner.moc"
