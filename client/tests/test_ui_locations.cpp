// The location list as a person meets it: the sheet from the bottom edge and the server page
// in a real Qt Quick window (offscreen), in the engine of a real (not started) RootApp with
// its LocationsModel, preferences store and picture disk cache, and the real development
// backend behind them. The application's answer to a choice (connecting) is the home
// screen's test's; here the choice is read where the views hand it over (serversChosen).
//
//   - the pictures: a load over the backend's HTTPS fills the disk cache and a second engine
//     loads the same picture from the cache once the backend is gone; without the dev CA the
//     load fails (the cache trusts exactly that CA, nothing blanket);
//   - the sheet's rows for a stored list, a location without servers and a failed load, and
//     the first opening with nothing stored (spinner, fetch, stored, every flag drawn);
//   - the arrow -> the server page -> one record made from the picked profile; back, Escape
//     choose nothing.
// No QML or Qt warning may appear (an SVG the renderer cannot draw warns). With
// SCREENSHOT_DIR set, the sheet and the server page are written there in both languages.

#include "app/root_app.h"
#include "storage/local_store.h"
#include "ui/image_network.h"
#include "ui/locations_model.h"
#include "ui/view_strings.h"

#include "support/capped_wait.h"
#include "support/dev_window_options.h"
#include "support/devbackend_process.h"
#include "support/host_window.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(QList<talvex::ServerRecord>)

namespace {

// Whether a logged message tells of a fault: a warning or worse, but the model's warning about
// a failed load and the picture that is missing on purpose, which are the behaviour under test.
bool isFault(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    const QByteArray category(context.category ? context.category : "");
    return isWarningOrWorse(type, context, text) && category != "talvex.locations" &&
           !text.contains(u"/flags/qq.svg"_s);
}

// The window's page stack with a stand-in home page that holds the sheet, as the home screen does.
constexpr char kHostQml[] = R"(
import QtQuick
import QtQuick.Controls
import Talvex

StackView {
    id: pages
    objectName: "pages"
    width: 420
    height: 840
    focus: true
    property alias sheet: sheet
    initialItem: Rectangle {
        objectName: "homeStandIn"
        color: "#EAF2F4"
        focus: true
        Text {
            anchors.centerIn: parent
            text: Strings.mainTitle
            font.pixelSize: 24
        }
        LocationSheet {
            id: sheet
            pages: pages
        }
    }
}
)";

// One picture in an engine of its own, as a view loads it.
constexpr char kPictureQml[] = R"(
import QtQuick
Image {
    asynchronous: true
    sourceSize.width: 60
    sourceSize.height: 45
}
)";

void findAll(QQuickItem *root, const QString &name, QList<QQuickItem *> &out) {
    if (!root)
        return;
    if (root->objectName() == name && root->isVisible())
        out.append(root);
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children)
        findAll(child, name, out);
}

QString server(const QString &name, qint64 id, const QString &message, const QString &icon, bool jump) {
    return uR"({"country":"C","serverName":"%1","serverMsg":"%2","iconLight":"%3","jump2List":%4,)"
           uR"("profile":{"id":%5,"name":"%1"}})"_s.arg(name, message, icon, jump ? u"true"_s : u"false"_s)
               .arg(id);
}

constexpr int kImageReady = 1;
constexpr int kImageError = 3;

// Waits, at most 20 seconds, until the picture has loaded or failed; answers its status
// (-1: still loading at the cap).
int settledStatus(QObject *picture) {
    const QDeadlineTimer cap(20s);
    while (!cap.hasExpired()) {
        const int status = picture->property("status").toInt();
        if (status == kImageReady || status == kImageError)
            return status;
        QTest::qWait(20);
    }
    return -1;
}

} // namespace

class LocationsViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void pictureFillsTheDiskCacheAndLoadsFromItLater();
    void pictureNeedsTheDevelopmentCa();
    void sheetShowsTheStoredList_data();
    void sheetShowsTheStoredList();
    void rowPressClosesAndChoosesTheLocation_data();
    void rowPressClosesAndChoosesTheLocation();
    void nothingIsFetchedBeforeTheAgreement();
    void firstOpeningFetchesStoresAndDrawsEveryFlag();
    void arrowOpensTheServerPageAndAPickChoosesOneRecord();
    void leavingTheServerPageChoosesNothing_data();
    void leavingTheServerPageChoosesNothing();

