/*
 * Turns a dialog kind into fixed text spelled like its enumerator, independent of the interface
 * language.
 */
#include "connection/connection_prompts.h"

namespace talvex {

QString promptKindName(PromptKind kind) {
    // With no default label, a compiler that checks enum switches can warn when a new PromptKind
    // has no case here.
    switch (kind) {
    case PromptKind::SignInRequired:
        return QStringLiteral("SignInRequired");
    case PromptKind::Premium:
        return QStringLiteral("Premium");
    case PromptKind::ConnectionTimeout:
        return QStringLiteral("ConnectionTimeout");
    case PromptKind::PrivacyAgreement:
        return QStringLiteral("PrivacyAgreement");
    case PromptKind::Update:
        return QStringLiteral("Update");
    case PromptKind::Rating:
        return QStringLiteral("Rating");
    case PromptKind::NotificationPermission:
        return QStringLiteral("NotificationPermission");
    case PromptKind::News:
        return QStringLiteral("News");
    case PromptKind::Tips:
        return QStringLiteral("Tips");
    case PromptKind::SignOut:
        return QStringLiteral("SignOut");
    case PromptKind::RouteMode:
        return QStringLiteral("RouteMode");
    case PromptKind::Contact:
        return QStringLiteral("Contact");
    }
    // Reached only by a value that matches no case, such as an integer cast to PromptKind; without
    // it the function would end without returning a string.
    return QStringLiteral("Unknown");
}

} // namespace talvex
