// The views as a screen reader meets them, with the accessibility layer switched on as on a
// desktop where one runs: the program runs itself again in a session of its own (Xvfb, a
// D-Bus session with the accessibility bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON), so Qt's
// controls behave as they do for a listening screen reader, and every accessibility event is
// recorded here.
//
//   - the sign-in fields are named, the password field too (a password field of the
//     controls loses its name once the accessibility layer is on), and the password field is
//     marked as one;
//   - a failure appears as an alert named with its sentence, and every change of the
//     connection state appears as a notification named with what happened;
//   - the current location and the keep-connection switch say whether they are checked.

#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "core/core_process.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "system/native_calls.h"
#include "ui/failure_notice.h"
#include "ui/home_actions.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/view_strings.h"

#include "support/app_stand_ins.h"
#include "support/capped_wait.h"
#include "support/host_window.h"
#include "support/mac_desktop.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"
#include "support/recording_method_channel.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr char kHostQml[] = R"(
import QtQuick
import Talvex

Column {
    width: 420
    property bool chosen: false
    property bool keep: false

    SignInField {
        objectName: "email"
        width: 300
        iconName: "mail"
        hint: Strings.emailAddress
    }
    SignInField {
        objectName: "password"
        width: 300
        iconName: "lock"
        hint: Strings.password
        secret: true
        text: "secret1"
    }
    LocationRow {
        objectName: "row"
        width: 420
        title: "Tokyo"
        subtitle: "Tokyo, one server"
        iconUrl: ""
        hasArrow: false
        chosen: parent.chosen
    }
    MenuEntry {
        objectName: "keepEntry"
        width: 420
        iconName: "repeat"
        text: Strings.keepConnection
        checkable: true
        checked: parent.keep
    }
    Item {
        width: 420
        height: 300

        FailureBanner {
            objectName: "failureNotice"
            x: 20
            width: 380
        }
        StateAnnouncer {
            id: announcer
            objectName: "connectionAnnouncer"
        }
        Connections {
            target: ConnectionController
            function onStateChanged() {
                announcer.announce(ConnectionController.statusText)
            }
        }
    }
}
)";

// The events of the accessibility layer: type, object name and the object's accessible name
// as the event went out.
struct Event {
    QAccessible::Event type;
    QString object;
    QString name;
};
QList<Event> events;

void recordEvent(QAccessibleEvent *event) {
    if (!event->object())
        return;
    QAccessibleInterface *accessible = event->accessibleInterface();
    events.append({event->type(), event->object()->objectName(),
                   accessible ? accessible->text(QAccessible::Name) : QString()});
}

} // namespace

class ScreenReaderTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<LocalStore> m_store;
    MacDesktop m_mac;
    RecordingMethodChannel m_native{QString::fromLatin1(channel::desktopNative)};
    PathService m_paths{u"/var/folders/x y/T"_s, u"/"_s};
    std::unique_ptr<CoreProcess> m_core;
    HomeState m_state;
    std::unique_ptr<ViewStrings> m_strings;
    std::unique_ptr<PromptPresenter> m_presenter;
    std::unique_ptr<ConnectionController> m_controller;
    KeptClipboard m_clipboard;
    RecordingShell m_shell;
    std::unique_ptr<HomeActions> m_actions;
    std::unique_ptr<FailureNotice> m_notice;
    std::unique_ptr<QQmlEngine> m_engine;
    HostWindow m_host;
    std::optional<MessageRecorder> m_messages;
    QAccessible::UpdateHandler m_previous = nullptr;
    std::optional<ConnectFailure> m_failWith;

    QQuickItem *item(const QString &name) const { return findItem(m_host.window()->contentItem(), name); }
    static QAccessibleInterface *accessible(QQuickItem *target) {
        return target ? QAccessible::queryAccessibleInterface(target) : nullptr;
    }
    // The names OBJECT had when it appeared (ObjectShow), in order.
    static QStringList appearances(const QString &object) {
        QStringList names;
        for (const Event &event : std::as_const(events)) {
            if (event.object == object && event.type == QAccessible::ObjectShow)
                names << event.name;
        }
        return names;
    }