private:
    QQuickItem *item(const QString &name, const QString &text = {}) const {
        return findItem(m_host.window()->contentItem(), name, text);
    }
    void makeApp();
    void click(QQuickItem *target);
    void openSheet();
    bool sheetOpen() const {
        return m_host.item()->property("sheet").value<QObject *>()->property("opened").toBool();
    }
    void store(const QString &json);
    void verifyNoMessages();
    void screenshots(const QString &name);
    // A picture loaded by a fresh engine over FACTORY; answers its status once settled.
    int loadPicture(ImageNetworkFactory &factory, const QString &url);

    QTemporaryDir m_temp;
    DevBackendProcess m_backend;
    std::unique_ptr<RootApp> m_app;
    LocationsModel *m_model = nullptr;
    LocalStore *m_store = nullptr;
    HostWindow m_host;
    // Warnings and errors seen since the last check.
    std::optional<MessageRecorder> m_messages;
    QString m_screenshots;
};

void LocationsViewTest::initTestCase() {
    qRegisterMetaType<QList<ServerRecord>>();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QVERIFY(m_temp.isValid());
    m_screenshots = qEnvironmentVariable("SCREENSHOT_DIR");
    if (!m_screenshots.isEmpty())
        QVERIFY(QDir().mkpath(m_screenshots));
    const QString unloadedFont = useApplicationFonts();
    QVERIFY2(unloadedFont.isEmpty(), qPrintable(unloadedFont));
    m_messages.emplace(isFault);
    QVERIFY2(m_backend.start(), qPrintable(m_backend.errorText()));
}

void LocationsViewTest::makeApp() {
    const QString folder = m_temp.filePath(u"app"_s);
    const QString base = m_backend.httpsBase();
    RootAppOptions options = devWindowOptions(folder, [base] { return base; });
    options.imageCacheFolder = m_temp.filePath(u"pictures"_s);
    m_app = std::make_unique<RootApp>(std::move(options));
    m_model = &m_app->locations();
    m_store = &m_app->client().store();
    // The window sends nothing before the privacy terms are agreed to.
    QVERIFY(m_store->setPrivacyAgreed());
    // The choice stays here: connecting is the home screen's test's.
    QObject::disconnect(m_model, &LocationsModel::serversChosen, m_app.get(), nullptr);
}

void LocationsViewTest::init() {
    // The picture cases come first and make no backend request: such a request adds the dev
    // CA to the process's defaults, which would hide whether the picture cache trusts it.
    if (QByteArray(QTest::currentTestFunction()).startsWith("picture"))
        return;
    // One application for every case (it sets the process's Qt Quick style), a fresh window
    // per case with the sheet closed and no list stored.
    if (!m_app)
        makeApp();
    QVERIFY(m_store->remove("key_server_map"));

    const QString shown = m_host.show(m_app->engine(), kHostQml);
    QVERIFY2(shown.isEmpty(), qPrintable(shown));
}

void LocationsViewTest::cleanup() {
    m_host.reset();
    verifyNoMessages();
}

void LocationsViewTest::cleanupTestCase() {
    m_app.reset();
    m_messages.reset();
}

void LocationsViewTest::verifyNoMessages() {
    const QStringList messages = m_messages->take();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(u'\n')));
}

void LocationsViewTest::click(QQuickItem *target) {
    QVERIFY(target);
    QVERIFY(target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_host.window(), Qt::LeftButton, {}, centre.toPoint());
}

void LocationsViewTest::openSheet() {
    QVERIFY(QMetaObject::invokeMethod(m_host.item()->property("sheet").value<QObject *>(), "open"));
    QTRY_VERIFY_WITH_TIMEOUT(sheetOpen(), 5000);
}

void LocationsViewTest::store(const QString &json) {
    QVERIFY(m_store->saveServerMapText(json));
}

