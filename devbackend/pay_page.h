#pragma once

// The development backend's payment page at /pay, so that buying premium can be tried end to
// end. Nothing is charged.
//
//   GET  /pay?token=&email=&platform=&version=&versionCode=
//        the account the sign-in token belongs to, the app the link came from, and the one
//        plan (premium for a year) with a "Pay" button.
//   POST /pay  (form field "token")
//        makes the account premium in the account store and answers the success page: the
//        Base64 payment marker the app watches the clipboard for, put on the clipboard by the
//        page's script where the browser allows it, with a "Copy" button for where it does not.
//        With "Accept: application/json" the answer is {"email", "premium", "marker"}, which
//        the page's script uses so that copying still happens within the press of "Pay".
//        Paying again changes nothing: the account stays premium until the same day.
//
// An unknown, expired or missing token gets a page that says so (403), as does a request
// over plain HTTP: the token is a credential and only travels over TLS. Every value that the
// page shows is HTML-escaped; the token leaves the address bar as soon as the page has
// loaded, and the pages are neither cached nor referred onwards. Tokens are never logged.

#include "dev_server.h"

#include <QDate>

namespace talvex::devbackend {

class AccountStore;

// The page's answer to REQUEST; OVER_TLS tells whether it came through the HTTPS listener.
// TODAY is the first day of the plan bought now.
Reply payPage(AccountStore &accounts, const QHttpServerRequest &request, bool overTls, QDate today);

// TEXT with & < > " ' replaced by their character references.
QString escapeHtml(const QString &text);

} // namespace talvex::devbackend