private Q_SLOTS:
    void initTestCase() {
        // The accessibility layer comes on once Qt has found the session's accessibility bus.
        QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "the session's accessibility bus is not there",
                                  10000);
        QVERIFY(m_dir.isValid());
        registerQmlModule();
        QVERIFY2(useApplicationFonts().isEmpty(), "the fonts load");
        m_messages.emplace();
        m_previous = QAccessible::installUpdateHandler(recordEvent);

        m_store =
            std::make_unique<LocalStore>(m_dir.filePath(u"preferences.conf"_s), KeyMaterial::generate());
        QVERIFY(m_store->load());
        m_core = std::make_unique<CoreProcess>(Platform::MacOS, m_paths, m_mac, DesktopPlugin(m_native));
        m_strings = std::make_unique<ViewStrings>(nullptr);
        m_strings->choose({u"en"_s});
        m_presenter = std::make_unique<PromptPresenter>(nullptr);
        m_controller = std::make_unique<ConnectionController>(m_state, *m_core, *m_presenter, m_paths);
        m_controller->setConnectSequence(
            [this](ConnectionController::Progress &) -> QCoro::Task<ConnectOutcome> {
                ConnectOutcome outcome;
                if (m_failWith) {
                    outcome.failure = m_failWith;
                    co_return outcome;
                }
                m_mac.markCoreRunning();
                outcome.connected = true;
                outcome.proxyName = u"Tokyo 1"_s;
                outcome.httpPort = 11086;
                outcome.socksPort = 11080;
                outcome.test = ConnectionTestResult::ok(42);
                co_return outcome;
            });
        m_actions = std::make_unique<HomeActions>(HomeActionsEnvironment{
            *m_store, *m_controller, *m_presenter, m_clipboard, m_shell, QStringLiteral(TALVEX_ASSET_DIR)});
        m_notice = std::make_unique<FailureNotice>(*m_controller);
        m_notice->followLanguage(*m_strings);

        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QString::fromLatin1(qmlImportPath));
        provideToQml(*m_engine, *m_controller);
        provideToQml(*m_engine, *m_presenter);
        provideToQml(*m_engine, *m_strings);
        provideToQml(*m_engine, *m_actions);
        provideToQml(*m_engine, *m_notice);
        const QString shown = m_host.show(*m_engine, kHostQml);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
    }

    void cleanup() {
        const QStringList warnings = m_messages->take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    }

    void cleanupTestCase() {
        m_host.reset();
        m_engine.reset();
        QAccessible::installUpdateHandler(m_previous);
        m_messages.reset();
    }

    void fieldsAreNamed_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << u"en"_s;
        QTest::newRow("zh") << u"zh_CN"_s;
    }
    void fieldsAreNamed() {
        QFETCH(QString, language);
        m_strings->choose({language});
        const Strings s;
        QAccessibleInterface *email = accessible(item(u"emailInput"_s));
        QAccessibleInterface *password = accessible(item(u"passwordInput"_s));
        QVERIFY(email && password);
        QCOMPARE(email->role(), QAccessible::EditableText);
        QCOMPARE(email->text(QAccessible::Name), s.emailAddress());
        QVERIFY(!email->state().passwordEdit);
        QCOMPARE(password->role(), QAccessible::EditableText);
        QCOMPARE(password->text(QAccessible::Name), s.password());
        QVERIFY(password->state().passwordEdit);
        // The eye toggle shows the password: still named, no longer a password field.
        QQuickItem *eye = item(u"passwordEye"_s);
        QVERIFY(pressAccessibly(eye));
        QTRY_VERIFY_WITH_TIMEOUT(!accessible(item(u"passwordInput"_s))->state().passwordEdit, 5000);
        QCOMPARE(accessible(item(u"passwordInput"_s))->text(QAccessible::Name), s.password());
        QVERIFY(pressAccessibly(eye));
        QTRY_VERIFY_WITH_TIMEOUT(accessible(item(u"passwordInput"_s))->state().passwordEdit, 5000);
        QCOMPARE(accessible(item(u"passwordInput"_s))->text(QAccessible::Name), s.password());
        m_strings->choose({u"en"_s});
    }

    void failureIsAnAlertAndStatesAreAnnounced() {
        events.clear();
        // A failed attempt: the alert appears with its sentence.
        m_failWith = ConnectFailure{ConnectFailure::Stage::Backend, u"stand-in failure"_s};
        QVERIFY(finishedWithin(m_controller->toggleConnection()));
        const QString sentence = m_controller->lastFailureText();
        QVERIFY(!sentence.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(appearances(u"failureNotice"_s).contains(sentence), 5000);
        QAccessibleInterface *alert = accessible(item(u"failureNotice"_s));
        QCOMPARE(alert->role(), QAccessible::AlertMessage);
        QCOMPARE(alert->text(QAccessible::Name), sentence);
        QCOMPARE(accessible(item(u"failureNoticeClose"_s))->text(QAccessible::Name), Strings().closeNotice());

        // Connected: the notification appears with the new state (the notice goes with the
        // press).
        m_failWith.reset();
        QVERIFY(finishedWithin(m_controller->toggleConnection()));
        QVERIFY(m_controller->isConnected());
        QTRY_VERIFY_WITH_TIMEOUT(appearances(u"connectionAnnouncer"_s).contains(Strings().connected()), 5000);
        QCOMPARE(accessible(item(u"connectionAnnouncer"_s))->role(), QAccessible::Notification);
        QVERIFY(!item(u"failureNotice"_s)->isVisible());
        QVERIFY(finishedWithin(m_controller->toggleConnection()));
        QTRY_VERIFY_WITH_TIMEOUT(appearances(u"connectionAnnouncer"_s).endsWith(Strings().disconnect()),
                                 5000);
    }

    void checkedStatesAreSaid() {
        QQuickItem *root = m_host.item();
        QAccessibleInterface *row = accessible(item(u"row"_s));
        QAccessibleInterface *keep = accessible(item(u"keepEntry"_s));
        QVERIFY(!row->state().checked);
        QCOMPARE(keep->role(), QAccessible::CheckBox);
        QVERIFY(keep->state().checkable);
        QVERIFY(!keep->state().checked);
        events.clear();
        root->setProperty("chosen", true);
        root->setProperty("keep", true);
        QTRY_VERIFY_WITH_TIMEOUT(row->state().checked, 5000);
        QVERIFY(keep->state().checked);
        root->setProperty("chosen", false);
        root->setProperty("keep", false);
        QTRY_VERIFY_WITH_TIMEOUT(!row->state().checked, 5000);
        QVERIFY(!keep->state().checked);
    }
};