void LocationsViewTest::screenshots(const QString &name) {
    if (m_screenshots.isEmpty())
        return;
    for (const QString &language : {u"en_US"_s, u"zh_CN"_s}) {
        m_app->chooseLanguage({language});
        QTest::qWait(50);
        const QString failed =
            saveScreenshot(m_host.window(), m_screenshots, u"%1-%2.png"_s.arg(name, language.left(2)));
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    m_app->chooseLanguage({u"en_US"_s});
}

int LocationsViewTest::loadPicture(ImageNetworkFactory &factory, const QString &url) {
    QQmlEngine engine;
    engine.setNetworkAccessManagerFactory(&factory);
    QQmlComponent component(&engine);
    component.setData(kPictureQml, QUrl(u"test:/Picture.qml"_s));
    const QDeadlineTimer cap(5s);
    while (component.isLoading() && !cap.hasExpired())
        QTest::qWait(10);
    if (!component.isReady()) {
        qWarning() << component.errorString();
        return -1;
    }
    std::unique_ptr<QObject> picture(component.createWithInitialProperties({{u"source"_s, QUrl(url)}}));
    if (!picture) {
        qWarning() << component.errorString();
        return -1;
    }
    const int status = settledStatus(picture.get());
    if (status == kImageReady && picture->property("implicitWidth").toInt() <= 0)
        return -2;
    return status;
}

void LocationsViewTest::pictureFillsTheDiskCacheAndLoadsFromItLater() {
    // A backend of its own, stopped half-way.
    auto backend = std::make_unique<DevBackendProcess>();
    QVERIFY2(backend->start(), qPrintable(backend->errorText()));
    const QString url = backend->httpsBase() + u"/flags/jp.svg"_s;
    const QString folder = m_temp.filePath(u"restart-cache"_s);
    {
        ImageNetworkFactory factory(folder, DevBackendProcess::caFile());
        QCOMPARE(loadPicture(factory, url), kImageReady);
    }
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    bool any = false;
    while (files.hasNext()) {
        files.next();
        any = any || files.fileInfo().size() > 0;
    }
    QVERIFY2(any, "the disk cache holds the picture");

    backend.reset(); // nothing answers on that address any more
    // A new engine and factory, as after a restart: the picture comes from the disk.
    ImageNetworkFactory restarted(folder, DevBackendProcess::caFile());
    QCOMPARE(loadPicture(restarted, url), kImageReady);
    // A picture never loaded is not there, so the cache is really what answered.
    QCOMPARE(loadPicture(restarted, url.chopped(6) + u"fr.svg"_s), kImageError);
    m_messages->forget([](const QString &m) { return m.contains(u"QML Picture: Connection refused"_s); });
}

void LocationsViewTest::pictureNeedsTheDevelopmentCa() {
    // Without the dev CA the backend's certificate is not trusted: the picture fails. (This
    // runs before any backend request of this program adds the CA to the defaults.)
    ImageNetworkFactory untrusting(m_temp.filePath(u"untrusting"_s), QString());
    QCOMPARE(loadPicture(untrusting, m_backend.httpsBase() + u"/flags/de.svg"_s), kImageError);
    m_messages->forget([](const QString &m) { return m.contains(u"QML Picture: SSL handshake failed"_s); });
    ImageNetworkFactory trusting(m_temp.filePath(u"trusting"_s), DevBackendProcess::caFile());
    QCOMPARE(loadPicture(trusting, m_backend.httpsBase() + u"/flags/de.svg"_s), kImageReady);
}

void LocationsViewTest::sheetShowsTheStoredList_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("rows"); // title|subtitle|picture|arrow
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("screenshot");
    const QString flag = u"%1/flags/%2.svg"_s;
    const QString base = m_backend.httpsBase();
    QTest::newRow("stored list")
        << (u"{\"Japan\":["_s + server(u"Tokyo"_s, 8, u"Fast"_s, flag.arg(base, u"jp"_s), true) + u","_s +
            server(u"Osaka"_s, 9, u"Near"_s, flag.arg(base, u"jp"_s), true) + u"],\"France\":["_s +
            server(u"Paris"_s, 15, u"A long note about this server that does not fit in one line"_s,
                   flag.arg(base, u"fr"_s), false) +
            u"]}"_s)
        << QStringList{u"Japan|Fast|picture|arrow"_s,
                       u"France|A long note about this server that does not fit in one line|picture|-"_s}
        << QString() << u"location-sheet"_s;
    QTest::newRow("a location without servers")
        << (u"{\"Nowhere\":[],\"France\":["_s +
            server(u"Paris"_s, 15, u"m"_s, flag.arg(base, u"fr"_s), false) + u"]}"_s)
        << QStringList{u"Nowhere|||-"_s, u"France|m|picture|-"_s} << QString() << QString();
    QTest::newRow("a picture that fails shows the error symbol")
        << (u"{\"Atlantis\":["_s + server(u"A"_s, 1, u"m"_s, flag.arg(base, u"qq"_s), false) + u"]}"_s)
        << QStringList{u"Atlantis|m|error|-"_s} << QString() << QString();
    QTest::newRow("failed load") << (u"{\"A\":["_s + server(u"a"_s, 1, u"m"_s, u"i"_s, true) +
                                     u"],\"B\":[{\"profile\":{}}]}"_s)
                                 << QStringList{} << u"Error: the first server of \"B\" has no serverMsg"_s
                                 << u"location-sheet-error"_s;
}

