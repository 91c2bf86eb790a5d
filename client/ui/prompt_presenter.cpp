/*
 * Queues dialogs, shows them one at a time and suspends the asking coroutine until the view
 * reports back; it also keeps the timed notices, the progress and success displays, and the way to
 * the sign-in page and the browser. A dialog passes from ask() or choose() through enqueue() into
 * m_queue, showNext() makes it m_current, and answer(), pick() or dismiss() end it through
 * close(). Coroutines whose wait has ended are collected in m_toResume and continue from the event
 * loop. The destructor ends the waits still open, so no coroutine stays suspended on a presenter
 * that is gone.
 */
#include "ui/prompt_presenter.h"

#include "core/data_folder.h"
#include "i18n/strings.h"
#include "ui/qml_singletons.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMetaMethod>

#include <utility>

Q_LOGGING_CATEGORY(lcPrompts, "talvex.prompts", QtInfoMsg)

namespace talvex {

// A dialog from ask() until its answer has been handed back.
struct PromptPresenter::Pending {
    PromptView view;
    bool done = false;
    // The index of the button or choice; nothing when closed without an answer.
    std::optional<int> result;
    // Empty until the coroutine suspends, and emptied again when the handle is taken for resuming.
    std::coroutine_handle<> waiter;
};

// What ask() awaits: resumed once the dialog's answer is in.
struct PromptPresenter::Waiter {
    std::shared_ptr<Pending> pending;
    // A view may answer while currentChanged is still being emitted, before the coroutine gets to
    // suspend. done is then already true and the coroutine runs on without waiting.
    bool await_ready() const noexcept { return pending->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
    std::optional<int> await_resume() const noexcept { return pending->result; }
};

// An open sign-in page from openSignIn() until the view closed it.
struct PromptPresenter::SignInWaiter {
    bool done = false;
    std::coroutine_handle<> waiter;
};

namespace {

// What openSignIn() awaits. It holds the state by pointer: the coroutine machinery may
// await a copy of it.
struct SignInAwaiter {
    std::shared_ptr<PromptPresenter::SignInWaiter> state;
    // True at once when the view closed the page while signInRequested was still being emitted.
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    void await_resume() const noexcept {}
};

// The dialog's distance from the window's edges: 40 pixels left and right, 24 above and
// below, for every prompt.
constexpr int kDialogMarginX = 40;
constexpr int kDialogMarginY = 24;

// The icon a prompt of KIND shows above its title.
QString promptIcon(PromptKind kind) {
    switch (kind) {
    case PromptKind::SignInRequired:
        return QStringLiteral("log-in");
    case PromptKind::Premium:
        return QStringLiteral("crown");
    case PromptKind::ConnectionTimeout:
        return QStringLiteral("wifi-off");
    case PromptKind::PrivacyAgreement:
        return QStringLiteral("shield-check");
    case PromptKind::Update:
        return QStringLiteral("download");
    case PromptKind::Rating:
        return QStringLiteral("star");
    case PromptKind::NotificationPermission:
        return QStringLiteral("bell");
    case PromptKind::News:
        return QStringLiteral("megaphone");
    case PromptKind::Tips:
        return QStringLiteral("info");
    case PromptKind::SignOut:
        return QStringLiteral("log-out");
    case PromptKind::RouteMode:
        return QStringLiteral("route");
    case PromptKind::Contact:
        return QStringLiteral("mail");
    }
    // Reached only by a value outside the cases above; iconUrl() turns the empty name into an
    // empty address.
    return {};
}

// The privacy notice and the service's news can run to many lines; they scroll inside the
// dialog so its buttons always stay on screen.
bool promptScrolls(PromptKind kind) {
    return kind == PromptKind::PrivacyAgreement || kind == PromptKind::News;
}

} // namespace

PromptPresenter::PromptPresenter(QObject *parent)
    : QObject(parent), m_openUrl([](const QUrl &url) { return QDesktopServices::openUrl(url); }),
      m_assetFolder(AssetStore::defaultFolder()) {
    m_noticeTimer.setSingleShot(true);
    m_noticeTimer.setInterval(std::chrono::seconds(4));
    m_shortNoticeTimer.setSingleShot(true);
    m_shortNoticeTimer.setInterval(std::chrono::seconds(1));
    QObject::connect(&m_noticeTimer, &QTimer::timeout, this, [this] {
        m_notice.clear();
        Q_EMIT noticeChanged();
    });
    QObject::connect(&m_shortNoticeTimer, &QTimer::timeout, this, [this] {
        m_shortNotice.clear();
        Q_EMIT shortNoticeChanged();
    });
    // No interval is set here because showSuccess() passes one with each start.
    m_successTimer.setSingleShot(true);
    QObject::connect(&m_successTimer, &QTimer::timeout, this, [this] {
        m_successShowing = false;
        m_successText.clear();
        Q_EMIT successChanged();
    });
}

// Resumes a suspended routine from the event loop, not from inside the view's call, so it
// continues after the view's handler has returned.
void PromptPresenter::resumeLater(std::coroutine_handle<> &slot) {
    if (!slot)
        return;
    // Taking the handle out of its slot keeps the same coroutine from being resumed twice, which
    // would be undefined behaviour.
    m_toResume.append(std::exchange(slot, {}));
    // Only the first handle of a batch sets the timer; later ones join it. A closing sign-in page
    // with two waiters sets one timer, and both resume in that pass.
    if (m_toResume.size() == 1)
        QTimer::singleShot(0, this, &PromptPresenter::resumeAnswered);
}

void PromptPresenter::resumeAnswered() {
    // The list is emptied before the loop. A coroutine that causes another resumeLater() then
    // starts a new batch with its own timer and does not change the list being walked.
    for (std::coroutine_handle<> handle : std::exchange(m_toResume, {}))
        handle.resume();
}

PromptPresenter::~PromptPresenter() {
    // Must come first: a coroutine resumed below may call ask(), choose() or openSignIn() again,
    // and with this set they return at once and add no new wait.
    m_closing = true;
    // The zero timer is bound to this object and would no longer fire, so coroutines already
    // answered are resumed directly and still get their answers.
    resumeAnswered();
    QList<std::shared_ptr<Pending>> open = std::exchange(m_queue, {});
    if (m_current)
        open.prepend(std::exchange(m_current, {}));
    for (const std::shared_ptr<Pending> &pending : open) {
        // result stays empty, so ask() and choose() report a dialog closed without an answer. The
        // one showing is finished first, then the queue in order.
        pending->done = true;
        if (auto handle = std::exchange(pending->waiter, {}))
            handle.resume();
    }
    for (const std::shared_ptr<SignInWaiter> &signIn : std::exchange(m_signIns, {})) {
        signIn->done = true;
        if (auto handle = std::exchange(signIn->waiter, {}))
            handle.resume();
    }
}

PromptPresenter *PromptPresenter::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<PromptPresenter>(qmlEngine);
}

void PromptPresenter::setNoticeLifetimes(std::chrono::milliseconds notice,
                                         std::chrono::milliseconds shortNotice) {
    m_noticeTimer.setInterval(notice);
    m_shortNoticeTimer.setInterval(shortNotice);
}

PromptView PromptPresenter::current() const {
    return m_current ? m_current->view : PromptView{};
}

QCoro::Task<std::optional<bool>> PromptPresenter::ask(PromptRequest request) {
    if (m_closing)
        co_return std::nullopt;
    auto pending = std::make_shared<Pending>();
    pending->view.kind = promptKindName(request.kind);
    pending->view.title = std::move(request.title);
    pending->view.message = std::move(request.message);
    // Without buttons of its own the request gets OK and Cancel, in that order; ask() relies on
    // the first button being the agreeing one.
    pending->view.buttons = request.buttons.isEmpty() ? QStringList{Strings().ok(), Strings().cancel()}
                                                      : std::move(request.buttons);
    pending->view.dismissible = request.dismissible;
    pending->view.icon = promptIcon(request.kind);
    pending->view.scrollable = promptScrolls(request.kind);
    const std::optional<int> button = co_await enqueue(std::move(pending));
    if (!button)
        co_return std::nullopt;
    // With the default pair, OK is button 0 and gives true, Cancel is button 1 and gives false. No
    // value at all means the dialog was closed without either.
    co_return *button == 0;
}

QCoro::Task<std::optional<int>> PromptPresenter::choose(ChoiceRequest request) {
    // A dialog without choices could never be completed by pick(), since no index would be in
    // range.
    if (m_closing || request.choices.isEmpty())
        co_return std::nullopt;
    auto pending = std::make_shared<Pending>();
    pending->view.kind = promptKindName(request.kind);
    pending->view.title = std::move(request.title);
    pending->view.choices = std::move(request.choices);
    pending->view.dismissible = request.dismissible;
    pending->view.icon = promptIcon(request.kind);
    const std::optional<int> choice = co_await enqueue(std::move(pending));
    co_return choice;
}

QCoro::Task<std::optional<int>> PromptPresenter::enqueue(std::shared_ptr<Pending> pending) {
    // The number tells this dialog from the ones before and after it, so a late click can be
    // matched to the dialog it was meant for.
    pending->view.serial = m_nextSerial++;
    pending->view.marginX = kDialogMarginX;
    pending->view.marginY = kDialogMarginY;
    m_queue.append(pending);
    // Behind an open dialog only the waiting state changes. Otherwise showNext() takes the new
    // entry straight out of the queue, and nothing is left waiting to announce.
    if (m_current)
        Q_EMIT waitingChanged();
    else
        showNext();
    // A named awaiter: g++ 12 mishandles temporaries that live across a suspension.
    Waiter waiter{pending};
    const std::optional<int> result = co_await waiter;
    co_return result;
}

void PromptPresenter::showNext() {
    if (m_current || m_queue.isEmpty())
        return;
    m_current = m_queue.takeFirst();
    Q_EMIT currentChanged();
}

bool PromptPresenter::isCurrent(int serial) const {
    // Serial 0 stands for whichever dialog is showing; any other number must match. A click meant
    // for dialog 3 is refused once dialog 4 is up.
    return m_current && (serial == 0 || serial == m_current->view.serial);
}

// Needs a dialog showing: it uses m_current without a test, and its callers check with isCurrent()
// first.
void PromptPresenter::close(std::optional<int> result) {
    // Taken out before showNext(), which does nothing while a dialog is still current.
    std::shared_ptr<Pending> closed = std::exchange(m_current, {});
    closed->done = true;
    closed->result = result;
    // The answer is stored before the waiter is scheduled, because the coroutine reads it when it
    // resumes.
    resumeLater(closed->waiter);
    // Read before showNext() takes an entry out of the queue. With one dialog waiting, the queue
    // is empty afterwards, yet the change still has to be announced.
    const bool hadWaiting = !m_queue.isEmpty();
    showNext();
    // showNext() has already sent currentChanged if it found another dialog; this covers the case
    // where none is left.
    if (!m_current)
        Q_EMIT currentChanged();
    if (hadWaiting)
        Q_EMIT waitingChanged();
}

void PromptPresenter::answer(int button, int serial) {
    // isCurrent() comes first because the range test reads m_current, which may be null.
    if (!isCurrent(serial) || button < 0 || button >= m_current->view.buttons.size()) {
        qCWarning(lcPrompts) << "answer" << button << "for prompt" << serial << "ignored: not showing";
        return;
    }
    close(button);
}

void PromptPresenter::pick(int choice, int serial) {
    if (!isCurrent(serial) || choice < 0 || choice >= m_current->view.choices.size()) {
        qCWarning(lcPrompts) << "choice" << choice << "for prompt" << serial << "ignored: not offered";
        return;
    }
    close(choice);
}

void PromptPresenter::dismiss(int serial) {
    if (!isCurrent(serial) || !m_current->view.dismissible)
        return;
    // Closing without a value lets ask() tell a dismissed dialog from a refusal, which gives
    // false.
    close(std::nullopt);
}

void PromptPresenter::showNotice(const QString &text) {
    m_notice = text;
    // Grows even when the text is the same as before, so a repeated notice can be told from the
    // earlier one.
    ++m_noticeSerial;
    // Starting a running timer begins its interval anew, so a notice that replaces another gets
    // its full time.
    m_noticeTimer.start();
    Q_EMIT noticeChanged();
}

void PromptPresenter::showShortNotice(const QString &text) {
    m_shortNotice = text;
    // This timer is separate from the longer notice's, so neither text clears the other.
    m_shortNoticeTimer.start();
    Q_EMIT shortNoticeChanged();
}

QUrl PromptPresenter::iconUrl(const QString &name) const {
    // Icon names are the views' fixed texts; nothing that leaves the icons folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.startsWith(QLatin1Char('.'))) {
        return {};
    }
    // The name "bell" leads to icons/bell.svg below the asset folder. Whether the file exists is
    // not checked here.
    return QUrl::fromLocalFile(m_assetFolder + QStringLiteral("/icons/") + name + QStringLiteral(".svg"));
}

