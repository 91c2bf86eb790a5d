#pragma once

// The home screen's notice of what went wrong: the controller's sentence for its last
// failure (what happened and what to do), from the moment the failure is known until the
// next press clears it or the user closes the notice. It does not time out: a failure
// that was missed while the window was in the background is still there when the user
// comes back. A language change redraws it in the new language. The view draws it as an
// alert for screen readers.

#include <QObject>
#include <QString>
#include <QtQmlIntegration>

class QQmlEngine;
class QJSEngine;

namespace talvex {

class ConnectionController;
class ViewStrings;

class FailureNotice : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    Q_PROPERTY(QString text READ text NOTIFY textChanged)

public:
    explicit FailureNotice(ConnectionController &controller, QObject *parent = nullptr);

    // The instance given to the engine with provideToQml().
    static FailureNotice *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // Redraws the sentence whenever STRINGS changes its language.
    void followLanguage(ViewStrings &strings);

    bool showing() const { return m_showing; }
    // The sentence shown, or shown last; empty before the first failure.
    QString text() const { return m_text; }

    // The close button, or a press: the notice goes until the next failure.
    Q_INVOKABLE void close();

Q_SIGNALS:
    // A new sentence is announced before the notice shows, so that a screen reader is told
    // the notice with its sentence.
    void textChanged();
    void showingChanged();

private:
    void followFailure();
    void redraw();
    void set(bool showing, const QString &text);

    ConnectionController &m_controller;
    bool m_showing = false;
    QString m_text;
};

} // namespace talvex
