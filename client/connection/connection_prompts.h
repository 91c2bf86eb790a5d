#pragma once

// The one interface through which the connection controller and the home screen's
// routines talk to the user: dialogs that answer, and passing notices. The user
// interface implements it; tests answer it with a scripted double.

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace talvex {

// Which dialog is asked for, so an implementation can pick its form and a test can
// check that the right one was raised.
enum class PromptKind {
    SignInRequired,
    Premium,
    ConnectionTimeout,
    PrivacyAgreement,
    Update,
    Rating,
    NotificationPermission,
    News,
    // A plain confirmation with the Tips title (the title bar's Share, Other platforms, Reset).
    Tips,
    // The side menu's prompts: signing out, choosing the route mode, writing to support.
    SignOut,
    RouteMode,
    Contact,
};

struct PromptRequest {
    PromptKind kind = PromptKind::News;
    QString title;
    // Empty when the dialog has no message.
    QString message;
    // Button texts, the affirmative one first; empty means Ok and Cancel.
    QStringList buttons;
    // Whether a tap outside the dialog closes it without an answer.
    bool dismissible = true;
};

class ConnectionPrompts {
public:
    virtual ~ConnectionPrompts() = default;

    // Shows a modal dialog. True for the affirmative button, false for Cancel, nothing
    // when it was closed without an answer.
    virtual QCoro::Task<std::optional<bool>> ask(PromptRequest request) = 0;
    // The floating notice bar; a notice still showing is replaced.
    virtual void showNotice(const QString &text) = 0;
    // The short plain notice bar.
    virtual void showShortNotice(const QString &text) = 0;
    // Opens the sign-in page; its result is not used.
    virtual QCoro::Task<> openSignIn() = 0;
    // Opens LINK in the system browser when the launcher says it can open CHECK_URL;
    // false when it cannot.
    virtual QCoro::Task<bool> openInBrowser(QString checkUrl, QString link) = 0;
};

QString promptKindName(PromptKind kind);

} // namespace talvex
