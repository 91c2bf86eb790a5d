/*
 * Builds the side menu from the stored user, server configuration and route, and runs what a tap
 * on an entry asks for. refresh() reads the store, computes header and entries with static
 * functions, and signals what differs from the last result. activate() maps an entry's id to its
 * steps; those that wait for a dialog or a native reply are coroutines started in the controller's
 * task scope. Steps that change the user or route write the store first and then call refresh(),
 * so the menu shows what was stored. Signing in spans two calls: runAccount() sets a flag and
 * opens the page, onSignInFinished() completes it.
 */
#include "ui/side_menu_actions.h"

#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "storage/preference_keys.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_singletons.h"
#include "ui/terminal_copy.h"

#include <QLoggingCategory>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcSideMenu, "talvex.menu", QtInfoMsg)

namespace talvex {

namespace {

// These ids tie entriesFor() to activate(): an entry added under a new id needs a branch there, or
// its tap ends in the warning.
const QString kAccount = QStringLiteral("account");
const QString kPremium = QStringLiteral("premium");
const QString kRoute = QStringLiteral("route");
const QString kReview = QStringLiteral("review");
const QString kContact = QStringLiteral("contact");
const QString kKeepConnection = QStringLiteral("keepConnection");
const QString kTerminalCommand = QStringLiteral("terminalCommand");

// A value of a mail link's query: UTF-8, everything but the unreserved characters
// percent-encoded, line breaks as CR LF.
QByteArray mailQueryValue(const QString &text) {
    QString lines = text;
    // CR LF is folded to LF before lone CRs are; the other way round, one CR LF would become two
    // breaks. "a\r\nb\rc" turns into "a\nb\nc", then "a\r\nb\r\nc", and is encoded as
    // "a%0D%0Ab%0D%0Ac".
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    lines.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return lines.toUtf8().toPercentEncoding();
}

} // namespace

SideMenuActions::SideMenuActions(SideMenuEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)) {
    connect(&m_env.prompts, &PromptPresenter::signInFinished, this, &SideMenuActions::onSignInFinished);
    // The switch follows keep-connection whoever stores it (the tray, a payment, an upgrade).
    m_env.store.onChange(this, [this](const QString &key) {
        // An empty key names no single preference, so it is taken as a possible change of this one
        // too.
        if (key.isEmpty() || key == QLatin1String(preferences::keepConnection.key))
            readKeepConnection();
    });
    refresh();
}

SideMenuActions::~SideMenuActions() = default;

SideMenuActions *SideMenuActions::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<SideMenuActions>(qmlEngine);
}

QVariantList SideMenuActions::entriesForView() const {
    QVariantList list;
    for (const SideMenuEntry &entry : m_entries) {
        list.append(QVariantMap{{QStringLiteral("id"), entry.id},
                                {QStringLiteral("text"), entry.text},
                                {QStringLiteral("icon"), entry.icon},
                                {QStringLiteral("checkable"), entry.checkable}});
    }
    return list;
}

QString SideMenuActions::headerFor(const std::optional<UserRecord> &user) {
    if (!user)
        return {};
    // A record without an e-mail still gives a header: " (VIP)" with a premium value, otherwise
    // the same empty text as when signed out.
    const QString email = user->email.value_or(QString());
    // Any premium value counts, an empty one too; only a missing one is none.
    return user->premium ? email + QStringLiteral(" (VIP)") : email;
}

// Works from its arguments alone, with the texts looked up on each call. With no user, no
// configuration and withoutTray false, the result is account, route, review, contact.
QList<SideMenuEntry> SideMenuActions::entriesFor(const std::optional<UserRecord> &user,
                                                 const std::optional<ServerConfig> &config,
                                                 const QString &route, bool withoutTray) {
    const Strings strings;
    QList<SideMenuEntry> entries;
    if (user)
        entries.append({kAccount, strings.logout(), QStringLiteral("log-out")});
    else
        entries.append({kAccount, strings.loginOrRegister(), QStringLiteral("log-in")});
    // Without a payment page there is nothing to buy. An empty address is no page either.
    if (config && config->payUrl && !config->payUrl->isEmpty()) {
        // Tests presence, while the keep-connection entry below also needs a text that is not
        // empty: a premium value of "" reads as a renewal here but gets no switch.
        const bool renew = user && user->premium;
        entries.append(
            {kPremium, renew ? strings.renewPremium() : strings.goPremium(), QStringLiteral("crown")});
    }
    const QString mode = route == QLatin1String(routeAll) ? strings.routeAll() : strings.bypassChina();
    entries.append(
        {kRoute, strings.route() + QLatin1Char('(') + mode + QLatin1Char(')'), QStringLiteral("route")});
    if (withoutTray) {
        // The tray's rules: keep-connection for a premium text that is not empty.
        if (user && user->premium && !user->premium->isEmpty())
            entries.append({kKeepConnection, strings.keepConnection(), QStringLiteral("repeat"), true});
        entries.append({kTerminalCommand, strings.copyTerminalCommand(), QStringLiteral("terminal")});
    }
    entries.append({kReview, strings.review(), QStringLiteral("star")});
    entries.append({kContact, strings.contactUs(), QStringLiteral("mail")});
    return entries;
}

