/*
 * Turns the stage at which a connection failed into text, in two independent forms: a message
 * looked up through Strings and a fixed English name. Each form has its own switch over the same
 * stages. Neither switch has a default branch, so a compiler that warns about unhandled
 * enumerators can point to both when a stage is added.
 */
#include "connection/connect_outcome.h"

#include "i18n/strings.h"

namespace talvex {

namespace {

MessageId messageOf(ConnectFailure::Stage stage) {
    switch (stage) {
    case ConnectFailure::Stage::NetworkTest:
        return MessageId::connectFailedNetworkTest;
    case ConnectFailure::Stage::Backend:
        return MessageId::connectFailedBackend;
    case ConnectFailure::Stage::ProfileRefused:
        return MessageId::connectFailedProfileRefused;
    case ConnectFailure::Stage::PremiumRequired:
        return MessageId::connectFailedPremium;
    case ConnectFailure::Stage::DataFolder:
        return MessageId::connectFailedDataFolder;
    case ConnectFailure::Stage::CoreStart:
        return MessageId::connectFailedCoreStart;
    case ConnectFailure::Stage::Ports:
        return MessageId::connectFailedPorts;
    case ConnectFailure::Stage::Controller:
        return MessageId::connectFailedController;
    case ConnectFailure::Stage::ConnectionTest:
        return MessageId::connectFailedConnectionTest;
    case ConnectFailure::Stage::CoreExited:
        return MessageId::connectFailedCoreExited;
    // From here on the identifiers no longer start with connectFailed, so they cannot be derived
    // from the stage's name.
    case ConnectFailure::Stage::CoreStopped:
        return MessageId::connectionLost;
    case ConnectFailure::Stage::TrafficStopped:
        return MessageId::connectionDropped;
    case ConnectFailure::Stage::ProxyStillSet:
        return MessageId::systemProxyStillSet;
    }
    // Reached when the value matches no case, such as a number cast to the enum. It then reads as
    // a failed core start, whereas failureStageName answers "unknown".
    return MessageId::connectFailedCoreStart;
}

} // namespace

QString failureMessage(const ConnectFailure &failure) {
    // The stage alone selects the message; nothing else that the failure may carry reaches the
    // text.
    return Strings{}.text(messageOf(failure.stage));
}

// These names are literals that bypass Strings, so they stay the same whatever language the
// messages are in.
QString failureStageName(ConnectFailure::Stage stage) {
    switch (stage) {
    case ConnectFailure::Stage::NetworkTest:
        return QStringLiteral("network test");
    case ConnectFailure::Stage::Backend:
        return QStringLiteral("backend");
    case ConnectFailure::Stage::ProfileRefused:
        return QStringLiteral("profile refused");
    case ConnectFailure::Stage::PremiumRequired:
        return QStringLiteral("premium required");
    case ConnectFailure::Stage::DataFolder:
        return QStringLiteral("data folder");
    case ConnectFailure::Stage::CoreStart:
        return QStringLiteral("core start");
    case ConnectFailure::Stage::Ports:
        return QStringLiteral("ports");
    case ConnectFailure::Stage::Controller:
        return QStringLiteral("controller");
    case ConnectFailure::Stage::ConnectionTest:
        return QStringLiteral("connection test");
    case ConnectFailure::Stage::CoreExited:
        return QStringLiteral("core exited");
    case ConnectFailure::Stage::CoreStopped:
        return QStringLiteral("core stopped");
    case ConnectFailure::Stage::TrafficStopped:
        return QStringLiteral("traffic stopped");
    case ConnectFailure::Stage::ProxyStillSet:
        return QStringLiteral("proxy still set");
    }
    return QStringLiteral("unknown");
}

} // namespace talvex