void LocationsViewTest::sheetShowsTheStoredList() {
    QFETCH(QString, stored);
    QFETCH(QStringList, rows);
    QFETCH(QString, error);
    QFETCH(QString, screenshot);
    store(stored);
    openSheet();
    QTRY_VERIFY_WITH_TIMEOUT(m_model->status() == LocationsModel::Status::Ready ||
                                 m_model->status() == LocationsModel::Status::Failed,
                             5000);
    QQuickItem *errorLine = item(u"locationSheetError"_s);
    QVERIFY(errorLine);
    QCOMPARE(errorLine->isVisible(), !error.isEmpty());
    if (!error.isEmpty()) {
        QCOMPARE(errorLine->property("text").toString(), error);
        QVERIFY(!item(u"locationRows"_s)->isVisible());
    }
    QList<QQuickItem *> shown;
    QTRY_VERIFY_WITH_TIMEOUT((shown.clear(), findAll(item(u"locationRows"_s), u"locationRow"_s, shown),
                              shown.size() == rows.size()),
                             5000);
    QStringList seen;
    for (QQuickItem *row : std::as_const(shown)) {
        QQuickItem *image = findItem(row, u"locationImage"_s);
        QString picture;
        if (image->isVisible()) {
            const int status = settledStatus(image);
            picture = status == kImageReady ? u"picture"_s : u"error"_s;
            QCOMPARE(findItem(row, u"locationPictureError"_s)->isVisible(), status == kImageError);
            // The picture fades in over half a second, the spinner out over one.
            if (status == kImageReady)
                QTRY_COMPARE_WITH_TIMEOUT(image->property("opacity").toReal(), 1.0, 3000);
            QTRY_VERIFY_WITH_TIMEOUT(!findItem(row, u"locationPictureSpinner"_s)->isVisible(), 3000);
        }
        seen << u"%1|%2|%3|%4"_s.arg(row->property("title").toString(), row->property("subtitle").toString(),
                                     picture,
                                     findItem(row, u"locationArrow"_s)->isVisible() ? u"arrow"_s : u"-"_s);
    }
    QCOMPARE(seen, rows);
    // The last row can be scrolled clear of the bottom edge: 170 units after it.
    QCOMPARE(item(u"locationRows"_s)->property("bottomMargin").toReal(), 170 * 840 / 1920.0);
    if (!screenshot.isEmpty()) {
        QTest::qWait(1100); // the fades
        screenshots(screenshot);
    }
}

void LocationsViewTest::rowPressClosesAndChoosesTheLocation_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("servers"); // profile names handed to the selection
    QTest::newRow("a location's servers") << u"Japan"_s << QStringList{u"Tokyo"_s, u"Osaka"_s};
    QTest::newRow("a location without servers") << u"Nowhere"_s << QStringList{};
}

