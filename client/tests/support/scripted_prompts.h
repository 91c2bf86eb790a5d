#pragma once

#include "connection/connection_prompts.h"

#include <QList>

#include <functional>

// A ConnectionPrompts for tests: each dialog and notice must match the next scripted
// expectation (its kind, or its text) and gets the scripted answer. Anything else fails
// the running test. Records every call, expected or not.
class ScriptedPrompts : public talvex::ConnectionPrompts {
public:
    // The next call is ask() with a dialog of KIND; it answers ANSWER (nothing = dismissed).
    void expectAsk(talvex::PromptKind kind, std::optional<bool> answer);
    // The next call is showNotice(TEXT), or showShortNotice(TEXT) when SHORT is set.
    void expectNotice(QString text, bool isShort = false);

    const QList<talvex::PromptRequest> &asked() const { return m_asked; }
    const QStringList &notices() const { return m_notices; }
    // True when every expectation was used; otherwise fails the test naming the rest.
    bool allExpectationsMet() const;

    QCoro::Task<std::optional<bool>> ask(talvex::PromptRequest request) override;
    void showNotice(const QString &text) override;
    void showShortNotice(const QString &text) override;
    // Recorded; openInBrowser answers browserAnswer.
    QCoro::Task<> openSignIn() override;
    QCoro::Task<bool> openInBrowser(QString checkUrl, QString link) override;

    // Runs when a dialog is asked, before it is answered (to look at the state then).
    std::function<void(const talvex::PromptRequest &)> whenAsked;
    // What the sign-in page does before it closes (signing a user in, say).
    std::function<void()> whenSignInOpens;

    int signInPagesOpened = 0;
    QStringList linksOpened;
    bool browserAnswer = true;

private:
    struct Expectation {
        bool isDialog = true;
        talvex::PromptKind kind = talvex::PromptKind::News;
        std::optional<bool> answer;
        QString text;
        bool isShort = false;
    };
    QString describe(const Expectation &expectation) const;
    void takeNotice(const QString &text, bool isShort);

    QList<Expectation> m_expected;
    qsizetype m_next = 0;
    QList<talvex::PromptRequest> m_asked;
    QStringList m_notices;
};
