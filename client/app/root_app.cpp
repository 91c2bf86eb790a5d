#include "app/root_app.h"

#include "app/tray_controller.h"
#include "app/unix_signals.h"
#include "backend/backend_client.h"
#include "connection/connection_controller.h"
#include "connection/home_state.h"
#include "i18n/strings.h"
#include "storage/local_store.h"
#include "ui/account_state.h"
#include "ui/failure_notice.h"
#include "ui/home_actions.h"
#include "ui/image_network.h"
#include "ui/locations_model.h"
#include "ui/premium_actions.h"
#include "ui/prompt_presenter.h"
#include "ui/qml_module.h"
#include "ui/qml_singletons.h"
#include "ui/side_menu_actions.h"
#include "ui/sign_in_forms.h"
#include "ui/traffic_monitor.h"
#include "ui/units.h"
#include "ui/view_strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

#include "talvex_build_settings.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcRootApp, "talvex.app", QtInfoMsg)

namespace talvex {

namespace {

// The server list as the location list fetches it when none is stored yet.
QCoro::Task<std::optional<ServerMap>> fetchServerMap(BackendSettings settings) {
    BackendClient backend(std::move(settings));
    co_return co_await backend.fetchServerMap();
}

// The font families of the views: Work Sans, and Noto Sans CJK for the Chinese texts.
const QStringList &viewFontFamilies() {
    static const QStringList families{QStringLiteral("Work Sans"), QStringLiteral("Noto Sans CJK SC")};
    return families;
}

// Returns the free pages of the allocator's heaps to the system (only glibc keeps them).
void releaseFreeHeapPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

constexpr std::chrono::milliseconds heapTrimRest{2000};

} // namespace

RootApp::RootApp(RootAppOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_prompts(std::make_unique<PromptPresenter>(nullptr)),
      m_strings(std::make_unique<ViewStrings>(nullptr)), m_clipboard(QGuiApplication::clipboard()) {
    if (m_options.assetFolder.isEmpty())
        m_options.assetFolder = m_options.client.assets.folder();
    m_prompts->setAssetFolder(m_options.assetFolder);
    if (m_options.openUrl)
        m_prompts->setUrlOpener(m_options.openUrl);
    chooseLanguage(m_options.languages);

    CompositionOptions client = m_options.client;
    client.prompts = m_prompts.get();
    client.screen = this;
    client.shell = this;
    // The window asks for the privacy agreement before anything is sent.
    client.sendOnlyAfterPrivacyAgreement = true;
    m_client = std::make_unique<CompositionRoot>(std::move(client));
    if (!m_client->store().isLoaded())
        qCWarning(lcRootApp) << "the preferences store could not be opened";
    reportStage("store");

    m_locations = std::make_unique<LocationsModel>(
        m_client->store(), [this] { return fetchServerMap(m_client->backendSettings()); });
    m_account = std::make_unique<AccountState>(nullptr);
    m_account->reload(m_client->store());
    m_actions = std::make_unique<HomeActions>(HomeActionsEnvironment{
        m_client->store(), m_client->controller(), *m_prompts, m_clipboard, *this, m_options.assetFolder});
    // The side menu's premium entry.
    m_premium = std::make_unique<PremiumActions>(
        PremiumActionsEnvironment{m_client->store(), *m_prompts, platformName(m_options.client.platform),
                                  QString::fromLatin1(build::versionName), build::buildNumber});
    // The side menu: its entries from the stored user, configuration and route; where the
    // desktop shows no tray, keep-connection and the terminal command as well.
    m_sideMenu = std::make_unique<SideMenuActions>(
        SideMenuEnvironment{m_client->store(), m_client->controller(), *m_prompts,
                            SsPlugin(m_client->ssChannel()), QString::fromUtf8(build::supportEmail),
                            &m_clipboard, [] { return QSystemTrayIcon::isSystemTrayAvailable(); }});
    // The menu's premium entry hands over to the premium action, which closes the menu when
    // the pay page (or the sign-in page before it) has been opened.
    connect(m_sideMenu.get(), &SideMenuActions::premiumRequested, m_premium.get(),
            &PremiumActions::openPremium);
    connect(m_premium.get(), &PremiumActions::menuCloseRequested, m_sideMenu.get(),
            &SideMenuActions::closeMenu);

    ConnectionController &controller = m_client->controller();
    m_heapTrim.setSingleShot(true);
    m_heapTrim.setInterval(heapTrimRest);
    connect(&m_heapTrim, &QTimer::timeout, this, [] { releaseFreeHeapPages(); });
    connect(&controller, &ConnectionController::stateChanged, &m_heapTrim, qOverload<>(&QTimer::start));
    connect(&controller, &ConnectionController::currentUserChanged, this,
            [this] { m_account->setUser(m_client->controller().currentUser()); });
    // The location list marks the current choice.
    HomeState &home = m_client->state();
    m_locations->setSelection(home.selectedServers());
    connect(&home, &HomeState::selectedServersChanged, m_locations.get(),
            [this] { m_locations->setSelection(m_client->state().selectedServers()); });
    connect(m_locations.get(), &LocationsModel::serversChosen, this,
            [this](const QList<ServerRecord> &servers) {
                m_client->controller().tasks().start(m_actions->locationSelected(servers));
            });
    connect(m_actions.get(), &HomeActions::homeShown, this, &RootApp::onHomeShown);
    // The controller's texts (status, label, test line, failure) follow the language too.
    connect(m_strings.get(), &ViewStrings::languageChanged, &controller, &ConnectionController::retranslate);
    // A change of the system's language while the application runs.
    qApp->installEventFilter(this);

    // The sign-in page's forms: a user they store is the one the screens show.
    m_signIn = std::make_unique<SignInForms>(SignInEnvironment{
        .store = m_client->store(),
        .prompts = *m_prompts,
        .backendSettings = [this] { return m_client->backendSettings(); },
        .userChanged =
            [this](const std::optional<UserRecord> &user) { m_client->state().setCurrentUser(user); },
    });

    // What went wrong, on the home screen until the next press.
    m_failureNotice = std::make_unique<FailureNotice>(controller);
    m_failureNotice->followLanguage(*m_strings);

    // Live speeds while connected, for the home screen and the tray's tooltip.
    m_traffic = std::make_unique<TrafficMonitor>(controller);
    // The tray and the end of the desktop session (SIGTERM at log-out, SIGINT, SIGHUP) end the
    // client as closing the window does.
    m_tray = std::make_unique<TrayController>(controller, m_client->store(), *this, m_clipboard);
    m_tray->setAssetFolder(m_options.assetFolder);
    m_tray->setTrafficMonitor(m_traffic.get());
    m_tray->followLanguage(*m_strings);
    m_tray->setExitHandler([this] { quit(); });
    m_signals = std::make_unique<UnixSignalHandler>([this](int) { quit(); });

    // The views draw their own controls over the plain style, the same on every desktop.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Location pictures: through a disk cache, trusting the same CA as the backend requests.
    m_imageNetwork =
        std::make_unique<ImageNetworkFactory>(m_options.imageCacheFolder, m_client->options().extraCaFile);
    m_engine->setNetworkAccessManagerFactory(m_imageNetwork.get());
    registerQmlModule();
    m_engine->addImportPath(QString::fromLatin1(qmlImportPath));
    provideToQml(*m_engine, controller);
    provideToQml(*m_engine, *m_locations);
    provideToQml(*m_engine, *m_account);
    provideToQml(*m_engine, *m_prompts);
    provideToQml(*m_engine, *m_strings);
    provideToQml(*m_engine, *m_actions);
    provideToQml(*m_engine, *m_premium);
    provideToQml(*m_engine, *m_sideMenu);
    provideToQml(*m_engine, *m_traffic);
    provideToQml(*m_engine, *m_signIn);
    provideToQml(*m_engine, *m_failureNotice);
    reportStage("engine");
}

RootApp::~RootApp() {
    qApp->removeEventFilter(this);
    // The views go first; then dialogs still waiting answer as dismissed while the client
    // they resume is still there.
    m_engine.reset();
    // A sign-in request still running then finds its forms gone and touches nothing.
    m_signIn.reset();
    m_prompts.reset();
}

void RootApp::reportStage(const char *stage) const {
    if (m_options.reportStage)
        m_options.reportStage(stage);
}

void RootApp::chooseLanguage(const QStringList &locales) {
    if (locales.isEmpty())
        m_strings->chooseFromSystem();
    else
        m_strings->choose(locales);
}

void RootApp::loadFonts() {
    const QDir fonts(QDir(m_options.assetFolder).filePath(QStringLiteral("fonts")));
    const QStringList files = fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        if (QFontDatabase::addApplicationFont(fonts.filePath(file)) < 0)
            qCWarning(lcRootApp) << "cannot load the font" << fonts.filePath(file);
    }
    if (files.isEmpty())
        qCWarning(lcRootApp) << "no fonts in" << fonts.path();
    QFont font = QGuiApplication::font();
    font.setFamilies(viewFontFamilies());
    QGuiApplication::setFont(font);
}

bool RootApp::start() {
    loadFonts();
    reportStage("fonts");
    const QString icon = QDir(m_options.assetFolder).filePath(QStringLiteral("images/app_icon.png"));
    if (QFile::exists(icon))
        QGuiApplication::setWindowIcon(QIcon(icon));
    // The window's close ends the client (quit()), not the last window's close.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Talvex/ui/qml/Main.qml")));
    reportStage("window");
    const QList<QObject *> roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
    if (!m_window) {
        qCCritical(lcRootApp) << "the window did not load";
        return false;
    }
    m_windowObject = m_window;
    m_window->installEventFilter(this);
    m_tray->setWindow(m_window);
    m_tray->setUp();
    connect(m_window, &QQuickWindow::frameSwapped, this, &RootApp::onFirstFrame, Qt::QueuedConnection);
    placeWindow();
    followScreen(m_window->screen());
    connect(m_window, &QWindow::screenChanged, this, [this](QScreen *screen) {
        followScreen(screen);
        refitWindow();
    });
    // Everything of the start-up page is loaded, so the first frame shows it.
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    reportStage("shown");
    return true;
}

QSize RootApp::fittedWindowSize(const QRect &area, const QMargins &frame) {
    const QSize design(Units::kWindowWidth, Units::kWindowHeight);
    const int width = area.width() - frame.left() - frame.right();
    const int height = area.height() - frame.top() - frame.bottom();
    if (width >= design.width() && height >= design.height())
        return design;
    // The largest size of the design's aspect inside width x height (one pixel at least).
    const int fittedHeight = std::max(2, std::min(height, width * design.height() / design.width()));
    const int fittedWidth = std::max(1, fittedHeight * design.width() / design.height());
    return {fittedWidth, fittedHeight};
}

QPoint RootApp::fittedFramePosition(const QRect &area, const QSize &size, const QMargins &frame) {
    const QSize outer = size.grownBy(frame);
    return {area.x() + std::max(0, (area.width() - outer.width()) / 2),
            area.y() + std::max(0, (area.height() - outer.height()) / 2)};
}

void RootApp::placeWindow() {
    m_window->setTitle(QStringLiteral("Talvex"));
    QScreen *screen = m_window->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QMargins frame = m_window->frameMargins();
    const QSize size =
        screen ? fittedWindowSize(area, frame) : QSize(Units::kWindowWidth, Units::kWindowHeight);
    if (size != QSize(Units::kWindowWidth, Units::kWindowHeight))
        qCInfo(lcRootApp) << "the screen's free area" << area << "is too small for the window; it is shown at"
                          << size;
    m_window->setMinimumSize(size);
    m_window->setMaximumSize(size);
    m_window->resize(size);
    if (screen)
        m_window->setFramePosition(fittedFramePosition(area, size, frame));
}

void RootApp::refitWindow() {
    QScreen *screen = m_window ? m_window->screen() : nullptr;
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = fittedWindowSize(area, m_window->frameMargins());
    // A window that fits stays where the user (or the window manager) put it.
    if (size == m_window->size() && area.contains(m_window->frameGeometry()))
        return;
    placeWindow();
}

void RootApp::followScreen(QScreen *screen) {
    disconnect(m_screenArea);
    if (screen)
        m_screenArea = connect(screen, &QScreen::availableGeometryChanged, this, &RootApp::refitWindow);
}

void RootApp::onFirstFrame() {
    if (m_firstFrame)
        return;
    m_firstFrame = true;
    disconnect(m_window, &QQuickWindow::frameSwapped, this, &RootApp::onFirstFrame);
    // The frame's size is known once the window is on screen.
    refitWindow();
    Q_EMIT firstFrameShown();
    // The start-up page: the fixed wait, then the stored launchTime (read only now, once the
    // store has long been loaded).
    QTimer::singleShot(m_options.splashFixedWait, this, [this] {
        QTimer::singleShot(HomeActions::launchTime(m_client->store()), this,
                           [this] { m_actions->requestHome(); });
    });
}

void RootApp::onHomeShown() {
    m_homeShowing = true;
    m_heapTrim.start();
    if (HomeScreenRoutines *routines = m_client->routines())
        m_client->controller().tasks().start(routines->onScreenStart());
    Q_EMIT homeStarted();
}

// ---- HomeScreenHost ------------------------------------------------------------------------

void RootApp::subscribeScreenEvents(std::function<void(AppLifecycle)> onLifecycle,
                                    std::function<void()> onFocus) {
    m_onLifecycle = std::move(onLifecycle);
    m_onFocus = std::move(onFocus);
    connectScreenEvents();
}

void RootApp::connectScreenEvents() {
    if (m_screenEventsConnected || !m_onLifecycle)
        return;
    m_screenEventsConnected = true;
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (m_onLifecycle)
            m_onLifecycle(appLifecycleFromQt(state));
    });
    if (m_window) {
        connect(m_window, &QWindow::activeChanged, this, [this] {
            if (m_window && m_window->isActive() && m_onFocus)
                m_onFocus();
        });
    }
}

