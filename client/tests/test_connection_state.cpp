// The home screen's own state (beside the connection, which the controller owns): initial
// values, change notification (a setter notifies exactly once on a change and never when
// the value stays), the selected location id and the process-wide ports.

#include "connection/home_state.h"

#include <QDateTime>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

using namespace talvex;

namespace {

// Sets the profile id and nothing else. With nullopt the record still has a profile, just one
// without an id, which is the case selectedLocationId turns into -1.
ServerRecord serverWithProfileId(std::optional<qint64> id) {
    ServerRecord record;
    record.profile.id = id;
    return record;
}

} // namespace

class TestConnectionState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initialValues() {
        // The clock is read on both sides of the construction, so the initial focus time can be
        // checked as a range without knowing the exact millisecond. The resume time differs: it
        // starts at 0, not at the current time.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        HomeState state;
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(!state.selectedServers().has_value());
        QVERIFY(!state.currentUser().has_value());
        QCOMPARE(state.lastResumeCheckAt(), 0);
        QVERIFY(state.lastFocusCheckAt() >= before && state.lastFocusCheckAt() <= after);
        QCOMPARE(state.privacyDialogOpen(), false);
        QVERIFY(!state.watcherTimer().isActive());
    }

    // Every property through the meta-object, as the screen will bind it: writing a new
    // value emits its own notify signal once and no other; writing it again emits nothing.
    void notifiesOnlyOnChange_data() {
        // Each row's value has to differ from the initial state, for example 1234 against 0 or
        // true against false. A value equal to the initial one would make the first write silent
        // and fail the row.
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("selectedServers") << QByteArray("selectedServers")
                                         << QVariant::fromValue(std::optional<QList<ServerRecord>>(
                                                QList<ServerRecord>{serverWithProfileId(7)}));
        UserRecord user;
        user.premium = QStringLiteral("2027-01-01");
        QTest::newRow("currentUser") << QByteArray("currentUser")
                                     << QVariant::fromValue(std::optional<UserRecord>(user));
        QTest::newRow("lastResumeCheckAt") << QByteArray("lastResumeCheckAt") << QVariant(qint64(1234));
        QTest::newRow("lastFocusCheckAt") << QByteArray("lastFocusCheckAt") << QVariant(qint64(5678));
        QTest::newRow("privacyDialogOpen") << QByteArray("privacyDialogOpen") << QVariant(true);
    }
    void notifiesOnlyOnChange() {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, value);
        HomeState state;
        const QMetaObject *meta = state.metaObject();
        const int index = meta->indexOfProperty(property.constData());
        // indexOfProperty gives -1 for an unknown name, and the message then shows which property
        // is missing.
        QVERIFY2(index >= 0, property.constData());
        const QMetaProperty target = meta->property(index);
        QVERIFY(target.hasNotifySignal());

        // One spy per notify signal of the object, so a wrong signal is caught as well.
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        // Starting at propertyOffset leaves out the inherited objectName. The spy at position i
        // therefore belongs to property propertyOffset + i.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
            spies.push_back(std::make_unique<QSignalSpy>(&state, meta->property(i).notifySignal()));
        auto counts = [&] {
            QList<int> result;
            for (const auto &spy : spies)
                result.append(int(spy->count()));
            return result;
        };

        QVERIFY(target.write(&state, value));
        QList<int> expected(spies.size(), 0);
        // Translates the index in the meta-object to the index in spies: with an offset of 1,
        // property 3 is spy 2.
        expected[index - meta->propertyOffset()] = 1;
        QCOMPARE(counts(), expected);

        // The spies are not cleared between the writes and their counts add up, so comparing with
        // the same expected list proves that the second write emitted nothing.
        QVERIFY(target.write(&state, value));
        QCOMPARE(counts(), expected);
    }

    void selectedLocationId_data() {
        QTest::addColumn<std::optional<QList<ServerRecord>>>("servers");
        QTest::addColumn<qint64>("id");
        QTest::newRow("none") << std::optional<QList<ServerRecord>>() << qint64(-1);
        QTest::newRow("empty list") << std::optional<QList<ServerRecord>>(QList<ServerRecord>{})
                                    << qint64(-1);
        // The ids fall from 12 to 3, so neither the last record nor the smallest id would give the
        // expected 12.
        QTest::newRow("first record's profile decides")
            << std::optional<QList<ServerRecord>>(
                   QList<ServerRecord>{serverWithProfileId(12), serverWithProfileId(3)})
            << qint64(12);
        QTest::newRow("profile without id")
            << std::optional<QList<ServerRecord>>(QList<ServerRecord>{serverWithProfileId(std::nullopt)})
            << qint64(-1);
    }
    void selectedLocationId() {
        QFETCH(std::optional<QList<ServerRecord>>, servers);
        QFETCH(qint64, id);
        HomeState state;
        state.setSelectedServers(servers);
        QCOMPARE(state.selectedLocationId(), id);
    }

    // Nothing here puts the ports back to none. Qt Test runs the slots in declaration order within
    // one process, so a slot placed before this one must not call setActivePorts, or the first two
    // checks fail.
    void activePortsAreNoneUntilSetAndStay() {
        QVERIFY(!activeHttpPort().has_value());
        QVERIFY(!activeSocksPort().has_value());
        setActivePorts(11086, 11080);
        QCOMPARE(activeHttpPort(), std::optional<int>(11086));
        QCOMPARE(activeSocksPort(), std::optional<int>(11080));
    }
};

// Creates a QCoreApplication only, so the tests run without a display.
QTEST_GUILESS_MAIN(TestConnectionState)
#include "test_connection_state.moc"
