#include "ui/failure_notice.h"

#include "connection/connection_controller.h"
#include "ui/qml_singletons.h"
#include "ui/view_strings.h"

namespace talvex {

FailureNotice::FailureNotice(ConnectionController &controller, QObject *parent)
    : QObject(parent), m_controller(controller) {
    connect(&m_controller, &ConnectionController::lastFailureChanged, this, &FailureNotice::followFailure);
    followFailure();
}

FailureNotice *FailureNotice::create(QQmlEngine *qmlEngine, QJSEngine *) {
    return providedSingleton<FailureNotice>(qmlEngine);
}

void FailureNotice::followLanguage(ViewStrings &strings) {
    connect(&strings, &ViewStrings::languageChanged, this, &FailureNotice::redraw);
}

void FailureNotice::followFailure() {
    // A new failure shows even after the last one was closed; a cleared one goes.
    const QString text = m_controller.hasFailure() ? m_controller.lastFailureText() : QString();
    set(!text.isEmpty(), text);
}

void FailureNotice::redraw() {
    if (m_showing)
        followFailure();
}

void FailureNotice::close() {
    set(false, QString());
}

void FailureNotice::set(bool showing, const QString &text) {
    // The sentence stays while the notice goes, so nothing reads an empty notice as it fades.
    const QString shown = showing ? text : m_text;
    const bool textChanges = shown != m_text;
    const bool showingChanges = showing != m_showing;
    m_text = shown;
    m_showing = showing;
    if (textChanges)
        Q_EMIT textChanged();
    if (showingChanges)
        Q_EMIT showingChanged();
}

} // namespace talvex