void RootApp::showSuccessOverlay(const QString &text, std::chrono::milliseconds duration) {
    m_prompts->showSuccess(text, duration);
}

QLocale RootApp::screenLocale() const {
    return QLocale(Strings::currentLanguage());
}

// ---- AppShell ------------------------------------------------------------------------------

void RootApp::closeMainWindow() {
    m_quitting = true;
    // Hidden rather than closed: the process ends once the core is down.
    if (m_window)
        m_window->hide();
}

QCoro::Task<> RootApp::popNavigator() {
    // A desktop application has no platform navigator to close.
    co_return;
}

void RootApp::endProcess(int exitCode) {
    if (m_options.endProcess) {
        m_options.endProcess(exitCode);
        return;
    }
    QCoreApplication::exit(exitCode);
}

void RootApp::quit() {
    if (m_quitting)
        return;
    m_quitting = true;
    m_client->controller().tasks().start(m_client->controller().quitApplication(*this));
}

bool RootApp::bringWindowForward() {
    if (m_quitting)
        return false;
    if (m_window) {
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
        m_window->show();
        m_window->raise();
        m_window->requestActivate();
    }
    return true;
}

bool RootApp::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_windowObject && event->type() == QEvent::Close) {
        // The window stays until the client has ended the core and the system proxy.
        event->ignore();
        quit();
        return true;
    }
    if (watched == qApp && event->type() == QEvent::LocaleChange && m_options.languages.isEmpty())
        chooseLanguage({});
    return QObject::eventFilter(watched, event);
}

} // namespace talvex