QUrl SideMenuActions::contactLink(const QString &address, const QString &subject, const QString &body) {
    // The address is one mailbox: "?", "&", "%" or "," in it never start a query or a second
    // recipient.
    const QByteArray mailbox = address.toUtf8().toPercentEncoding("@");
    // The "?subject=" and "&body=" separators are joined in unencoded, while the values are
    // encoded first: an "&" in the subject arrives as %26 and can't start another field.
    const QByteArray link =
        "mailto:" + mailbox + "?subject=" + mailQueryValue(subject) + "&body=" + mailQueryValue(body);
    // The bytes are already percent-encoded, so they are parsed as such; encoding them again would
    // turn %26 into %2526.
    return QUrl::fromEncoded(link, QUrl::StrictMode);
}

void SideMenuActions::refresh() {
    const std::optional<UserRecord> user = m_env.store.readUser();
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    // A route that can't be read counts as bypass, which matches entriesFor(), where any text
    // other than routeAll shows as bypass.
    const QString route = m_env.store.readRoute().valueOr(QLatin1String(routeBypassChina));
    const QString header = headerFor(user);
    QList<SideMenuEntry> entries = entriesFor(
        user, config.hasValue() ? std::optional<ServerConfig>(*config) : std::nullopt, route, withoutTray());
    // Each value is stored before its signal goes out, because a view reads the property again
    // when notified. Unchanged values send nothing, so repeated refreshes cause no redraw.
    if (header != m_header) {
        m_header = header;
        Q_EMIT headerChanged();
    }
    if (entries != m_entries) {
        m_entries = std::move(entries);
        Q_EMIT entriesChanged();
    }
    readKeepConnection();
}

void SideMenuActions::readKeepConnection() {
    const bool keep = m_env.store.isKeepConnection();
    if (keep == m_keepConnection)
        return;
    m_keepConnection = keep;
    Q_EMIT keepConnectionChanged();
}

bool SideMenuActions::withoutTray() const {
    // The order matters: calling an empty std::function throws, so its presence is tested before
    // the call.
    return m_env.clipboard && m_env.trayAvailable && !m_env.trayAvailable();
}

void SideMenuActions::activate(const QString &id) {
    TaskScope &tasks = m_env.controller.tasks();
    if (id == kAccount) {
        tasks.start(runAccount());
    } else if (id == kPremium) {
        Q_EMIT premiumRequested();
    } else if (id == kRoute) {
        tasks.start(runRoute());
    } else if (id == kReview) {
        tasks.start(runReview());
    } else if (id == kContact) {
        tasks.start(runContact());
    } else if (id == kKeepConnection) {
        toggleKeepConnection();
    } else if (id == kTerminalCommand) {
        tasks.start(runTerminalCommand());
    } else {
        qCWarning(lcSideMenu) << "no menu entry" << id;
    }
}

void SideMenuActions::closeMenu() {
    Q_EMIT closeRequested();
}

void SideMenuActions::menuClosed() {
    // Runs on each close, whether or not the route was changed; runRoute() itself just stores the
    // choice.
    m_env.controller.tasks().start(m_env.controller.applyRoutingMode());
}

