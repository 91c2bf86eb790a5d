// The view models as a list view reads them: the location rows through rowCount() and
// data(role), the load from the store or the development backend, the pick, and the
// account state the side menu and the tray draw.

#include "backend/backend_client.h"
#include "storage/local_store.h"
#include "support/capped_wait.h"
#include "support/devbackend_process.h"
#include "ui/account_state.h"
#include "ui/locations_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;

namespace {

// A server object of the stored list; MISSING names members left out.
QString server(const QString &msg, const QString &icon, bool jump, const QStringList &missing = {}) {
    // The country and profile members are in each object built here, so a case can lack just the
    // three members named in missing. msg and icon are put into the JSON unescaped: a quote or
    // backslash in either would damage the stored text instead of testing the value.
    QStringList members{u"\"country\":\"X\""_s, u"\"profile\":{\"id\":7,\"name\":\"P\"}"_s};
    if (!missing.contains(u"serverMsg"_s))
        members.append(u"\"serverMsg\":\"%1\""_s.arg(msg));
    if (!missing.contains(u"iconLight"_s))
        members.append(u"\"iconLight\":\"%1\""_s.arg(icon));
    if (!missing.contains(u"jump2List"_s))
        members.append(jump ? u"\"jump2List\":true"_s : u"\"jump2List\":false"_s);
    return u"{"_s + members.join(u',') + u"}"_s;
}

// Each row as "name|subtitle|iconUrl|arrow|count", read through the model interface.
QStringList rowsOf(const QAbstractItemModel &model) {
    // A value that is missing reads as an empty text, false or 0 after conversion, so a location
    // without servers comes out as "Empty|||-|0". Missing and empty cannot be told apart in this
    // form.
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        rows.append(QStringList{index.data(LocationsModel::NameRole).toString(),
                                index.data(LocationsModel::SubtitleRole).toString(),
                                index.data(LocationsModel::IconUrlRole).toString(),
                                index.data(LocationsModel::HasArrowRole).toBool() ? u"arrow"_s : u"-"_s,
                                QString::number(index.data(LocationsModel::ServerCountRole).toInt())}
                        .join(u'|'));
    }
    return rows;
}

} // namespace

