// What a request sequence reads from a real LocalStore (an INI file in a temporary folder).

#include "backend/backend_client.h"
#include "storage/local_store.h"

#include <QTemporaryDir>
#include <QTest>

using namespace talvex;

// Checks which values readStoreState takes out of a LocalStore: base URLs, installation id and
// user token. Each test has its own temporary folder, so nothing carries over between them. The
// store must be loaded before it yields anything; after that, a saved or removed value shows in
// the next call of readStoreState.
class BackendStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void freshInstallation();
    void storedValues();
    void notLoadedReadsNothing();
};

void BackendStoreTest::freshInstallation() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Kept in a variable because load() succeeds without an existing file and seeds the
    // installation id from this uuid, which is compared below.
    const KeyMaterial material = KeyMaterial::generate();
    LocalStore store(dir.filePath(QStringLiteral("preferences.conf")), material);
    QVERIFY(store.load());
    const BackendStoreState state = readStoreState(store);
    QCOMPARE(state.baseUrls, std::nullopt);
    QCOMPARE(state.userToken, std::nullopt);
    // The seeded installation id, deciphered.
    QCOMPARE(state.installationId, std::optional<QString>(material.uuid));
}

void BackendStoreTest::storedValues() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LocalStore store(dir.filePath(QStringLiteral("preferences.conf")), KeyMaterial::generate());
    QVERIFY(store.load());
    const QStringList urls{QStringLiteral("https://one.example"), QStringLiteral("http://two.example")};
    QVERIFY(store.saveBaseUrls(urls));
    UserRecord user;
    user.email = QStringLiteral("u@example.org");
    user.token = QStringLiteral("tok-1");
    // No separate token is saved: readStoreState has to find it inside the user's JSON.
    QVERIFY(store.saveUserJson(user.toJsonText()));
    BackendStoreState state = readStoreState(store);
    QCOMPARE(state.baseUrls, std::optional<QStringList>(urls));
    QCOMPARE(state.userToken, std::optional<QString>(QStringLiteral("tok-1")));

    // Signed out again: no token.
    QVERIFY(store.removeUser());
    QCOMPARE(readStoreState(store).userToken, std::nullopt);
}

void BackendStoreTest::notLoadedReadsNothing() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LocalStore store(dir.filePath(QStringLiteral("preferences.conf")));
    // load() was not called. The values are reported as absent instead of the call failing.
    const BackendStoreState state = readStoreState(store);
    QCOMPARE(state.baseUrls, std::nullopt);
    QCOMPARE(state.installationId, std::nullopt);
    QCOMPARE(state.userToken, std::nullopt);
}

QTEST_GUILESS_MAIN(BackendStoreTest)
#include "test_backend_store.moc"
