/*
 * Builds the payment page links as plain string concatenation, the menu form by extending the
 * dialog form.
 */
#include "connection/pay_links.h"

#include "backend/wire_crypto.h"

namespace talvex {

// The first parameter is always introduced by "?", so payUrl must not already carry a query or a
// fragment.
QString dialogPayLink(const QString &payUrl, const QString &token, const QString &email) {
    return payUrl + QStringLiteral("?token=") + wire::encodeUriComponent(token) + QStringLiteral("&email=") +
           wire::encodeUriComponent(email);
}

QString menuPayLink(const QString &payUrl, const QString &token, const QString &email,
                    const QString &platform, const QString &version, int versionCode) {
    return dialogPayLink(payUrl, token, email) + QStringLiteral("&platform=") +
           wire::encodeUriComponent(platform) + QStringLiteral("&version=") +
           wire::encodeUriComponent(version) + QStringLiteral("&versionCode=") + QString::number(versionCode);
}

} // namespace talvex