void LocationsViewTest::rowPressClosesAndChoosesTheLocation() {
    QFETCH(QString, title);
    QFETCH(QStringList, servers);
    store(u"{\"Nowhere\":[],\"Japan\":["_s + server(u"Tokyo"_s, 8, u"m"_s, QString(), true) + u","_s +
          server(u"Osaka"_s, 9, u"m"_s, QString(), true) + u"]}"_s);
    openSheet();
    QSignalSpy chosen(m_model, &LocationsModel::serversChosen);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"locationRow"_s, title), 5000);
    // The row's body, away from its arrow.
    QQuickItem *row = item(u"locationRow"_s, title);
    QTest::mouseClick(m_host.window(), Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 3, row->height() / 2)).toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(!sheetOpen(), 5000);
    QCOMPARE(chosen.count(), 1);
    QStringList names;
    for (const ServerRecord &record : chosen.first().first().value<QList<ServerRecord>>())
        names << record.profile.name.value_or(QString());
    QCOMPARE(names, servers);
    // No server page for a row press.
    QCOMPARE(m_host.item()->property("depth").toInt(), 1);
}

// Before the privacy terms are agreed to, opening the list asks the backend nothing: the
// list fails to load and no request reaches the backend.
void LocationsViewTest::nothingIsFetchedBeforeTheAgreement() {
    QVERIFY(m_store->remove("key_agree_privacy"));
    const QStringList before = m_backend.requestLog();
    openSheet();
    QTRY_VERIFY_WITH_TIMEOUT(m_model->status() == LocationsModel::Status::Failed, 20000);
    QCOMPARE(m_backend.requestLog(), before);
    QVERIFY(!m_store->readServerMap().hasValue());
    QVERIFY(m_store->setPrivacyAgreed());
}

void LocationsViewTest::firstOpeningFetchesStoresAndDrawsEveryFlag() {
    QVERIFY(!m_store->readServerMap().hasValue());
    // The spinner while the list is fetched from the backend.
    bool spinnerWhileLoading = false;
    QObject watching;
    connect(m_model, &LocationsModel::statusChanged, &watching, [&] {
        if (m_model->status() == LocationsModel::Status::Loading)
            spinnerWhileLoading = item(u"locationSheetSpinner"_s)->isVisible();
    });
    openSheet();
    QTRY_VERIFY_WITH_TIMEOUT(m_model->status() == LocationsModel::Status::Ready, 20000);
    QVERIFY(spinnerWhileLoading);
    QVERIFY(!item(u"locationSheetSpinner"_s)->isVisible());
    QVERIFY(m_store->readServerMap().hasValue());
    QCOMPARE(m_model->count(), 15);
    // Every flag the shipped list uses renders (a picture the SVG renderer cannot draw fails
    // or warns). Scroll through the list so that every row is made.
    auto *list = item(u"locationRows"_s);
    QSet<QString> drawn;
    for (int row = 0; row < m_model->count(); ++row) {
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 0)));
        QTest::qWait(50);
        QList<QQuickItem *> shown;
        findAll(list, u"locationRow"_s, shown);
        for (QQuickItem *view : std::as_const(shown)) {
            const QString title = view->property("title").toString();
            if (drawn.contains(title))
                continue;
            QCOMPARE(settledStatus(findItem(view, u"locationImage"_s)), kImageReady);
            drawn.insert(title);
        }
    }
    QCOMPARE(drawn.size(), m_model->count());
    QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
    QTest::qWait(1100); // the fades
    screenshots(u"location-sheet-flags"_s);
}

