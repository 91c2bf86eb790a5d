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

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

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
};

// One entry of the menu as the view draws it.
struct SideMenuEntry {
    // "account", "premium", "route", "review" or "contact": what activate() is given.
    QString id;
    QString text;
    // The name of an icon of the assets' icons folder.
    QString icon;

    bool operator==(const SideMenuEntry &) const = default;
};

class SideMenuActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString header READ header NOTIFY headerChanged)
    // The entries in order, each a map with "id", "text" and "icon".
    Q_PROPERTY(QVariantList entries READ entriesForView NOTIFY entriesChanged)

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
    static QList<SideMenuEntry> entriesFor(const std::optional<UserRecord> &user,
                                           const std::optional<ServerConfig> &config, const QString &route);
    // "mailto:" ADDRESS with the query "subject" and "body": every character but letters,
    // digits and - . _ ~ percent-encoded as UTF-8 (so spaces are %20, never "+"), line
    // breaks as %0D%0A, as mail programs expect; the address keeps its "@".
    static QUrl contactLink(const QString &address, const QString &subject, const QString &body);

    // The entries' steps, awaitable for tests.
    QCoro::Task<> runAccount();
    QCoro::Task<> runRoute();
    QCoro::Task<> runReview();
    QCoro::Task<> runContact();

Q_SIGNALS:
    void headerChanged();
    void entriesChanged();
    // The view closes the menu.
    void closeRequested();
    // The premium entry was tapped.
    void premiumRequested();

private:
    void onSignInFinished(bool signedIn);
    // The support mailbox: the stored configuration's, else the built-in one.
    QString supportAddress() const;

    SideMenuEnvironment m_env;
    QString m_header;
    QList<SideMenuEntry> m_entries;
    // Set once the store-review channel answered; lives as long as this object (the run).
    bool m_reviewRequested = false;
    // The menu opened the sign-in page and waits for it to close.
    bool m_awaitingSignIn = false;
};

} // namespace talvex
