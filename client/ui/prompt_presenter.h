#pragma once

// The views' side of ConnectionPrompts. A dialog asked for by the connection controller
// or the start-up routines becomes the current prompt (a value the dialog view draws);
// the view answers it with answer(button) or dismiss(), which resumes the routine that
// asked. Dialogs asked for while one shows wait in order. Notices are properties with
// their own lifetime: a new notice replaces the one showing, the short notice is
// independent of it. The progress overlay shows until the code hides it; the success
// overlay hides by itself after its duration. The sign-in page is the view's to open; the
// browser and the mail program are the URL opener's.
//
// A dialog either has buttons (ask(): the affirmative button answers true) or offers a list of
// choices in place of buttons (choose(): the chosen one's index).

#include "connection/connection_prompts.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QtQmlIntegration>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace talvex {

// One dialog as the view draws it.
class PromptView {
    Q_GADGET
    QML_VALUE_TYPE(prompt)
    Q_PROPERTY(QString kind MEMBER kind)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(QStringList buttons MEMBER buttons)
    Q_PROPERTY(QStringList choices MEMBER choices)
    Q_PROPERTY(bool dismissible MEMBER dismissible)
    Q_PROPERTY(int serial MEMBER serial)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(bool scrollable MEMBER scrollable)
    Q_PROPERTY(int marginX MEMBER marginX)
    Q_PROPERTY(int marginY MEMBER marginY)

public:
    // The prompt's kind by name ("Update", "ConnectionTimeout", ...), so the view can
    // choose a form; empty when no dialog shows.
    QString kind;
    QString title;
    // Empty when the dialog has no message.
    QString message;
    // The button texts, the affirmative one first.
    QStringList buttons;
    // The texts of the choices offered in place of buttons, in order; empty for a dialog
    // with buttons.
    QStringList choices;
    // Whether a tap outside closes the dialog without an answer.
    bool dismissible = true;
    // Tells one prompt from the next, also when both read the same.
    int serial = 0;
    // The name of the icon above the title (an icon of the assets' icons folder); empty
    // for none.
    QString icon;
    // Whether the message is a long text read in a scrolling body (the privacy notice,
    // the service's news); a short message is shown whole.
    bool scrollable = false;
    // The space between the dialog and the window's edges, in window pixels: left and
    // right, above and below.
    int marginX = 0;
    int marginY = 0;

    bool operator==(const PromptView &) const = default;
};

// A dialog that offers a list of choices in place of buttons (the route mode).
struct ChoiceRequest {
    PromptKind kind = PromptKind::RouteMode;
    QString title;
    QStringList choices;
    // Whether a tap outside the dialog (or Escape) closes it without a choice.
    bool dismissible = true;
};

