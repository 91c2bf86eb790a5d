/*
 * Answers the connection code's dialogs and notices from one ordered script. Dialogs and both
 * forms of notice share the queue behind m_next, so a notice raised where a dialog is due fails
 * the test, and the reverse too. A match consumes the entry; a mismatch leaves it in place.
 * Sign-in pages and browser links stay outside the script and are counted or listed instead.
 */
#include "scripted_prompts.h"

#include <QTest>

using talvex::PromptKind;
using talvex::PromptRequest;

void ScriptedPrompts::expectAsk(PromptKind kind, std::optional<bool> answer) {
    m_expected.append(Expectation{true, kind, answer, {}, false});
}

void ScriptedPrompts::expectNotice(QString text, bool isShort) {
    // The kind is only a filler for a notice: the code looks at isDialog before it reads kind.
    m_expected.append(Expectation{false, PromptKind::News, std::nullopt, std::move(text), isShort});
}

QString ScriptedPrompts::describe(const Expectation &expectation) const {
    if (expectation.isDialog)
        return QStringLiteral("dialog ") + talvex::promptKindName(expectation.kind);
    return (expectation.isShort ? QStringLiteral("short notice \"") : QStringLiteral("notice \"")) +
           expectation.text + QLatin1Char('"');
}

bool ScriptedPrompts::allExpectationsMet() const {
    if (m_next >= m_expected.size())
        return true;
    QStringList rest;
    for (qsizetype i = m_next; i < m_expected.size(); ++i)
        rest.append(describe(m_expected[i]));
    QTest::qFail(qPrintable(QStringLiteral("prompts never raised: ") + rest.join(QStringLiteral(", "))),
                 __FILE__, __LINE__);
    return false;
}

QCoro::Task<std::optional<bool>> ScriptedPrompts::ask(PromptRequest request) {
    // The request is logged and whenAsked runs before the script is checked, so both happen for an
    // unexpected dialog too.
    m_asked.append(request);
    if (whenAsked)
        whenAsked(request);
    const QString asked = QStringLiteral("dialog ") + talvex::promptKindName(request.kind);
    if (m_next >= m_expected.size() || !m_expected[m_next].isDialog ||
        m_expected[m_next].kind != request.kind) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected ") + asked), __FILE__, __LINE__);
        co_return std::nullopt;
    }
    // The entry is consumed only here, after its kind has matched.
    co_return m_expected[m_next++].answer;
}

void ScriptedPrompts::takeNotice(const QString &text, bool isShort) {
    m_notices.append(text);
    const Expectation *next = m_next < m_expected.size() ? &m_expected[m_next] : nullptr;
    if (!next || next->isDialog || next->text != text || next->isShort != isShort) {
        QTest::qFail(qPrintable(QStringLiteral("unexpected notice \"") + text + QLatin1Char('"')), __FILE__,
                     __LINE__);
        return;
    }
    ++m_next;
}

void ScriptedPrompts::showNotice(const QString &text) {
    takeNotice(text, false);
}

void ScriptedPrompts::showShortNotice(const QString &text) {
    takeNotice(text, true);
}

QCoro::Task<> ScriptedPrompts::openSignIn() {
    ++signInPagesOpened;
    if (whenSignInOpens)
        whenSignInOpens();
    co_return;
}

QCoro::Task<bool> ScriptedPrompts::openInBrowser(QString checkUrl, QString link) {
    Q_UNUSED(checkUrl);
    // A link counts as opened only when the scripted browser accepts it; with browserAnswer false
    // the list does not grow.
    if (browserAnswer)
        linksOpened.append(link);
    co_return browserAnswer;
}