QCoro::Task<> SideMenuActions::runAccount() {
    if (!m_env.store.readUser()) {
        // Set before the page is requested, so an outcome that arrives during showSignIn() is
        // still recognised as this menu's.
        m_awaitingSignIn = true;
        m_env.prompts.showSignIn();
        co_return;
    }
    PromptRequest request;
    request.kind = PromptKind::SignOut;
    request.title = Strings().logout();
    const std::optional<bool> answer = co_await m_env.prompts.ask(request);
    // The answer has three states: true, false and none for a dismissed dialog. Comparing with
    // true stops on the last two, whereas testing the optional alone would let a false through.
    if (answer != true)
        co_return;
    // When removal fails, the home state keeps its user and the menu stays open, in step with the
    // store.
    if (!m_env.store.removeUser()) {
        qCWarning(lcSideMenu) << "the stored user could not be removed";
        co_return;
    }
    // The screens (the tray, the home screen) follow the signed-out state at once.
    m_env.controller.homeState().setCurrentUser(std::nullopt);
    refresh();
    Q_EMIT closeRequested();
}

void SideMenuActions::onSignInFinished(bool signedIn) {
    // signInFinished() also reports pages opened elsewhere, so the flag picks out this menu's own.
    // The exchange comes first and clears it for a cancelled page too; otherwise a later sign-in
    // from another place would be taken for this one.
    if (!std::exchange(m_awaitingSignIn, false) || !signedIn)
        return;
    refresh();
    Q_EMIT closeRequested();
    m_env.prompts.showNotice(Strings().loginSuccess());
}

QCoro::Task<> SideMenuActions::runRoute() {
    const Strings strings;
    ChoiceRequest request;
    request.kind = PromptKind::RouteMode;
    request.title = strings.routeMode();
    // The order fixes the meaning of the index below: 0 is routeAll, 1 is bypass.
    request.choices = {strings.routeAll(), strings.bypassChina()};
    const std::optional<int> choice = co_await m_env.prompts.choose(request);
    // Tests whether a choice was made, not its value: index 0 is a valid choice.
    if (choice) {
        const QString route = QLatin1String(*choice == 0 ? routeAll : routeBypassChina);
        if (!m_env.store.setRoute(route))
            qCWarning(lcSideMenu) << "the route" << route << "could not be stored";
        refresh();
    }
    Q_EMIT closeRequested();
}

QCoro::Task<> SideMenuActions::runReview() {
    Q_EMIT closeRequested();
    // The argument is true until a call has been answered. An unimplemented reply returns before
    // the flag is set, so the next tap sends true again.
    const NativeResult<int> reply = co_await m_env.review.jumpToReview(!m_reviewRequested);
    if (!reply.implemented) {
        qCInfo(lcSideMenu) << "no store review on this platform";
        co_return;
    }
    m_reviewRequested = true;
}

QCoro::Task<> SideMenuActions::runContact() {
    Q_EMIT closeRequested();
    const Strings strings;
    PromptRequest request;
    request.kind = PromptKind::Contact;
    request.title = strings.contactUs();
    request.message = strings.emailSubject();
    const std::optional<bool> answer = co_await m_env.prompts.ask(request);
    if (answer != true)
        co_return;
    const QUrl link = contactLink(supportAddress(), strings.emailSubject(), strings.emailBody());
    if (!m_env.prompts.openExternally(link))
        qCInfo(lcSideMenu) << "no mail program took the support address";
}

void SideMenuActions::toggleKeepConnection() {
    // Inverts the stored value rather than the cached m_keepConnection, so the result doesn't
    // depend on the cache being current.
    if (!m_env.store.setKeepConnection(!m_env.store.isKeepConnection()))
        qCWarning(lcSideMenu) << "keep-connection could not be stored";
    // After a failed write this finds the old value and sends no signal; if the store's change
    // callback has already updated the cache, it does nothing either.
    readKeepConnection();
}

QCoro::Task<> SideMenuActions::runTerminalCommand() {
    Q_EMIT closeRequested();
    // The entry is left out without a clipboard, but this method and activate() can be called
    // regardless, and the pointer is dereferenced below.
    if (!m_env.clipboard)
        co_return;
    const TerminalCopy copied = co_await copyTerminalCommand(m_env.controller, *m_env.clipboard);
    const Strings strings;
    m_env.prompts.showNotice(copied == TerminalCopy::Copied ? strings.terminalCommandCopied()
                                                            : strings.terminalCommandNeedsConnection());
}

QString SideMenuActions::supportAddress() const {
    const ReadResult<ServerConfig> config = m_env.store.readServerConfig();
    // An unreadable configuration, a missing address and an empty one all lead to the built-in
    // mailbox.
    if (config.hasValue() && config->supportEmail && !config->supportEmail->isEmpty())
        return *config->supportEmail;
    return m_env.builtInSupportEmail;
}

} // namespace talvex
