#pragma once

// What the side menu's premium entry does, decided here so the menu only forwards the tap:
//
//   signed in      the payment page opens in the system browser with the menu's pay link
//                  (token, e-mail, platform, version, build); once it was handed to the
//                  browser the menu is asked to close. When the browser cannot open the
//                  configuration's payUrl nothing happens and the menu stays open.
//   not signed in  the "Please login first" notice, then the sign-in page; when it closes
//                  signed in, the menu is asked to close and "Login success" is shown.
//
// Without a payUrl in the stored configuration the entry is not offered and a tap does
// nothing. A tap while an earlier one still waits for the sign-in page is ignored.

#include <QObject>
#include <QString>
#include <QtQmlIntegration>

#include <QCoroTask>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class LocalStore;
class PromptPresenter;
class TaskScope;

struct PremiumActionsEnvironment {
    LocalStore &store;
    PromptPresenter &prompts;
    // The platform name, client version and build number the menu's pay link carries.
    QString platform;
    QString version;
    int versionCode = 0;
};

class PremiumActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit PremiumActions(PremiumActionsEnvironment env, QObject *parent = nullptr);
    ~PremiumActions() override;

    // The instance given to the engine with provideToQml().
    static PremiumActions *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // The side menu's premium entry was tapped.
    Q_INVOKABLE void openPremium();

    // The same, awaitable for tests.
    QCoro::Task<> runOpenPremium();

Q_SIGNALS:
    // The side menu should close: the payment page was opened, or the user signed in.
    void menuCloseRequested();

private:
    // Opens the sign-in page and answers whether it closed with a signed-in user.
    QCoro::Task<bool> signIn();

    PremiumActionsEnvironment m_env;
    TaskScope *m_tasks;
    bool m_running = false;
};

} // namespace talvex
