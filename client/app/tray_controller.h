#pragma once

// The icon in the system tray and its menu: the desktop's second way to reach the client
// besides the window. The menu brings the window back, copies the terminal proxy command
// while a core runs, switches keep-connection on and off for premium users, and quits the
// client with clean-up (core ended, system proxy off). A click on the icon with the
// primary button shows the window; other clicks do nothing.
//
// The menu is built from the stored user, the stored keep-connection and the current
// language. It is built again whenever one of them changes, whoever changed it (a sign-in
// or sign-out, a refresh that made the user premium, a payment that switched
// keep-connection on, a reset, the menu's own items), so its submenu and check marks never
// lag behind. The icon shows whether the client is connected, and the tooltip the live
// speed while it is.
//
// Where no tray exists (a desktop without a notification area), nothing is shown and the
// window stays the way to use the client: its side menu then offers keep-connection and the
// terminal command itself. The icon appears by itself when a tray starts later.

#include "system/platform.h"
#include "ui/traffic_monitor.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWindow>

#include <QCoroTask>

#include <functional>
#include <memory>

class QMenu;

namespace talvex {

class AppShell;
class Clipboard;
class ConnectionController;
class LocalStore;
class TaskScope;
class ViewStrings;

class TrayController : public QObject {
    Q_OBJECT
public:
    // The controller (connection state, the core, the Exit sequence), the store (the user
    // and keep-connection), the application shell (what Exit closes and ends) and the
    // clipboard the terminal command goes to. All must outlive the tray.
    TrayController(ConnectionController &controller, LocalStore &store, AppShell &shell, Clipboard &clipboard,
                   QObject *parent = nullptr);
    ~TrayController() override;

    // ---- wiring (before setUp) -------------------------------------------------------------
    // The main window that Show brings back.
    void setWindow(QWindow *window) { m_window = window; }
    // The platform whose icon and terminal command the tray uses; by default the core's.
    void setPlatform(Platform platform) { m_platform = platform; }
    // Where the icon files are; by default the application's asset folder.
    void setAssetFolder(QString folder) { m_assetFolder = std::move(folder); }
    // The tooltip shows its speed figures while connected.
    void setTrafficMonitor(TrafficMonitor *monitor);
    // What Exit runs instead of the controller's Exit sequence: the application's own clean
    // exit, so that the window's close, a signal and the tray end the client through one path.
    void setExitHandler(std::function<void()> onExit) { m_onExit = std::move(onExit); }
    // Rebuilds the menu and texts whenever STRINGS changes its language.
    void followLanguage(ViewStrings &strings);

    // Sets the icon, tooltip and menu for the stored user and shows the icon in the tray.
    void setUp();
    // Builds the menu and texts again: the stored user as it is now, the current language.
    void rebuild();
    // Builds the menu again once control is back in the event loop (an item's action may
    // be what changed the store, and its menu must outlive its own signal); several
    // requests before then build it once.
    void scheduleRebuild();

    // The icon file for PLATFORM under ASSET_FOLDER: "images/app_icon.ico" on Windows,
    // the bundle's "AppIcon.icns" on macOS, "images/app_icon.png" elsewhere; with
    // CONNECTED the "app_icon_connected" variant with its status mark.
    static QString iconPath(Platform platform, const QString &assetFolder, bool connected);

    Platform platform() const { return m_platform; }
    QMenu *menu() const { return m_menu.get(); }
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QString currentIconPath() const { return m_iconPath; }
    QString toolTip() const;

    // ---- the menu's actions ----------------------------------------------------------------
    // Shows the main window, brings it to the front and gives it the focus.
    void showWindow();
    // Puts the terminal proxy command on the clipboard when a core runs; nothing otherwise.
    QCoro::Task<> copyTerminalCommand();
    // Stores keep-connection.
    void setKeepConnection(bool keep);
    // The controller's Exit sequence; a second Exit while it runs does nothing.
    void exit();
    // An event of the tray icon: the primary click shows the window.
    void activated(QSystemTrayIcon::ActivationReason reason);

    // Tasks the menu started (copying, Exit).
    TaskScope &tasks() { return *m_tasks; }

Q_SIGNALS:
    // The menu was built again.
    void menuRebuilt();

private:
    void buildMenu();
    void updateIcon();
    void updateToolTip();

    ConnectionController &m_controller;
    LocalStore &m_store;
    AppShell &m_shell;
    Clipboard &m_clipboard;
    QPointer<QWindow> m_window;
    QPointer<TrafficMonitor> m_monitor;
    Platform m_platform;
    QString m_assetFolder;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray;
    TaskScope *m_tasks;
    QString m_iconPath;
    bool m_exiting = false;
    bool m_rebuildScheduled = false;
    std::function<void()> m_onExit;
};

} // namespace talvex
