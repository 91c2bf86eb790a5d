#pragma once

// The log messages a test watches for (QML warnings and the like), kept while the test runs
// and handed on to the handler that was installed before.

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace talvex::test {

// Whether a message is a warning, critical or fatal one, whatever its source.
bool isWarningOrWorse(QtMsgType type, const QMessageLogContext &context, const QString &message);

class MessageRecorder {
public:
    // Whether a message is one to keep.
    using Filter = std::function<bool(QtMsgType, const QMessageLogContext &, const QString &)>;

    // Installs itself as the process's message handler, keeping what FILTER picks (by default
    // the warnings of the QML engine and of Qt Quick: isQmlWarning). One recorder at a time.
    explicit MessageRecorder(Filter filter = {});
    MessageRecorder(const MessageRecorder &) = delete;
    MessageRecorder &operator=(const MessageRecorder &) = delete;
    // Puts the previous handler back.
    ~MessageRecorder();

    // Debug messages are still handed on unless this is turned off (for a test that switches
    // on a chatty category only to read it).
    void setPassDebugOn(bool pass);

    // The messages kept since the last call.
    QStringList take();
    // Forgets the kept messages PREDICATE accepts (the ones a case causes on purpose).
    void forget(const std::function<bool(const QString &)> &predicate);

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    Filter m_filter;
    QtMessageHandler m_previous = nullptr;
    bool m_passDebugOn = true;
    QMutex m_mutex;
    QStringList m_messages;
};

} // namespace talvex::test