class PromptPresenter : public QObject, public ConnectionPrompts {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool showing READ showing NOTIFY currentChanged)
    Q_PROPERTY(talvex::PromptView current READ current NOTIFY currentChanged)
    Q_PROPERTY(int waiting READ waiting NOTIFY waitingChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(int noticeSerial READ noticeSerial NOTIFY noticeChanged)
    Q_PROPERTY(QString shortNotice READ shortNotice NOTIFY shortNoticeChanged)
    Q_PROPERTY(bool progressShowing READ progressShowing NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    Q_PROPERTY(bool successShowing READ successShowing NOTIFY successChanged)
    Q_PROPERTY(QString successText READ successText NOTIFY successChanged)

public:
    // Opens a URL in the system browser; true when it was handed over.
    using UrlOpener = std::function<bool(const QUrl &)>;

    // Without an opener, links go to QDesktopServices. No default argument: a default constructor would make
    // QML build its own instance instead of calling create().
    explicit PromptPresenter(QObject *parent);
    // Dialogs still open or waiting answer as dismissed, and an open sign-in page as closed,
    // so no routine is left suspended.
    ~PromptPresenter() override;

    // The instance given to the engine with provideToQml().
    static PromptPresenter *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
    // The assets folder whose icons/ the views draw (AssetStore's folder by default).
    void setAssetFolder(const QString &folder) { m_assetFolder = folder; }
    // How long the notice bar (4 s) and the short notice (1 s) stay.
    void setNoticeLifetimes(std::chrono::milliseconds notice, std::chrono::milliseconds shortNotice);

    bool showing() const { return m_current != nullptr; }
    // The dialog showing; a value with empty kind when none does.
    PromptView current() const;
    // Dialogs asked for behind the current one.
    int waiting() const { return static_cast<int>(m_queue.size()); }
    QString notice() const { return m_notice; }
    int noticeSerial() const { return m_noticeSerial; }
    QString shortNotice() const { return m_shortNotice; }
    bool progressShowing() const { return m_progressShowing; }
    QString progressText() const { return m_progressText; }
    bool successShowing() const { return m_successShowing; }
    QString successText() const { return m_successText; }

    // The address of the icon NAME ("check", "bell", ...) for an Image's source.
    Q_INVOKABLE QUrl iconUrl(const QString &name) const;

    // Shows the progress overlay with TEXT over a mask that takes all input, or hides it;
    // hiding it when none shows does nothing. Showing it again changes the text.
    void setProgress(bool showing, const QString &text = {});
    // Shows the success overlay with TEXT for DURATION; a success overlay still showing is
    // replaced, and the new one stays its full duration.
    void showSuccess(const QString &text, std::chrono::milliseconds duration);

    // The view's answer to the current dialog: button 0 is the affirmative one (true), any
    // other button false. With a SERIAL, ignored unless it is the current dialog's (a late
    // tap on a dialog already closed); 0 means the current dialog, whichever it is.
    Q_INVOKABLE void answer(int button, int serial = 0);
    // The view's choice in the current dialog of choices: CHOICE is the index of the chosen
    // text. SERIAL as for answer().
    Q_INVOKABLE void pick(int choice, int serial = 0);
    // A tap outside the current dialog: closes it without an answer when it is dismissible,
    // and does nothing otherwise. SERIAL as for answer().
    Q_INVOKABLE void dismiss(int serial = 0);
    // Opens the sign-in page for a view (the side menu, the premium entry); its outcome
    // arrives as signInFinished().
    Q_INVOKABLE void showSignIn();
    // The view closed the sign-in page it opened for signInRequested(); SIGNED_IN when the
    // page closed with a signed-in user ("ok"), false for the back button.
    Q_INVOKABLE void signInClosed(bool signedIn = false);

    // Shows a dialog of choices; the index of the chosen one, nothing when it was closed
    // without a choice. It waits behind the dialogs asked for before it, as ask() does.
    QCoro::Task<std::optional<int>> choose(ChoiceRequest request);
    // Hands URL to the desktop (a web page to the browser, a "mailto:" address to the mail
    // program); false when nothing took it.
    bool openExternally(const QUrl &url) const { return m_openUrl(url); }

    // ConnectionPrompts.
    QCoro::Task<std::optional<bool>> ask(PromptRequest request) override;
    void showNotice(const QString &text) override;
    void showShortNotice(const QString &text) override;
    QCoro::Task<> openSignIn() override;
    QCoro::Task<bool> openInBrowser(QString checkUrl, QString link) override;

Q_SIGNALS:
    void currentChanged();
    void waitingChanged();
    void noticeChanged();
    void shortNoticeChanged();
    void progressChanged();
    void successChanged();
    // The view opens the sign-in page, then calls signInClosed().
    void signInRequested();
    // The sign-in page closed, signed in or not.
    void signInFinished(bool signedIn);

public:
    struct SignInWaiter;

private:
    struct Pending;
    struct Waiter;

    // Queues PENDING (filled in but for its serial) and awaits its answer: the index of the
    // button or choice, or nothing.
    QCoro::Task<std::optional<int>> enqueue(std::shared_ptr<Pending> pending);
    void showNext();
    void close(std::optional<int> result);
    bool isCurrent(int serial) const;
    void resumeLater(std::coroutine_handle<> &slot);
    void resumeAnswered();

    std::shared_ptr<Pending> m_current;
    QList<std::shared_ptr<Pending>> m_queue;
    int m_nextSerial = 1;
    QList<std::shared_ptr<SignInWaiter>> m_signIns;
    QList<std::coroutine_handle<>> m_toResume;
    bool m_closing = false;
    UrlOpener m_openUrl;
    QString m_notice;
    int m_noticeSerial = 0;
    QString m_shortNotice;
    QTimer m_noticeTimer;
    QTimer m_shortNoticeTimer;
    QString m_assetFolder;
    bool m_progressShowing = false;
    QString m_progressText;
    bool m_successShowing = false;
    QString m_successText;
    QTimer m_successTimer;
};

} // namespace talvex