// Runs the tests again inside a session of their own: a virtual display and a D-Bus session
// whose accessibility bus switches Qt's accessibility layer on.
int main(int argc, char **argv) {
    if (!qEnvironmentVariableIsSet("TALVEX_SCREEN_READER_SESSION")) {
        setenv("TALVEX_SCREEN_READER_SESSION", "1", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        // Qt Quick's software renderer, as the client draws without a GPU: Mesa's llvmpipe
        // registers its compiled code's unwind tables while holding the unwinder's lock, and
        // in a sanitizer build an allocation there walks the stack through that same lock.
        setenv("QT_QUICK_BACKEND", "software", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::vector<char *> command{const_cast<char *>("xvfb-run"),
                                    const_cast<char *>("-a"),
                                    const_cast<char *>("-s"),
                                    const_cast<char *>("-screen 0 1280x1024x24 -nolisten tcp"),
                                    const_cast<char *>("dbus-run-session"),
                                    const_cast<char *>("--")};
        for (int i = 0; i < argc; ++i)
            command.push_back(argv[i]);
        command.push_back(nullptr);
        execvp(command.front(), command.data());
        std::perror("xvfb-run (scripts/setup installs it)");
        return 127;
    }
    // The accessibility bus starts when someone asks for it, as a screen reader does; Qt only
    // waits for it to appear.
    if (std::system("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                    "org.a11y.Bus.GetAddress > /dev/null") != 0) {
        std::fputs("the accessibility bus did not start (at-spi2-core, scripts/setup)\n", stderr);
        return 1;
    }
    QGuiApplication app(argc, argv);
    ScreenReaderTest tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "test_ui_screen_reader.moc"
