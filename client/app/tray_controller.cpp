/*
 * Keeps one tray icon, its tooltip and its menu in step with the connection, the store and the
 * language. A connection change touches just the icon and tooltip, while a change of the stored
 * user or keep-connection queues a full rebuild. The menu items do not alter the menu themselves:
 * they write to the store, start a task or raise the window, and a store change comes back as a
 * rebuild. setUp attaches the menu and builds it before showing the icon, so platform, asset
 * folder and window belong before it.
 */
#include "app/tray_controller.h"

#include "connection/app_shell.h"
#include "connection/async_tasks.h"
#include "connection/connection_controller.h"
#include "connection/home_routines.h"
#include "connection/home_state.h"
#include "core/data_folder.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "storage/preference_keys.h"
#include "ui/terminal_copy.h"
#include "ui/traffic_monitor.h"
#include "ui/view_strings.h"

#include <QActionGroup>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMenu>
#include <QWindow>

Q_LOGGING_CATEGORY(lcTray, "talvex.tray")

namespace talvex {

TrayController::TrayController(ConnectionController &controller, LocalStore &store, AppShell &shell,
                               Clipboard &clipboard, QObject *parent)
    : QObject(parent), m_controller(controller), m_store(store), m_shell(shell), m_clipboard(clipboard),
      m_platform(controller.platform()), m_assetFolder(AssetStore::defaultFolder()),
      m_menu(std::make_unique<QMenu>()), m_tray(new QSystemTrayIcon(this)),
      m_tasks(new TaskScope(this, "tray")) {
    connect(m_tray, &QSystemTrayIcon::activated, this, &TrayController::activated);
    // The menu does not depend on the connection state, so a change of it needs no rebuild.
    connect(&m_controller, &ConnectionController::stateChanged, this, [this] {
        updateIcon();
        updateToolTip();
    });
    // The menu shows the stored user (its premium decides the keep-connection submenu) and
    // the stored keep-connection; an empty key is the whole store cleared (a reset).
    m_store.onChange(this, [this](const QString &key) {
        if (key.isEmpty() || key == QLatin1String(preferences::loginInfo.key) ||
            key == QLatin1String(preferences::keepConnection.key)) {
            scheduleRebuild();
        }
    });
}

// Members are destroyed before the QObject base deletes its children, so the menu, held by a
// unique_ptr, dies while the icon, a child, still exists.
TrayController::~TrayController() {
    // The icon lets go of the menu before the menu goes.
    m_tray->setContextMenu(nullptr);
}

void TrayController::setTrafficMonitor(TrafficMonitor *monitor) {
    // Without the disconnect a replaced monitor would go on driving the tooltip. The pointer is a
    // QPointer, so a monitor destroyed in the meantime reads as null here.
    if (m_monitor) {
        m_monitor->disconnect(this);
    }
    m_monitor = monitor;
    if (monitor) {
        connect(monitor, &TrafficMonitor::sampled, this, &TrayController::updateToolTip);
    }
}

void TrayController::followLanguage(ViewStrings &strings) {
    connect(&strings, &ViewStrings::languageChanged, this, &TrayController::rebuild);
}

// With "X.app/Contents/assets" on macOS, cleanPath folds the ".." and gives
// "X.app/Contents/Resources/AppIcon.icns". With "/opt/x" on Linux and connected set, the result is
// "/opt/x/images/app_icon_connected.png".
QString TrayController::iconPath(Platform platform, const QString &assetFolder, bool connected) {
    const QString name = connected ? QStringLiteral("app_icon_connected") : QStringLiteral("app_icon");
    switch (platform) {
    case Platform::Windows:
        return QDir::cleanPath(assetFolder + QStringLiteral("/images/") + name + QStringLiteral(".ico"));
    case Platform::MacOS:
        // The bundle's icon resource: Contents/Resources beside the assets of Contents/.
        return QDir::cleanPath(assetFolder + QStringLiteral("/../Resources/") +
                               (connected ? QStringLiteral("AppIconConnected") : QStringLiteral("AppIcon")) +
                               QStringLiteral(".icns"));
    default:
        return QDir::cleanPath(assetFolder + QStringLiteral("/images/") + name + QStringLiteral(".png"));
    }
}

void TrayController::setUp() {
    m_tray->setContextMenu(m_menu.get());
    // Comes before show(), because Qt expects a tray icon to have its image when it becomes
    // visible.
    rebuild();
    // On X11 Qt adds a visible icon as soon as a tray exists, also one that starts later;
    // elsewhere (Wayland's status notifier, Windows, macOS) the tray is there or never is.
    if (QSystemTrayIcon::isSystemTrayAvailable() || QGuiApplication::platformName() == QLatin1String("xcb")) {
        m_tray->show();
    } else {
        qCInfo(lcTray) << "no system tray here: the window is the way to use the client";
    }
}

void TrayController::scheduleRebuild() {
    // The exchange sets the flag and returns its former value, so the first request queues a build
    // and later ones leave here.
    if (std::exchange(m_rebuildScheduled, true)) {
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A direct rebuild() in the meantime clears the flag, and this queued call then has
            // nothing left to do.
            if (m_rebuildScheduled) {
                rebuild();
            }
        },
        Qt::QueuedConnection);
}

