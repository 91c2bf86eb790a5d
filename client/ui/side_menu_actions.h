#pragma once

// What the side menu shows and what its entries do, decided here so the view only draws and
// forwards. Everything shown is read from the preferences when the menu is drawn (refresh()):
// the stored user, the stored server configuration and the stored route.
//
//   header    the stored user's e-mail, followed by " (VIP)" when the record carries a
//             premium value (an empty one too); empty when nobody is signed in.
//   account   "Login/Register" when nobody is signed in: opens the sign-in page; when it
//             closes signed in, the menu closes and "Login success" shows. "logout" when a
//             user is stored: asks (title "logout", Ok/Cancel); Ok removes the stored user
//             and closes the menu, Cancel leaves everything as it was.
//   premium   only when the stored configuration has a payUrl: "Go Premium" without a user
//             or premium value, "Renew Premium" otherwise. The tap is announced with
//             premiumRequested(); the premium action decides what follows.
//   route     "Route(Proxy all)" for the stored route "all", "Route(Smart routing)" for any
//             other. Offers the two modes; a choice stores the route ("key_route" and
//             "bypass-lan-china"); chosen or dismissed, the menu closes. When the menu has
//             closed (menuClosed()), the running core's mode follows the stored route.
//   review    closes the menu and asks the store-review channel ("JUMP_TO_REVIEW"): true
//             the first time in this run, false afterwards. Only a call the native side
//             answered counts; where no native side provides it (the desktop) nothing else
//             happens.
//   contact   closes the menu, then asks (title "Contact Us", message the mail subject);
//             Ok hands a "mailto:" address for the support mailbox, with the subject and
//             body, to the desktop's mail program.
//
// Where the desktop shows no system tray (GNOME by default), the tray menu's two settings
// would be out of reach, so the menu offers them itself, after the route and with the
// tray's rules:
//   keepConnection  premium users only (a premium text that is not empty): a switch that
//                   stores keep-connection; its state is keepConnection, which follows the
//                   store whoever writes it (a payment, an upgrade). The menu stays open.
//   terminalCommand everyone: closes the menu and copies the terminal proxy command while a
//                   core runs (a notice says it is on the clipboard); without a running
//                   connection a notice says to connect first.
//
// The view closes the menu when closeRequested() is emitted, and calls menuClosed() once the
// menu is fully closed, whoever closed it (a tap outside, Escape, a drag).

#include "backend/records.h"
#include "system/native_calls.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQmlIntegration>

#include <QCoroTask>

#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class Clipboard;
class ConnectionController;
class LocalStore;
class PromptPresenter;

struct SideMenuEnvironment {
    LocalStore &store;
    ConnectionController &controller;
    PromptPresenter &prompts;
    // The store-review channel ("com.zoverarid.orvane/ss_plugin").
    SsPlugin review;
    // The support mailbox when the stored configuration names none.
    QString builtInSupportEmail;
    // Where the terminal proxy command goes; without one the menu does not offer it.
    Clipboard *clipboard = nullptr;
    // Whether the desktop shows a system tray now; empty: it is taken to show one, and the
    // menu leaves keep-connection and the terminal command to the tray.
    std::function<bool()> trayAvailable = {};
};

// One entry of the menu as the view draws it.
struct SideMenuEntry {
    // "account", "premium", "route", "keepConnection", "terminalCommand", "review" or
    // "contact": what activate() is given.
    QString id;
    QString text;
    // The name of an icon of the assets' icons folder.
    QString icon;
    // A switch (keep-connection) rather than an action; its state is keepConnection.
    bool checkable = false;

    bool operator==(const SideMenuEntry &) const = default;
};

class SideMenuActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString header READ header NOTIFY headerChanged)
    // The entries in order, each a map with "id", "text", "icon" and "checkable".
    Q_PROPERTY(QVariantList entries READ entriesForView NOTIFY entriesChanged)
    // The stored keep-connection, the state of the keepConnection switch.
    Q_PROPERTY(bool keepConnection READ keepConnection NOTIFY keepConnectionChanged)

public:
    explicit SideMenuActions(SideMenuEnvironment env, QObject *parent = nullptr);
    ~SideMenuActions() override;

    // The instance given to the engine with provideToQml().
    static SideMenuActions *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    QString header() const { return m_header; }
    const QList<SideMenuEntry> &entries() const { return m_entries; }
    QVariantList entriesForView() const;
    // Whether the store-review channel has answered a request in this run.
    bool reviewRequested() const { return m_reviewRequested; }
    bool keepConnection() const { return m_keepConnection; }

    // Reads the stored user, configuration and route again and redraws what changed, in the
    // current language. The view calls it when the menu opens and when the language changes.
    Q_INVOKABLE void refresh();
    // A tap on the entry ID, started in the controller's task scope.
    Q_INVOKABLE void activate(const QString &id);
    // Asks the view to close the menu (the premium action closes it once its page opened).
    Q_INVOKABLE void closeMenu();
    // The view closed the menu: the running core's routing mode follows the stored route.
    Q_INVOKABLE void menuClosed();

    // The menu as the preferences describe it.
    static QString headerFor(const std::optional<UserRecord> &user);
    // WITHOUT_TRAY: the desktop shows no tray, so the menu offers the tray's settings.
    static QList<SideMenuEntry> entriesFor(const std::optional<UserRecord> &user,
                                           const std::optional<ServerConfig> &config, const QString &route,
                                           bool withoutTray = false);
    // "mailto:" ADDRESS with the query "subject" and "body": every character but letters,
    // digits and - . _ ~ percent-encoded as UTF-8 (so spaces are %20, never "+"), line
    // breaks as %0D%0A, as mail programs expect; the address keeps its "@".
    static QUrl contactLink(const QString &address, const QString &subject, const QString &body);

    // The entries' steps, awaitable for tests.
    QCoro::Task<> runAccount();
    QCoro::Task<> runRoute();
    QCoro::Task<> runReview();
    QCoro::Task<> runContact();
    QCoro::Task<> runTerminalCommand();
    // The keep-connection switch: stores the opposite of the stored value.
    void toggleKeepConnection();

Q_SIGNALS:
    void headerChanged();
    void entriesChanged();
    void keepConnectionChanged();
    // The view closes the menu.
    void closeRequested();
    // The premium entry was tapped.
    void premiumRequested();

private:
    void onSignInFinished(bool signedIn);
    // The support mailbox: the stored configuration's, else the built-in one.
    QString supportAddress() const;
    // The desktop shows no tray: the menu offers its settings.
    bool withoutTray() const;
    void readKeepConnection();

    SideMenuEnvironment m_env;
    QString m_header;
    QList<SideMenuEntry> m_entries;
    // Set once the store-review channel answered; lives as long as this object (the run).
    bool m_reviewRequested = false;
    // The menu opened the sign-in page and waits for it to close.
    bool m_awaitingSignIn = false;
    bool m_keepConnection = false;
};

} // namespace talvex