void PromptPresenter::setProgress(bool showing, const QString &text) {
    // Hiding what is already hidden signals nothing; showing again does signal, since the text may
    // be new.
    if (!showing && !m_progressShowing)
        return;
    m_progressShowing = showing;
    m_progressText = showing ? text : QString();
    Q_EMIT progressChanged();
}

void PromptPresenter::showSuccess(const QString &text, std::chrono::milliseconds duration) {
    m_successShowing = true;
    m_successText = text;
    // A second success message restarts the timer, so the first one's remaining time does not cut
    // it short.
    m_successTimer.start(duration);
    Q_EMIT successChanged();
}

QCoro::Task<> PromptPresenter::openSignIn() {
    if (m_closing)
        co_return;
    // With no view connected, nothing would answer the request with signInClosed(), and the caller
    // would stay suspended.
    if (!isSignalConnected(QMetaMethod::fromSignal(&PromptPresenter::signInRequested))) {
        qCWarning(lcPrompts) << "no view opens the sign-in page";
        co_return;
    }
    auto signIn = std::make_shared<SignInWaiter>();
    // Registered before the signal, so a view that closes the page during the emit still finds
    // this waiter and marks it done.
    m_signIns.append(signIn);
    Q_EMIT signInRequested();
    SignInAwaiter awaiter{signIn};
    co_await awaiter;
}