void TrayController::rebuild() {
    // Cleared before the build, so that a store change reported while it runs can queue another
    // one.
    m_rebuildScheduled = false;
    buildMenu();
    updateIcon();
    updateToolTip();
    Q_EMIT menuRebuilt();
}

void TrayController::buildMenu() {
    const Strings strings;
    m_menu->clear();
    m_menu->setTitle(strings.mainTitle());

    QAction *show = m_menu->addAction(strings.show());
    connect(show, &QAction::triggered, this, &TrayController::showWindow);
    m_menu->addSeparator();

    const std::optional<UserRecord> user = m_store.readUser();
    // No stored user, a user without the premium field and one with an empty field all hide the
    // keep-connection submenu.
    const bool premium = user && user->premium && !user->premium->isEmpty();
    if (premium) {
        QMenu *keep = m_menu->addMenu(strings.keepConnection());
        // An action group is exclusive by default: choosing one item unchecks the other.
        auto *choice = new QActionGroup(keep);
        const bool kept = m_store.isKeepConnection();
        QAction *on = keep->addAction(strings.keepAlwaysOn());
        QAction *off = keep->addAction(strings.keepAlwaysOff());
        for (QAction *action : {on, off}) {
            action->setCheckable(true);
            choice->addAction(action);
        }
        on->setChecked(kept);
        off->setChecked(!kept);
        // setChecked emits toggled, not triggered, so the initial check marks above do not write
        // to the store.
        connect(on, &QAction::triggered, this, [this] { setKeepConnection(true); });
        connect(off, &QAction::triggered, this, [this] { setKeepConnection(false); });
        m_menu->addSeparator();
    }

    QAction *copy = m_menu->addAction(strings.copyTerminalCommand());
    connect(copy, &QAction::triggered, this, [this] { m_tasks->start(copyTerminalCommand()); });
    m_menu->addSeparator();

    QAction *exit = m_menu->addAction(strings.exit());
    connect(exit, &QAction::triggered, this, &TrayController::exit);
}

void TrayController::updateIcon() {
    const QString path = iconPath(platform(), m_assetFolder, m_controller.isConnected());
    if (path == m_iconPath) {
        return;
    }
    // Remembered before the file check, so a missing file is logged once per change of path and
    // not at every rebuild.
    m_iconPath = path;
    if (!QFileInfo::exists(path)) {
        qCWarning(lcTray).noquote() << "the tray icon" << path << "is missing";
    }
    m_tray->setIcon(QIcon(path));
}

QString TrayController::toolTip() const {
    const Strings strings;
    QString text = strings.mainTitle();
    // Until the first sample there are no figures to show, so the tooltip stays at the title
    // alone.
    if (m_controller.isConnected() && m_monitor && m_monitor->samples() > 0) {
        text += QStringLiteral("\n\u2191 ") + m_monitor->upText() + QStringLiteral("  \u2193 ") +
                m_monitor->downText();
    }
    return text;
}

void TrayController::updateToolTip() {
    const QString text = toolTip();
    if (m_tray->toolTip() != text) {
        m_tray->setToolTip(text);
    }
}

void TrayController::showWindow() {
    if (!m_window) {
        return;
    }
    // Clears just the minimized bit, so a window that was maximized before comes back maximized.
    m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

QCoro::Task<> TrayController::copyTerminalCommand() {
    // With no core, or one of an earlier run whose ports are unknown, nothing is copied.
    co_await talvex::copyTerminalCommand(m_controller, m_clipboard, platform());
}

void TrayController::setKeepConnection(bool keep) {
    // Success needs no rebuild here: the store's change notice for this key schedules one.
    if (!m_store.setKeepConnection(keep)) {
        qCWarning(lcTray) << "keep-connection could not be stored";
    }
}

void TrayController::exit() {
    if (m_exiting) {
        return;
    }
    // Set before the handler runs and not reset afterwards, so a call that comes back here from
    // within the handler returns at once.
    m_exiting = true;
    if (m_onExit) {
        m_onExit();
        return;
    }
    // Started in the controller's task scope, not in the tray's own one that holds the copying.
    m_controller.tasks().start(m_controller.quitApplication(m_shell));
}

void TrayController::activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) {
        showWindow();
    }
}

} // namespace talvex
