#pragma once

// The home screen's routines on its own life events, without the screen itself:
//
//   onScreenStart   once, when the screen's state is created: event subscriptions, the
//                   native terminate handler, ending a core left by an earlier run, the
//                   notification-permission prompt, the privacy agreement (agreed: the
//                   start continuation; declined: quit), the watcher timer, "onResume".
//   onAppResumed    each return to the foreground: the privacy agreement unless its
//                   dialog is already open (agreed: the resume continuation; declined:
//                   quit; closed without an answer: nothing), "onResume".
//   onWindowFocus   each focus of the main window: the focus check, the process-wide
//                   locale and, once the privacy terms are agreed to, the signed-in user
//                   refreshed, the payment marker on the clipboard and the due refresh.
//
// On the desktop every activation of the window is both a return to the foreground and a
// focus. So that switching windows costs nothing, the configuration and the server list are
// fetched at start and then at most once per refreshSpacingMs (by whichever of the two events
// comes first); only the user refresh (one at a time) and the payment check run at every
// focus. The update prompt is shown at most once per start; a forced update asks again, at
// most once per refreshSpacingMs.
//
// Before the privacy terms are agreed to nothing is sent: the focus then only re-checks the
// core (a local look at the processes) and the locale.
//
// Steps that start work "without waiting" run as tasks of this object's TaskScope (the
// watcher's ticks too); the routines object lives as long as the process. whenSettled()
// completes once no such task is left, for tests and for an orderly shutdown.
//
// Failures follow one rule: a failed backend request leaves everything stored as it was;
// a native method that answers with an error yields the step's default; a native method
// the platform does not provide at all ends the chain of steps that follow it.
//
// The user is only ever talked to through ConnectionPrompts (dialogs, notices, the
// browser) and HomeScreenHost (the success overlay and the clipboard).

#include "backend/backend_client.h"
#include "backend/records.h"
#include "connection/app_shell.h"
#include "connection/async_tasks.h"
#include "system/native_calls.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QClipboard;

namespace talvex {

class ConnectionController;
class HomeState;
class IncomingCalls;
class LocalStore;

// The application's life-cycle states as the toolkit reports them; only Resumed is acted on.
enum class AppLifecycle { Resumed, Inactive, Paused, Detached };
// Active is Resumed, Inactive is Inactive, Suspended is Paused, Hidden is Detached.
AppLifecycle appLifecycleFromQt(Qt::ApplicationState state);

// The text of the system clipboard.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // None when the clipboard holds no text.
    virtual std::optional<QString> text() const = 0;
    virtual void setText(const QString &text) = 0;
};

// A Clipboard over a QClipboard (QGuiApplication::clipboard() in the application).
class SystemClipboard : public Clipboard {
public:
    explicit SystemClipboard(QClipboard *clipboard) : m_clipboard(clipboard) {}
    std::optional<QString> text() const override;
    void setText(const QString &text) override;

private:
    QClipboard *m_clipboard;
};

// What the routines need from the screen beyond dialogs and notices. The user interface
// implements it.
class HomeScreenHost {
public:
    virtual ~HomeScreenHost() = default;

    // From now on, delivers each change of the application's life-cycle state to
    // ON_LIFECYCLE and each focus of the main window to ON_FOCUS. Called once.
    virtual void subscribeScreenEvents(std::function<void(AppLifecycle)> onLifecycle,
                                       std::function<void()> onFocus) = 0;
    virtual Clipboard &clipboard() = 0;
    // The success overlay: a check symbol and TEXT over a mask, gone after DURATION.
    virtual void showSuccessOverlay(const QString &text, std::chrono::milliseconds duration) = 0;
    // The locale the screen shows its texts in.
    virtual QLocale screenLocale() const = 0;
};

// What the routines use beyond the controller (which brings the state, the core and the
// prompts).
struct HomeEnvironment {
    LocalStore &store;
    HomeScreenHost &host;
    AppShell &shell;
    DesktopPlugin desktop;
    SsPlugin ss;
    // Where the "appTerminate" handler goes; none: no handler is installed.
    IncomingCalls *incoming = nullptr;
    // Settings of a fresh BackendClient for each request sequence; empty: the build's, with
    // the store above.
    std::function<BackendSettings()> backendSettings;
    // Milliseconds since the epoch; empty: the system clock.
    std::function<qint64()> nowMs;
    // The client's build number, compared with the configuration's minVersion.
    int buildNumber = 0;
};

class HomeScreenRoutines : public QObject {
    Q_OBJECT
public:
    // Watcher period when no usable configuration is stored.
    static constexpr qint64 defaultWatcherPeriodMs = 300000;
    // The native-state check runs at most one connection test per this many milliseconds.
    static constexpr qint64 resumeTestSpacingMs = 30000;
    // The configuration and the server list are fetched again at most this often after the
    // start; a forced update prompt that was answered asks again at most this often.
    static constexpr qint64 refreshSpacingMs = 60000;
    static constexpr std::chrono::milliseconds paymentOverlayDuration{5000};
    // The event reported through "logEvent" by the start and the resume.
    static constexpr char resumeEventName[] = "onResume";

