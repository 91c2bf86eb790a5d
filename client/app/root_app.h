#pragma once

// The desktop application around the client: the view objects (texts, prompts, location
// list, account, home actions), the client built by the composition root over them, the
// QML engine with the window, and the application's side of the home screen (screen
// events, clipboard, success overlay, screen locale) and of leaving (close the window,
// end the process).
//
// Start-up: start() loads the window invisibly, sizes it to a fixed 420 x 840, centres it,
// titles it "Talvex" and shows it once its scene (the start-up page) is complete, so the
// first frame on screen is the start-up page. On a screen whose free area (without panels
// and docks) cannot hold that size with the window's frame, the window is made as large as
// fits, with the same aspect, and the views scale down with it; it is placed inside the free
// area, and placed again when the screen or its free area changes. After that first frame the start-up page
// waits two seconds plus the stored launchTime, then the home screen replaces it and the
// home screen's start routine runs.
//
// Memory: a connect or disconnect frees much of what it allocated (the core's start, the
// connected view's parts, the tests' requests), but the C library's allocator keeps freed
// pages inside its heap; two seconds after the connection state last changed (and after the
// home screen replaced the start-up page) they are handed back to the system.
//
// Leaving: closing the window ends the client as the tray's Exit does (core ended, system
// proxy off, then the process ends); the window is hidden at once and closes with the
// process.

#include "app/composition_root.h"
#include "connection/app_shell.h"
#include "connection/home_routines.h"

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QQmlApplicationEngine;

namespace talvex {

class AccountState;
class FailureNotice;
class TrafficMonitor;
class TrayController;
class UnixSignalHandler;
class HomeActions;
class ImageNetworkFactory;
class LocationsModel;
class PremiumActions;
class PromptPresenter;
class SideMenuActions;
class SignInForms;
class ViewStrings;

struct RootAppOptions {
    // The client's options; prompts, screen and shell are the application's own (set here).
    CompositionOptions client;
    // The fixed part of the start-up page's wait (2 s).
    std::chrono::milliseconds splashFixedWait{2000};
    // The languages to choose from, most preferred first; empty: the operating system's.
    QStringList languages;
    // Ends the process; empty: leaves the application's event loop with the code.
    std::function<void(int)> endProcess;
    // Opens links in the system browser; empty: QDesktopServices.
    std::function<bool(const QUrl &)> openUrl;
    // Where texts, pictures and the window icon come from; empty: the client's assets folder.
    QString assetFolder;
    // The disk cache of the pictures the views load from the network (location flags); empty:
    // the application's cache folder.
    QString imageCacheFolder;
    // Called with a short name as each stage of the start completes ("store", "engine",
    // "fonts", "window", "shown"); empty: nothing is reported.
    std::function<void(const char *)> reportStage;
};

class RootApp : public QObject, public HomeScreenHost, public AppShell {
    Q_OBJECT

public:
    // Needs a QApplication (or at least a QGuiApplication) to exist.
    explicit RootApp(RootAppOptions options, QObject *parent = nullptr);
    ~RootApp() override;

    // Loads the fonts and the window and shows it. False when the window did not load (the
    // QML errors are logged).
    bool start();

    QQuickWindow *window() const { return m_window; }
    QQmlApplicationEngine &engine() { return *m_engine; }
    CompositionRoot &client() { return *m_client; }
    PromptPresenter &prompts() { return *m_prompts; }
    ViewStrings &strings() { return *m_strings; }
    LocationsModel &locations() { return *m_locations; }
    AccountState &account() { return *m_account; }
    HomeActions &actions() { return *m_actions; }
    PremiumActions &premium() { return *m_premium; }
    SideMenuActions &sideMenu() { return *m_sideMenu; }
    TrafficMonitor &traffic() { return *m_traffic; }
    SignInForms &signIn() { return *m_signIn; }
    TrayController &tray() { return *m_tray; }
    FailureNotice &failureNotice() { return *m_failureNotice; }
    // The home screen replaced the start-up page.
    bool homeShowing() const { return m_homeShowing; }

    // Switches every text of the window to the first supported of LOCALES (most preferred
    // first); the operating system's languages when empty.
    void chooseLanguage(const QStringList &locales);

    // HomeScreenHost
    void subscribeScreenEvents(std::function<void(AppLifecycle)> onLifecycle,
                               std::function<void()> onFocus) override;
    Clipboard &clipboard() override { return m_clipboard; }
    void showSuccessOverlay(const QString &text, std::chrono::milliseconds duration) override;
    QLocale screenLocale() const override;

    // AppShell
    void closeMainWindow() override;
    QCoro::Task<> popNavigator() override;
    void endProcess(int exitCode) override;

    // Closing the window: the same clean exit as the tray's Exit.
    void quit();
    // Another start of the client asked for the window: it is shown, raised and activated.
    // False (and nothing shown) while the client is ending.
    bool bringWindowForward();

    // The window's size on a screen whose free area is AREA, for a frame with MARGINS: the
    // design size, or the largest size of the same aspect that fits with the frame.
    static QSize fittedWindowSize(const QRect &area, const QMargins &frame);
    // Where the frame's top-left corner goes for a window of SIZE with MARGINS: centred in
    // AREA, and never above or left of it.
    static QPoint fittedFramePosition(const QRect &area, const QSize &size, const QMargins &frame);

Q_SIGNALS:
    // The window drew its first frame (the start-up page).
    void firstFrameShown();
    // The home screen is on screen and its start routine was started.
    void homeStarted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void reportStage(const char *stage) const;
    void loadFonts();
    void placeWindow();
    // Places the window again when it no longer fits its screen (the frame became known,
    // the screen or its free area changed).
    void refitWindow();
    void followScreen(QScreen *screen);
    void onFirstFrame();
    void onHomeShown();
    void connectScreenEvents();

    RootAppOptions m_options;
    std::unique_ptr<PromptPresenter> m_prompts;
    std::unique_ptr<ViewStrings> m_strings;
    SystemClipboard m_clipboard;
    std::unique_ptr<CompositionRoot> m_client;
    std::unique_ptr<LocationsModel> m_locations;
    std::unique_ptr<AccountState> m_account;
    std::unique_ptr<HomeActions> m_actions;
    std::unique_ptr<PremiumActions> m_premium;
    std::unique_ptr<SideMenuActions> m_sideMenu;
    std::unique_ptr<TrafficMonitor> m_traffic;
    std::unique_ptr<SignInForms> m_signIn;
    std::unique_ptr<TrayController> m_tray;
    std::unique_ptr<FailureNotice> m_failureNotice;
    std::unique_ptr<UnixSignalHandler> m_signals;
    // The engine's network access (pictures through a disk cache); outlives the engine.
    std::unique_ptr<ImageNetworkFactory> m_imageNetwork;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    // The window as the event filter sees it: compared by identity only, so that events sent
    // while the window is being destroyed (no longer a QQuickWindow) are never downcast.
    const QObject *m_windowObject = nullptr;
    std::function<void(AppLifecycle)> m_onLifecycle;
    std::function<void()> m_onFocus;
    bool m_screenEventsConnected = false;
    bool m_firstFrame = false;
    // Hands the heap's free pages back to the system once the connection state has rested.
    QTimer m_heapTrim;
    bool m_homeShowing = false;
    bool m_quitting = false;
    QMetaObject::Connection m_screenArea;
};

} // namespace talvex
