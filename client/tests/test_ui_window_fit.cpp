// The window on a screen too small for it: never larger than the screen's free area, the
// same aspect, placed inside the area, and the views scaled to the window so that what they
// show and where a click lands stay in step.
//
//   - the size and place for a table of screens, panels and frames;
//   - the real window (RootApp, its start-up page and the prompt layer) on the offscreen
//     platform with the one screen of a 1366 x 768 laptop (test_ui_window_fit.cmake): inside
//     the screen, scaled, and a click on a dialog's button answers it.
// With SCREENSHOT_DIR set, the scaled window with a dialog is written there in English and
// Chinese.

#include "app/root_app.h"
#include "connection/connection_prompts.h"
#include "i18n/application_locale.h"
#include "i18n/strings.h"
#include "ui/prompt_presenter.h"
#include "ui/units.h"

#include "support/dev_window_options.h"
#include "support/host_window.h"
#include "support/message_recorder.h"
#include "support/quick_items.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace talvex;
using namespace talvex::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class WindowFitTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<RootApp> m_app;
    std::optional<MessageRecorder> m_messages;

private Q_SLOTS:
    void fittedSize_data() {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QSize>("size");
        const QMargins titleBar(0, 37, 0, 0);
        QTest::newRow("full HD with a title bar") << QRect(0, 0, 1920, 1050) << titleBar << QSize(420, 840);
        QTest::newRow("just fits") << QRect(0, 0, 420, 877) << titleBar << QSize(420, 840);
        QTest::newRow("one pixel short") << QRect(0, 0, 420, 876) << titleBar << QSize(419, 839);
        QTest::newRow("1366 x 768, top panel, title bar")
            << QRect(0, 27, 1366, 741) << titleBar << QSize(352, 704);
        QTest::newRow("1366 x 768, no frame") << QRect(0, 0, 1366, 768) << QMargins() << QSize(384, 768);
        QTest::newRow("1280 x 800, dock below, frame all round")
            << QRect(0, 0, 1280, 752) << QMargins(4, 30, 4, 4) << QSize(359, 718);
        QTest::newRow("narrow: the width decides") << QRect(0, 0, 400, 1200) << QMargins() << QSize(400, 800);
        QTest::newRow("tiny") << QRect(0, 0, 100, 100) << QMargins() << QSize(50, 100);
    }
    void fittedSize() {
        QFETCH(QRect, area);
        QFETCH(QMargins, frame);
        QFETCH(QSize, size);
        const QSize fitted = RootApp::fittedWindowSize(area, frame);
        QCOMPARE(fitted, size);
        // Never larger than the area with the frame, and the design's aspect (height twice the
        // width) to the pixel.
        QVERIFY(fitted.grownBy(frame).width() <= area.width());
        QVERIFY(fitted.grownBy(frame).height() <= area.height());
        QVERIFY(qAbs(fitted.height() - 2 * fitted.width()) <= 1);
    }

    void fittedPosition_data() {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QPoint>("position");
        QTest::newRow("centred") << QRect(0, 0, 1920, 1050) << QSize(420, 840) << QMargins(0, 37, 0, 0)
                                 << QPoint(750, 86);
        QTest::newRow("below a top panel")
            << QRect(0, 27, 1366, 741) << QSize(352, 704) << QMargins(0, 37, 0, 0) << QPoint(507, 27);
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1366, 768) << QSize(384, 768) << QMargins() << QPoint(2411, 0);
        // Larger than the area (it cannot be made smaller): its top-left corner stays inside.
        QTest::newRow("too large") << QRect(10, 20, 300, 300) << QSize(420, 840) << QMargins(0, 37, 0, 0)
                                   << QPoint(10, 20);
    }
    void fittedPosition() {
        QFETCH(QRect, area);
        QFETCH(QSize, size);
        QFETCH(QMargins, frame);
        QFETCH(QPoint, position);
        QCOMPARE(RootApp::fittedFramePosition(area, size, frame), position);
    }

    // The real window on the laptop's screen.
    void windowFitsTheLaptopScreen_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << u"en_US"_s;
        QTest::newRow("zh") << u"zh_CN"_s;
    }
    void windowFitsTheLaptopScreen() {
        QFETCH(QString, language);
        QVERIFY(m_dir.isValid());
        if (!m_messages)
            m_messages.emplace();
        if (!m_app) {
            QVERIFY2(useApplicationFonts().isEmpty(), "the fonts load");
            // No request is made: the start-up page stays and the home screen never starts.
            RootAppOptions options =
                devWindowOptions(m_dir.filePath(u"app"_s), [] { return u"https://127.0.0.1:9"_s; });
            options.splashFixedWait = 24h;
            options.endProcess = [](int) {};
            m_app = std::make_unique<RootApp>(std::move(options));
            QVERIFY(m_app->start());
            QVERIFY(QTest::qWaitForWindowExposed(m_app->window()));
        }
        m_app->chooseLanguage({language});
        QQuickWindow *window = m_app->window();
        const QRect area = window->screen()->availableGeometry();
        QCOMPARE(area.height(), 768); // the laptop's screen (test_ui_window_fit.cmake)

        // Inside the free area, smaller than the design, with its aspect.
        QTRY_VERIFY_WITH_TIMEOUT(area.contains(window->frameGeometry()), 5000);
        const QSize size = window->size();
        QCOMPARE(size, RootApp::fittedWindowSize(area, window->frameMargins()));
        QVERIFY(size.height() < Units::kWindowHeight);
        QCOMPARE(window->minimumSize(), size);
        QCOMPARE(window->maximumSize(), size);

        // The views keep their design size and are scaled to the window.
        QQuickItem *content = findItem(window->contentItem(), u"windowContent"_s);
        QVERIFY(content);
        QCOMPARE(content->width(), qreal(Units::kWindowWidth));
        QCOMPARE(content->height(), qreal(Units::kWindowHeight));
        QCOMPARE(content->scale(), qreal(size.height()) / Units::kWindowHeight);
        const QRectF drawn = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
        QVERIFY(qAbs(drawn.bottom() - size.height()) <= 1.0);
        QVERIFY(drawn.right() <= size.width() + 1.0);

        // A dialog on the scaled window: the click at its button's centre answers it.
        const Strings s;
        PromptRequest request;
        request.kind = PromptKind::Tips;
        request.title = s.tips();
        request.message = s.networkErrorResetVPN();
        request.buttons = {s.ok(), s.cancel()};
        std::optional<std::optional<bool>> answer;
        auto asking = [&]() -> QCoro::Task<> { answer = co_await m_app->prompts().ask(request); };
        auto running = asking();
        QQuickItem *ok = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (ok = findItem(window->contentItem(), u"dialogButton0"_s)) && ok->isVisible(), 5000);
        QTest::qWait(300); // the dialog's opening transition
        const QRectF button = ok->mapRectToScene(QRectF(0, 0, ok->width(), ok->height()));
        QVERIFY(QRectF(QPointF(0, 0), QSizeF(size)).contains(button));
        if (const QString folder = qEnvironmentVariable("SCREENSHOT_DIR"); !folder.isEmpty()) {
            QVERIFY(QDir().mkpath(folder));
            const QString failed = saveScreenshot(
                window, folder, u"window-on-a-1366x768-screen-%1.png"_s.arg(applicationLanguageCode()));
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        }
        QTest::mouseClick(window, Qt::LeftButton, {}, button.center().toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 5000);
        QCOMPARE(*answer, std::optional<bool>(true));
        const QStringList warnings = m_messages->take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    }

    void cleanupTestCase() {
        m_app.reset();
        m_messages.reset();
    }
};

QTEST_MAIN(WindowFitTest)
#include "test_ui_window_fit.moc"