    // ENV.buildNumber 0 means the build's number.
    HomeScreenRoutines(ConnectionController &controller, HomeEnvironment env, QObject *parent = nullptr);
    ~HomeScreenRoutines() override;

    // The three life events. Each completes once its steps have been started; what they
    // started runs on (see whenSettled). A second onScreenStart does nothing.
    QCoro::Task<> onScreenStart();
    QCoro::Task<> onAppResumed(AppLifecycle lifecycle);
    QCoro::Task<> onWindowFocus();

    // Completes when no detached task of this object runs any more.
    QCoro::Task<> whenSettled();
    int runningTasks() const;

    // The steps, each usable on its own.

    // True at once when the agreement is stored; otherwise asks (not dismissible) with
    // privacyDialogOpen set while the dialog shows. Agree stores the agreement.
    QCoro::Task<std::optional<bool>> privacyGate();
    // Closes the window, ends a running core with the system proxy and ends the process (0).
    QCoro::Task<> quitApplication();
    // Stores a fetched configuration: at start with the cache wipe first (when the
    // configuration asks for it), on resume without a wipe and with the base URLs first.
    void storeServerConfig(const ServerConfig &config, bool atStart);
    // "bypass_china" (also when nothing is stored) is written again through the route
    // setter, so "key_route" and "bypass-lan-china" both exist; "all" is left alone.
    void normaliseRoute();
    // Asks "GET_VPN_RUNNING" and runs nativeStateCheck with the answer (an error: false).
    QCoro::Task<> checkNativeState(bool atStart);
    // isConnected follows VPN_RUNNING; at start the rating prompt check is started; then at
    // most one connection test per resumeTestSpacingMs, and a reconnect offer when the
    // test failed while the native side still reports the VPN running.
    QCoro::Task<> nativeStateCheck(bool vpnRunning, bool atStart);
    // On resume: "GET_SS_RUNNING" (an error: 0) sets isConnected (0 or 3: false, 1 or 2:
    // true, others: unchanged), then the native-state check runs without its rating step.
    QCoro::Task<> resyncFromTunnelStatus();
    QCoro::Task<> updatePromptCheck();
    QCoro::Task<> ratingPromptCheck();
    QCoro::Task<> notificationPermissionPrompt();
    QCoro::Task<> showNews();
    // The signed-in user signed in again with the stored token; a user who has just become
    // premium gets keep-connection switched on. A refresh that finds one running does nothing.
    QCoro::Task<> refreshUser();
    // Acts once on the Base64 payment marker on the clipboard.
    void checkPaymentSuccess();
    // The watcher period the stored configuration asks for.
    qint64 watcherPeriodMs() const;

Q_SIGNALS:
    // No detached task of this object runs any more.
    void settled();

private:
    QCoro::Task<> startContinuation();
    QCoro::Task<> resumeContinuation();
    QCoro::Task<> gateAtStart();
    QCoro::Task<> gateOnResume();
    // Configuration and server list requested at once; the list is stored after the
    // configuration, so a wipe the configuration asks for cannot remove the new list.
    QCoro::Task<> refreshConfigAndServerList(bool atStart);
    // The refresh of a return or a focus (no cache wipe), unless one runs, or one began less
    // than refreshSpacingMs ago and a configuration is stored.
    QCoro::Task<> refreshIfDue();
    // refreshConfigAndServerList, marked as running and timed for refreshIfDue.
    QCoro::Task<> refresh(bool atStart);
    bool privacyAgreed() const;
    QCoro::Task<> resyncFromCore();
    QCoro::Task<> focusCoreCheck();
    QCoro::Task<> requestTrackingPermission();
    QCoro::Task<> stopLeftCore();
    QCoro::Task<> logResumeEvent();
    void startWatcher();

    // Runs TASK to its end without the caller waiting; counted for whenSettled.
    void detach(QCoro::Task<> task);
    BackendSettings backendSettings() const;
    qint64 now() const;

    ConnectionController &m_controller;
    HomeState &m_state;
    HomeEnvironment m_env;
    bool m_started = false;
    bool m_watcherTickRunning = false;
    bool m_updatePromptOpen = false;
    bool m_userRefreshRunning = false;
    bool m_refreshRunning = false;
    // When the update prompt was last answered in this run; none: not yet asked.
    std::optional<qint64> m_updateAnsweredAt;
    // When the last configuration and server list refresh began; none: not yet.
    std::optional<qint64> m_lastRefreshAt;
    TaskScope *m_tasks;
};

} // namespace talvex
