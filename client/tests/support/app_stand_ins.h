#pragma once

// Stand-ins for the parts around the home screen's actions that need a display or would end
// the test: the clipboard and the application shell. Also the signed-in user most tests store.

#include "backend/records.h"
#include "connection/app_shell.h"
#include "connection/home_routines.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace talvex::test {

// The system clipboard needs a display: a text kept here.
class KeptClipboard : public Clipboard {
public:
    std::optional<QString> text() const override { return m_text; }
    void setText(const QString &text) override { m_text = text; }

private:
    std::optional<QString> m_text;
};

// Counts the windows closed and records the codes the process was to end with; it never ends.
class RecordingShell : public AppShell {
public:
    void closeMainWindow() override { ++closed; }
    QCoro::Task<> popNavigator() override { co_return; }
    void endProcess(int exitCode) override { ended.append(exitCode); }

    int closed = 0;
    QList<int> ended;
};

// A user signed in as EMAIL with the session token "token-1" and PREMIUM as its premium entry
// (none: a free account).
inline UserRecord signedInUser(const QString &email, std::optional<QString> premium) {
    UserRecord record;
    record.token = QStringLiteral("token-1");
    record.email = email;
    record.premium = std::move(premium);
    return record;
}

} // namespace talvex::test
