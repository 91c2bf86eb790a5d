/*
 * Keeps observable home-screen values and a process-wide pair of ports. The setters share one
 * helper that compares, stores and then signals, while the ports sit in atomics outside the object
 * and emit no signal, so readers have to ask for them.
 */
#include "connection/home_state.h"

#include <QDateTime>

#include <atomic>

namespace talvex {

namespace {

// Assigns VALUE to FIELD and emits CHANGED on OWNER only when the value differs.
template <typename T, typename Signal>
void assignAndNotify(HomeState *owner, T &field, const T &value, Signal changed) {
    if (field == value)
        return;
    // Stored before the signal, so a slot that calls the getter sees the new value, and one that
    // sets the same value again stops at the comparison above.
    field = value;
    Q_EMIT(owner->*changed)();
}

// -1 means none; ports are never negative once set.
std::atomic<int> g_activeHttpPort{-1};
std::atomic<int> g_activeSocksPort{-1};

std::optional<int> portOrNone(int port) {
    // Zero passes through as a port; only negative numbers become none.
    if (port < 0)
        return std::nullopt;
    return port;
}

} // namespace

HomeState::HomeState(QObject *parent)
    : QObject(parent), m_lastFocusCheckAt(QDateTime::currentMSecsSinceEpoch()) {}

void HomeState::setSelectedServers(const std::optional<QList<ServerRecord>> &value) {
    assignAndNotify(this, m_selectedServers, value, &HomeState::selectedServersChanged);
}

qint64 HomeState::selectedLocationId() const {
    if (!m_selectedServers || m_selectedServers->isEmpty())
        return -1;
    // A first record without an id also gives -1, and later records are not consulted.
    return m_selectedServers->first().profile.id.value_or(-1);
}

void HomeState::setCurrentUser(const std::optional<UserRecord> &value) {
    assignAndNotify(this, m_currentUser, value, &HomeState::currentUserChanged);
}

void HomeState::setLastResumeCheckAt(qint64 value) {
    assignAndNotify(this, m_lastResumeCheckAt, value, &HomeState::lastResumeCheckAtChanged);
}

void HomeState::setLastFocusCheckAt(qint64 value) {
    assignAndNotify(this, m_lastFocusCheckAt, value, &HomeState::lastFocusCheckAtChanged);
}

void HomeState::setPrivacyDialogOpen(bool value) {
    assignAndNotify(this, m_privacyDialogOpen, value, &HomeState::privacyDialogOpenChanged);
}

std::optional<int> activeHttpPort() {
    return portOrNone(g_activeHttpPort.load());
}

std::optional<int> activeSocksPort() {
    return portOrNone(g_activeSocksPort.load());
}

void setActivePorts(int httpPort, int socksPort) {
    // Each port is stored unchecked: (8080, -1) makes the getters return 8080 and none.
    g_activeHttpPort.store(httpPort);
    g_activeSocksPort.store(socksPort);
}

} // namespace talvex
