#pragma once

// The links that open the service's payment page for the signed-in user. Both start with
// the configuration's payUrl and carry the user's sign-in token and e-mail address in the
// query; the side menu's form adds the platform and the client's version:
//
//   dialog form  PAY_URL?token=TOKEN&email=EMAIL
//   menu form    PAY_URL?token=TOKEN&email=EMAIL&platform=NAME&version=VERSION&versionCode=BUILD
//
// Every value is percent-encoded as a URI component, the e-mail address too: an address
// with "+", "&" or "#" would otherwise reach the page as another address or cut the query
// short. Missing values are sent empty.
//
// The token is a credential: links are handed to the browser and never written to the log.

#include <QString>

namespace talvex {

// The link the premium dialog opens.
QString dialogPayLink(const QString &payUrl, const QString &token, const QString &email);

// The link the side menu's premium entry opens.
QString menuPayLink(const QString &payUrl, const QString &token, const QString &email,
                    const QString &platform, const QString &version, int versionCode);

} // namespace talvex