void PromptPresenter::showSignIn() {
    if (m_closing)
        return;
    // Unlike openSignIn(), registers no waiter, so nothing is resumed on this call's behalf when
    // the page closes.
    Q_EMIT signInRequested();
}

void PromptPresenter::signInClosed(bool signedIn) {
    // Listeners learn the outcome before any waiter continues: the signal is emitted now, while
    // the waiters resume from the event loop. PremiumActions::signIn() depends on this order.
    Q_EMIT signInFinished(signedIn);
    // One closing page ends every wait open at that moment, and the list is emptied for the next
    // page.
    for (const std::shared_ptr<SignInWaiter> &signIn : std::exchange(m_signIns, {})) {
        signIn->done = true;
        resumeLater(signIn->waiter);
    }
}

QCoro::Task<bool> PromptPresenter::openInBrowser(QString checkUrl, QString link) {
    // The desktop's browser opens web addresses; anything else it cannot.
    const QUrl check(checkUrl);
    const QString scheme = check.scheme().toLower();
    // checkUrl needs the http or https scheme; an ftp address or a bare word ends here with false.
    if (!check.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qCInfo(lcPrompts) << "the browser cannot open" << checkUrl;
        co_return false;
    }
    const QUrl target(link);
    if (!target.isValid()) {
        // The link may carry the user's sign-in token: only the page is named.
        qCInfo(lcPrompts) << "not a link the browser can open, for" << checkUrl;
        co_return false;
    }
    // With the default opener, true means the desktop accepted the request, not that the page has
    // loaded.
    co_return m_openUrl(target);
}

} // namespace talvex
