#pragma once

// What the home screen's controls do beyond the connect button, decided here so the view
// only forwards presses:
//
//   share            asks (Tips: "Share app to friends"); Ok opens the configuration's
//                    appUrl with the user's e-mail in the system browser and puts the
//                    same link on the clipboard with a notice. The link is meant for other
//                    people, so it never carries the user's session token.
//   otherPlatforms   asks (Tips: "Use VPN on more platforms"); Ok opens the
//                    configuration's pcLinkGuideUrl in the system browser.
//   reset            asks (Tips: "Network error, try reset vpn setting"); Ok wipes the
//                    preferences, ends a running core and switches the system proxy off
//                    (also without a core, as Exit does) and ends the process.
//   locationSelected the location list's choice: stored as the selection; without a
//                    running core it presses the connect button; while connected to
//                    another choice it reconnects (disconnect, then connect) to the new one.
//
// It also carries the start-up page's wait (two seconds plus the stored configuration's
// launchTime), the page changes the application asks for, and where the views find the
// pictures of the assets folder.
//
// The system browser cannot be given request headers, so links open without the
// "referrer" header the service would like; the link itself carries everything else.

#include "backend/records.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQmlIntegration>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class AppShell;
class Clipboard;
class ConnectionController;
class ConnectionPrompts;
class LocalStore;

struct HomeActionsEnvironment {
    LocalStore &store;
    ConnectionController &controller;
    ConnectionPrompts &prompts;
    Clipboard &clipboard;
    AppShell &shell;
    // The folder with images/, icons/ and fonts/ (the build's or the installation's assets).
    QString assetFolder;
};

class HomeActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static constexpr std::chrono::milliseconds splashFixedWait{2000};

    explicit HomeActions(HomeActionsEnvironment env, QObject *parent = nullptr);
    ~HomeActions() override;

    // The instance given to the engine with provideToQml().
    static HomeActions *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // The title bar's buttons, each started in the controller's task scope.
    Q_INVOKABLE void share();
    Q_INVOKABLE void otherPlatforms();
    Q_INVOKABLE void reset();
    // The menu button. The side menu answers menuRequested.
    Q_INVOKABLE void openMenu();
    // The home screen is on screen (after the start-up page); emits homeShown once.
    Q_INVOKABLE void screenShown();

    // A file URL of assets/images/NAME and of assets/icons/NAME.svg.
    Q_INVOKABLE QUrl image(const QString &name) const;
    Q_INVOKABLE QUrl icon(const QString &name) const;

    // The variable part of the start-up page's wait: the stored configuration's launchTime
    // (2000 when it has none), 0 when nothing usable is stored or it is negative.
    static std::chrono::milliseconds launchTime(const LocalStore &store);
    // Share's link: APP_URL, "?token=&email=", the e-mail as a URI component (empty when
    // there is no user), so a "+" or "&" in an address reaches the page as it is. The token
    // stays empty even for a signed-in user: whoever receives the link (a friend, a chat,
    // the clipboard history) must not get the session with it.
    static QString shareLink(const QString &appUrl, const std::optional<UserRecord> &user);

    // The steps themselves, awaitable for tests.
    QCoro::Task<> runShare();
    QCoro::Task<> runOtherPlatforms();
    QCoro::Task<> runReset();
    QCoro::Task<> locationSelected(QList<talvex::ServerRecord> servers);

    // Asks the view to replace the start-up page with the home screen.
    void requestHome();

Q_SIGNALS:
    void homeRequested();
    void homeShown();
    void menuRequested();

private:
    // The stored configuration, or none (a damaged one is logged).
    std::optional<ServerConfig> storedConfig() const;

    HomeActionsEnvironment m_env;
    bool m_homeShown = false;
};

} // namespace talvex