void LocationsViewTest::arrowOpensTheServerPageAndAPickChoosesOneRecord() {
    const QString jp = m_backend.httpsBase() + u"/flags/jp.svg"_s;
    store(u"{\"France\":["_s + server(u"Paris"_s, 15, u"m"_s, jp, false) + u"],\"Japan\":["_s +
          server(u"Tokyo"_s, 8, u"Shadowsocks through 127.0.0.1"_s, jp, true) + u","_s +
          server(u"Osaka"_s, 9, u"Leaves this computer directly"_s, jp, false) + u"]}"_s);
    openSheet();
    QSignalSpy chosen(m_model, &LocationsModel::serversChosen);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"locationRow"_s, u"Japan"_s), 5000);
    click(findItem(item(u"locationRow"_s, u"Japan"_s), u"locationArrow"_s));
    QTRY_VERIFY_WITH_TIMEOUT(!sheetOpen(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"virtualLocationPage"_s), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_host.item()->property("busy").toBool(), false, 5000);
    QCOMPARE(chosen.count(), 0);
    QCOMPARE(item(u"virtualLocationTitle"_s)->property("text").toString(), u"Virtual Location"_s);
    QList<QQuickItem *> rows;
    findAll(item(u"serverRows"_s), u"locationRow"_s, rows);
    QStringList seen;
    for (QQuickItem *row : std::as_const(rows))
        seen << row->property("title").toString() + u"|"_s + row->property("subtitle").toString() +
                    (findItem(row, u"locationArrow"_s)->isVisible() ? u"|arrow"_s : u""_s);
    QCOMPARE(seen, (QStringList{u"Tokyo|Shadowsocks through 127.0.0.1"_s,
                                u"Osaka|Leaves this computer directly"_s}));
    // The keyboard is on the list.
    QVERIFY(item(u"serverRows"_s)->hasActiveFocus());
    for (QQuickItem *row : std::as_const(rows))
        QCOMPARE(settledStatus(findItem(row, u"locationImage"_s)), kImageReady);
    QTest::qWait(1100);
    screenshots(u"virtual-location"_s);

    // Enter on the second row picks it (the keyboard's way of a tap).
    QTest::keyClick(m_host.window(), Qt::Key_Down);
    QTest::keyClick(m_host.window(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(m_host.item()->property("depth").toInt(), 1, 5000);
    QCOMPARE(chosen.count(), 1);
    const QList<ServerRecord> picked = chosen.first().first().value<QList<ServerRecord>>();
    QCOMPARE(picked.size(), 1);
    QCOMPARE(picked.first(), LocationsModel::pickedServer(9, u"Osaka"_s));
    QCOMPARE(picked.first().profile.id, std::optional<qint64>(9));
    QCOMPARE(picked.first().serverMsg, std::optional<QString>(u"Osaka"_s));
    QCOMPARE(picked.first().jump2List, std::optional<bool>(false));
    QCOMPARE(picked.first().iconLight, std::optional<QString>(QString()));
    QVERIFY(!picked.first().profile.host);
}

void LocationsViewTest::leavingTheServerPageChoosesNothing_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("back button") << false;
    QTest::newRow("Escape") << true;
}

void LocationsViewTest::leavingTheServerPageChoosesNothing() {
    QFETCH(bool, escape);
    store(u"{\"Japan\":["_s + server(u"Tokyo"_s, 8, u"m"_s, QString(), true) + u","_s +
          server(u"Osaka"_s, 9, u"m"_s, QString(), true) + u"]}"_s);
    openSheet();
    QSignalSpy chosen(m_model, &LocationsModel::serversChosen);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"locationRow"_s, u"Japan"_s), 5000);
    // The arrow by the keyboard: Right on the row.
    QTRY_VERIFY_WITH_TIMEOUT(item(u"locationRow"_s, u"Japan"_s)->hasActiveFocus(), 5000);
    QTest::keyClick(m_host.window(), Qt::Key_Right);
    QTRY_VERIFY_WITH_TIMEOUT(item(u"virtualLocationPage"_s), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(m_host.item()->property("busy").toBool(), false, 5000);
    if (escape)
        QTest::keyClick(m_host.window(), Qt::Key_Escape);
    else
        click(item(u"backButton"_s));
    QTRY_COMPARE_WITH_TIMEOUT(m_host.item()->property("depth").toInt(), 1, 5000);
    QCOMPARE(chosen.count(), 0);
    QVERIFY(!sheetOpen());
}

QTEST_MAIN(LocationsViewTest)
#include "test_ui_locations.moc"