// The tests go through a real LocalStore on a file of their own: text is saved first, then the
// model or the account state reads it back. Most of them attach signal spies before the step under
// test, because a spy counts nothing that was emitted before it existed.
class UiModelsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        // Qt Test calls init() before each test function and again before each data row, so the
        // rising number gives every run a fresh path: prefs-1.conf, prefs-2.conf and so on. With a
        // shared path, the row that expects nothing stored would find the list saved by an earlier
        // row.
        QVERIFY(m_dir.isValid());
        m_file = m_dir.filePath(u"prefs-%1.conf"_s.arg(++m_stores));
    }

    void locationRows_data() {
        QTest::addColumn<QString>("stored"); // "key_server_map"; a null text stores nothing
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error"); // the list's error line; empty when it loads

        // Tokyo stands before Berlin, so sorting the keys would fail this row. The second Tokyo
        // server differs in message, icon and arrow; reading it by mistake would give "Second" and
        // "-" where "Fast" and "arrow" are expected, while the count of 2 still includes it.
        QTest::newRow("rows in the map's order, first server decides")
            << (u"{\"Tokyo\":["_s + server(u"Fast"_s, u"https://i/jp.png"_s, true) + u","_s +
                server(u"Second"_s, u"https://i/other.png"_s, false) + u"],\"Berlin\":["_s +
                server(u"Near"_s, u"https://i/de.png"_s, false) + u"]}"_s)
            << QStringList{u"Tokyo|Fast|https://i/jp.png|arrow|2"_s, u"Berlin|Near|https://i/de.png|-|1"_s}
            << QString();
        // An empty array has no first server, so there is nothing to lack the required members and
        // the load succeeds. The empty icon text of Paris is also accepted: the member must be
        // present, but it may be empty.
        QTest::newRow("a location without servers shows its key alone")
            << (u"{\"Empty\":[],\"Paris\":["_s + server(u"M"_s, u""_s, false) + u"]}"_s)
            << QStringList{u"Empty|||-|0"_s, u"Paris|M||-|1"_s} << QString();
        QTest::newRow("only the first server needs the three values")
            << (u"{\"A\":["_s + server(u"m"_s, u"i"_s, true) + u","_s +
                server(u""_s, u""_s, false, {u"serverMsg"_s, u"iconLight"_s, u"jump2List"_s}) + u"]}"_s)
            << QStringList{u"A|m|i|arrow|2"_s} << QString();
        // Location A is complete, yet no rows are expected: one bad location fails the whole list
        // rather than dropping its own row. The message names B, the key where the load stopped.
        QTest::newRow("first server without iconLight fails the load")
            << (u"{\"A\":["_s + server(u"m"_s, u"i"_s, true) + u"],\"B\":["_s +
                server(u"m"_s, u"i"_s, true, {u"iconLight"_s}) + u"]}"_s)
            << QStringList{} << u"Error: the first server of \"B\" has no iconLight"_s;
        QTest::newRow("first server without serverMsg")
            << (u"{\"A\":["_s + server(u"m"_s, u"i"_s, true, {u"serverMsg"_s}) + u"]}"_s) << QStringList{}
            << u"Error: the first server of \"A\" has no serverMsg"_s;
        QTest::newRow("first server without jump2List")
            << (u"{\"A\":["_s + server(u"m"_s, u"i"_s, true, {u"jump2List"_s}) + u"]}"_s) << QStringList{}
            << u"Error: the first server of \"A\" has no jump2List"_s;
        // The value of A is a number where an array of servers belongs, so the text is valid JSON
        // of the wrong shape. That gets the general message about damage, not one that names a
        // location.
        QTest::newRow("damaged stored list")
            << u"{\"A\": 5}"_s << QStringList{}
            << u"Error: the stored server list is damaged; Reset in the title "
               u"bar clears it"_s;
        // QString() is null, so locationRows() saves nothing, and its model is built without a
        // fetch function. With neither source, load() ends in an error.
        QTest::newRow("nothing stored and nothing to fetch from")
            << QString() << QStringList{} << u"Error: no server list is stored yet"_s;
        // This text is empty as a map but not null, so it is saved. A stored map without locations
        // is Ready with 0 rows, unlike the row above, where no list exists and the load fails.
        QTest::newRow("an empty map has no rows") << u"{}"_s << QStringList{} << QString();
    }
    void locationRows() {
        QFETCH(QString, stored);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        // The model goes back to this store at each load, so the store is declared first and
        // destroyed last.
        LocalStore store(m_file);
        QVERIFY(store.load());
        // The test is for null, not for empty: an empty text would be saved, and would then be a
        // different case from a store that holds no list.
        if (!stored.isNull())
            QVERIFY(store.saveServerMapText(stored));
        LocationsModel model(store);
        // The tester follows the model's signals and checks its indexes, row counts and resets,
        // turning a broken model contract into a test failure. It has to exist before load() to
        // see the rows arrive.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy status(&model, &LocationsModel::statusChanged);
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(rowsOf(model), rows);
        QCOMPARE(model.count(), rows.size());
        QCOMPARE(model.status(),
                 error.isEmpty() ? LocationsModel::Status::Ready : LocationsModel::Status::Failed);
        QCOMPARE(model.errorText(), error);
        // One change is expected for success and failure alike. No fetch function was given, so
        // there is no Loading step in between; a load that fetches makes two changes, as
        // firstOpeningFetchesAndStoresTheList() checks.
        QCOMPARE(status.count(), 1);
        // The role names are the ones the delegates declare.
        const QHash<int, QByteArray> roles = model.roleNames();
        // QML delegates bind to roles by these names, so a renamed role would still compile and
        // break the views at run time.
        QCOMPARE(roles.value(LocationsModel::NameRole), "name");
        QCOMPARE(roles.value(LocationsModel::HasArrowRole), "hasArrow");
        QCOMPARE(roles.value(LocationsModel::IconUrlRole), "iconUrl");
    }

    void resetsOnlyWhenTheStoredListChanged() {
        LocalStore store(m_file);
        QVERIFY(store.load());
        const QString first = u"{\"A\":["_s + server(u"a"_s, u""_s, false) + u"]}"_s;
        QVERIFY(store.saveServerMapText(first));
        LocationsModel model(store);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        // The number of rows goes from 0 to 1 and later to 2, which makes the two changes expected
        // below. The repeated load in between must add none.
        QSignalSpy counts(&model, &LocationsModel::countChanged);
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(resets.count(), 1);
        // Opening the list again over the same stored list keeps the rows as they are.
        QVERIFY(finishedWithin(model.load()));
        // A reset makes attached views drop their state, such as the current item, so a load that
        // finds the same list must not cause one.
        QCOMPARE(resets.count(), 1);
        // A new list replaces the rows.
        QVERIFY(store.saveServerMapText(u"{\"A\":["_s + server(u"a"_s, u""_s, false) + u"],\"B\":[]}"_s));
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(resets.count(), 2);
        QCOMPARE(counts.count(), 2);
        QCOMPARE(rowsOf(model), (QStringList{u"A|a||-|1"_s, u"B|||-|0"_s}));
        // A list that stops loading takes the rows away and says why.
        QVERIFY(store.saveServerMapText(u"[]"_s));
        // The array saved above is JSON but not a map of locations. saveServerMapText() accepts it
        // all the same, so the wrong shape shows up at load().
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.status(), LocationsModel::Status::Failed);
    }

    void choosingARowHandsBackItsServers() {
        LocalStore store(m_file);
        QVERIFY(store.load());
        QVERIFY(store.saveServerMapText(u"{\"Empty\":[],\"Two\":["_s + server(u"x"_s, u""_s, false) + u","_s +
                                        server(u"y"_s, u""_s, false) + u"]}"_s));
        LocationsModel model(store);
        QVERIFY(finishedWithin(model.load()));
        QSignalSpy chosen(&model, &LocationsModel::serversChosen);
        // Row 1 is chosen first, so the first recorded signal carries the two servers of "Two" and
        // the second the empty list of "Empty".
        model.choose(1);
        model.choose(0); // a location without servers selects an empty list
        model.choose(2); // no such row
        model.choose(-1);
        // Four calls give two signals. Row 2 is one past the last row and -1 is below the first;
        // both are ignored without a signal. The empty location does send one, so its choice still
        // reaches the receiver.
        QCOMPARE(chosen.count(), 2);
        const auto two = chosen.at(0).at(0).value<QList<ServerRecord>>();
        QCOMPARE(two.size(), 2);
        // Looking at the second server shows that the list arrives whole and in stored order.
        // Comparing with an optional also fails if the message is missing.
        QCOMPARE(two.at(1).serverMsg, std::optional<QString>(u"y"_s));
        QVERIFY(chosen.at(1).at(0).value<QList<ServerRecord>>().isEmpty());
    }

    // The current choice is marked: the location whose servers are the selection, or that holds
    // the server picked on its page; on a server page, the picked server alone.
    void currentChoiceIsMarked_data() {
        // The text takes three forms: "none", the name of a location, whose servers are then
        // chosen together, or "server " and an id for a single pick.
        QTest::addColumn<QString>("selection");     // how the current choice was made
        QTest::addColumn<QStringList>("current");   // the marked locations
        QTest::addColumn<QList<bool>>("tokyoPage"); // the server page of Tokyo, its marks
        QTest::newRow("nothing chosen") << u"none"_s << QStringList() << QList<bool>{false, false};
        // Choosing Tokyo as a whole selects its two servers together, so the location is marked
        // but neither server on its page is.
        QTest::newRow("a location") << u"Tokyo"_s << QStringList{u"Tokyo"_s} << QList<bool>{false, false};
        QTest::newRow("another location") << u"Oslo"_s << QStringList{u"Oslo"_s} << QList<bool>{false, false};
        // Id 102 is the second server of Tokyo. The location that holds it is marked, and on its
        // page the marks are false, true.
        QTest::newRow("a server on its page")
            << u"server 102"_s << QStringList{u"Tokyo"_s} << QList<bool>{false, true};
        QTest::newRow("a location of one server, then its page")
            << u"server 202"_s << QStringList{u"Oslo"_s} << QList<bool>{false, false};
        // Locations without servers cannot be told apart: none is marked.
        QTest::newRow("a location without servers")
            << u"Empty"_s << QStringList() << QList<bool>{false, false};
        QTest::newRow("a server no longer listed")
            << u"server 999"_s << QStringList() << QList<bool>{false, false};
    }
    void currentChoiceIsMarked() {
        QFETCH(QString, selection);
        QFETCH(QStringList, current);
        QFETCH(QList<bool>, tokyoPage);
        LocalStore store(m_file);
        QVERIFY(store.load());
        // The chained arg() calls fill %1 first and %2 after it, so a name must not contain a
        // place marker of its own: the second call would replace that too. The three-argument
        // arg() below works in one pass and does not search the inserted JSON again.
        const auto listed = [](qint64 id, const QString &name) {
            return uR"({"country":"C","serverName":"%1","serverMsg":"%1","iconLight":"","jump2List":true,)"
                   uR"("profile":{"id":%2,"name":"%1"}})"_s.arg(name)
                       .arg(id);
        };
        QVERIFY(store.saveServerMapText(u"{\"Tokyo\":[%1,%2],\"Oslo\":[%3],\"Empty\":[]}"_s.arg(
            listed(101, u"Tokyo 1"_s), listed(102, u"Tokyo 2"_s), listed(202, u"Oslo 1"_s))));
        LocationsModel model(store);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(finishedWithin(model.load()));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // An optional keeps two cases apart: no value means nothing was chosen, an empty list
        // means a location without servers was.
        std::optional<QList<ServerRecord>> chosen;
        if (selection.startsWith(u"server "_s)) {
            // mid(7) drops the seven characters of "server ", so "server 102" gives the id 102.
            // The name "picked" is on no listed server, so a mark can come from the id but not
            // from the name.
            chosen =
                QList<ServerRecord>{LocationsModel::pickedServer(selection.mid(7).toLongLong(), u"picked"_s)};
        } else if (selection != u"none"_s) {
            for (int row = 0; row < model.rowCount(); ++row) {
                if (model.index(row).data(LocationsModel::NameRole).toString() == selection)
                    chosen = model.serversAt(row);
            }
            // Without this check a misspelt location name in the data would pass on as no choice
            // at all.
            QVERIFY(chosen);
        }
        model.setSelection(chosen);
        // A non-empty choice gives one signal, even for id 999, which marks no row: the signal
        // follows the change of choice, not the marks. The third argument of dataChanged, read
        // below, is the list of changed roles.
        QCOMPARE(changed.count(), chosen && !chosen->isEmpty() ? 1 : 0);
        // An empty choice (a location without servers) marks nothing, as no choice does.
        if (!changed.isEmpty())
            QVERIFY(changed.first().at(2).value<QList<int>>().contains(LocationsModel::CurrentRole));
        QStringList marked;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.index(row).data(LocationsModel::CurrentRole).toBool())
                marked.append(model.index(row).data(LocationsModel::NameRole).toString());
        }
        QCOMPARE(marked, current);
        QCOMPARE(model.roleNames().value(LocationsModel::CurrentRole), "current");
        QList<bool> page;
        // The server page is read as a list of maps rather than through model roles, so its marks
        // need a check of their own.
        for (const QVariant &server : model.serverRows(u"Tokyo"_s))
            page.append(server.toMap().value(u"current"_s).toBool());
        QCOMPARE(page, tokyoPage);
        // The same choice again changes nothing.
        model.setSelection(chosen);
        QCOMPARE(changed.count(), chosen && !chosen->isEmpty() ? 1 : 0);
    }

    void firstOpeningFetchesAndStoresTheList() {
        DevBackendProcess backend;
        QVERIFY2(backend.start(), qPrintable(backend.errorText()));
        LocalStore store(m_file);
        QVERIFY(store.load());
        int fetches = 0;
        const QString base = backend.httpsBase();
        // The captures of a coroutine lambda live in the closure, not in the coroutine's own
        // frame, so the closure must outlive the task. fetches is taken by reference to let the
        // test count the calls.
        auto fetch = [&fetches, base]() -> QCoro::Task<std::optional<ServerMap>> {
            ++fetches;
            BackendSettings settings = BackendSettings::fromBuild();
            BackendStoreState state;
            state.baseUrls = QStringList{base};
            state.installationId = u"0b7f3c1e-5d0a-4a8e-8d5e-3f2f6f0a9c11"_s;
            // The state is copied into the function, so the settings do not depend on the local
            // variable.
            settings.readStore = [state] { return state; };
            // An empty built-in list leaves the development backend's address as the one base URL
            // supplied here.
            settings.builtInBaseUrls = [](QDate) { return BaseUrlList(); };
            settings.languageCode = [] { return u"en"_s; };
            settings.extraCaFile = DevBackendProcess::caFile();
            // The client is a local of the coroutine, so it stays alive while the fetch is
            // awaited.
            BackendClient client(settings);
            co_return co_await client.fetchServerMap();
        };
        LocationsModel model(store, fetch);
        QSignalSpy status(&model, &LocationsModel::statusChanged);
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(fetches, 1);
        QCOMPARE(model.status(), LocationsModel::Status::Ready);
        QCOMPARE(status.count(), 2); // Loading, then Ready
        const ReadResult<ServerMap> stored = store.readServerMap();
        QVERIFY(stored.hasValue());
        // The fetched list must be both shown and saved; the copy in the store is compared with
        // the one the model holds.
        QCOMPARE(*stored, model.serverMap());
        QVERIFY(model.rowCount() >= 2);
        // match() starts from row 0, which is why the row count is checked first. If nothing
        // matches, value(0) returns an invalid index and the next check fails cleanly.
        const QModelIndex shadowsocks = model
                                            .match(model.index(0, 0), LocationsModel::NameRole,
                                                   u"Local Shadowsocks"_s, 1, Qt::MatchExactly)
                                            .value(0);
        QVERIFY(shadowsocks.isValid());
        QCOMPARE(shadowsocks.data(LocationsModel::SubtitleRole).toString(),
                 u"Through ss-server on 127.0.0.1"_s);
        // Later openings read the stored list without a request.
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(fetches, 1);
    }

    void failedFetchSaysWhatToDo() {
        LocalStore store(m_file);
        QVERIFY(store.load());
        // An empty optional is how a fetch reports failure to the model.
        auto fetch = []() -> QCoro::Task<std::optional<ServerMap>> { co_return std::nullopt; };
        LocationsModel model(store, fetch);
        QVERIFY(finishedWithin(model.load()));
        QCOMPARE(model.status(), LocationsModel::Status::Failed);
        QCOMPARE(model.errorText(),
                 u"Error: the server list could not be fetched; check your network and try again"_s);
        // A failed fetch leaves the store without a list, so no empty or partial list is taken for
        // a stored one at the next opening.
        QVERIFY(!store.readServerMap().hasValue());
    }

    void accountState_data() {
        QTest::addColumn<QString>("user"); // JSON of the user record; null text: signed out
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("premium");
        QTest::addColumn<bool>("hasPremiumValue");
        QTest::addColumn<QString>("menuHeader");
        QTest::newRow("signed out") << QString() << false << QString() << false << false << QString();
        QTest::newRow("free user") << u"{\"email\":\"a@b.c\",\"token\":\"t\"}"_s << true << u"a@b.c"_s
                                   << false << false << u"a@b.c"_s;
        QTest::newRow("premium user") << u"{\"email\":\"a@b.c\",\"premium\":\"2027-01-01\"}"_s << true
                                      << u"a@b.c"_s << true << true << u"a@b.c (VIP)"_s;
        // An empty premium text is a value: the menu shows the badge, the tray no submenu.
        QTest::newRow("empty premium value") << u"{\"email\":\"a@b.c\",\"premium\":\"\"}"_s << true
                                             << u"a@b.c"_s << false << true << u"a@b.c (VIP)"_s;
        // This user is signed in although the e-mail and the menu header are empty, so neither
        // text can serve as a test for being signed in.
        QTest::newRow("user without e-mail")
            << u"{\"id\":3}"_s << true << QString() << false << false << QString();
    }
    void accountState() {
        QFETCH(QString, user);
        QFETCH(bool, signedIn);
        QFETCH(QString, email);
        QFETCH(bool, premium);
        QFETCH(bool, hasPremiumValue);
        QFETCH(QString, menuHeader);
        // Through the store, as the application refreshes it.
        LocalStore store(m_file, KeyMaterial::generate());
        QVERIFY(store.load());
        if (!user.isNull())
            QVERIFY(store.saveUserJson(user));
        AccountState account(nullptr);
        // The spies are attached before the first reload. A new AccountState is already signed
        // out, so the signed-out row expects no signal from it.
        QSignalSpy signedInChanged(&account, &AccountState::signedInChanged);
        QSignalSpy premiumChanged(&account, &AccountState::premiumChanged);
        account.reload(store);
        QCOMPARE(account.signedIn(), signedIn);
        QCOMPARE(account.email(), email);
        QCOMPARE(account.premium(), premium);
        QCOMPARE(account.hasPremiumValue(), hasPremiumValue);
        QCOMPARE(account.menuHeader(), menuHeader);
        QCOMPARE(signedInChanged.count(), signedIn ? 1 : 0);
        // The count follows premium(), not hasPremiumValue(): the row with an empty premium text
        // has a value but expects 0 signals.
        QCOMPARE(premiumChanged.count(), premium ? 1 : 0);
        // The same user again notifies nothing; signing out notifies what changed.
        account.reload(store);
        QCOMPARE(signedInChanged.count(), signedIn ? 1 : 0);
        // Removing the user must also succeed in the signed-out row, where none was saved.
        QVERIFY(store.removeUser());
        account.reload(store);
        QVERIFY(!account.signedIn());
        QCOMPARE(account.menuHeader(), QString());
        // A signed-in row has one signal from the first reload and one from signing out, together
        // 2; the signed-out row stays at 0.
        QCOMPARE(signedInChanged.count(), signedIn ? 2 : 0);
        QCOMPARE(premiumChanged.count(), premium ? 2 : 0);
    }

private:
    // One folder serves all tests of the run and is deleted with the test object, together with
    // the files in it.
    QTemporaryDir m_dir;
    QString m_file;
    int m_stores = 0;
};

// This main creates a QCoreApplication without a GUI, so the tests run without a display and still
// have an event loop for the awaited loads.
QTEST_GUILESS_MAIN(UiModelsTest)

#include "test_ui_models.moc"
