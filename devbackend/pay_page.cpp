/*
 * Answers requests for the payment page, from the offer to the finished purchase. payPage() checks
 * the connection, the method and the sign-in token in that order. A GET turns the token from the
 * link into an offer whose form carries it in a hidden field; a POST reads it back from the body,
 * extends the account's premium and returns the payment code, as JSON to the page's script or as a
 * full page to a plain form submission. No purchase state is kept here between requests: the token
 * travels with each one and the result lives in the account store. HTML is assembled from strings,
 * so request and account text has to pass through escapeHtml() on its way in.
 */
#include "pay_page.h"

#include "account_store.h"

#include "talvex_build_settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include <variant>

namespace talvex::devbackend {

namespace {

using Method = QHttpServerRequest::Method;

// Reflected query values are cut to this length: enough for any platform name or version.
constexpr qsizetype kMaxShownLength = 64;

// The look of every page: no external resources at all.
constexpr char kStyle[] = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; background: #f7f1ea; color: #2b1d0e; font: 16px/1.5 system-ui, sans-serif; }
main { max-width: 30rem; margin: 2rem auto; padding: 1.5rem; background: #fff; border-radius: 12px;
       box-shadow: 0 2px 12px rgba(43, 29, 14, 0.12); }
h1 { margin: 0 0 0.25rem; font-size: 1.6rem; color: #805306; }
h2 { margin: 1.25rem 0 0.5rem; font-size: 1.1rem; }
.note { margin: 0; color: #6b5a48; font-size: 0.9rem; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 0.25rem 1rem; margin: 0; }
dt { color: #6b5a48; }
dd { margin: 0; overflow-wrap: anywhere; }
.plan { display: flex; justify-content: space-between; align-items: baseline; padding: 0.75rem 1rem;
        border: 2px solid #805306; border-radius: 8px; }
.price { font-size: 1.3rem; font-weight: 700; }
.warning { padding: 0.5rem 0.75rem; background: #fff4d6; border-radius: 6px; }
.error { color: #b3261e; }
button { font: inherit; font-weight: 600; padding: 0.6rem 1.4rem; border: 0; border-radius: 8px;
         background: #805306; color: #fff; cursor: pointer; }
button:disabled { opacity: 0.6; cursor: default; }
button:focus-visible, input:focus-visible { outline: 3px solid #e0a73a; outline-offset: 2px; }
.pay { margin-top: 1rem; width: 100%; }
.code { display: flex; gap: 0.5rem; }
.code input { flex: 1; min-width: 0; font: 1.1rem ui-monospace, monospace; padding: 0.5rem;
              border: 1px solid #c9b8a4; border-radius: 6px; }
[hidden] { display: none !important; }
)css";

// The page's behaviour: the token leaves the address bar, "Pay" is sent from the page so the
// marker can go to the clipboard within the press, and "Copy" tries again on its own press.
constexpr char kScript[] = R"js(
(function () {
  'use strict';
  if (window.location.search) {
    window.history.replaceState(null, '', window.location.pathname);
  }
  var offer = document.getElementById('offer');
  var form = document.getElementById('pay-form');
  var failure = document.getElementById('pay-error');
  var done = document.getElementById('done');
  var marker = document.getElementById('marker');
  var copy = document.getElementById('copy');
  var copyStatus = document.getElementById('copy-status');
  var until = document.getElementById('premium-until');

  function report(copied) {
    copyStatus.textContent = copied
      ? 'The code is on the clipboard. Return to the Talvex app to finish.'
      : 'Your browser did not let this page use the clipboard. Press Copy, then return to the Talvex app.';
  }
  function copyByCommand() {
    marker.focus();
    marker.select();
    var copied = false;
    try { copied = document.execCommand('copy'); } catch (ignored) { copied = false; }
    report(copied);
  }
  function putOnClipboard() {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(marker.value).then(function () { report(true); }, copyByCommand);
    } else {
      copyByCommand();
    }
  }
  copy.addEventListener('click', putOnClipboard);

  if (form) {
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var button = form.querySelector('button');
      button.disabled = true;
      failure.textContent = '';
      window.fetch(form.action, {
        method: 'POST',
        headers: { 'Accept': 'application/json' },
        body: new URLSearchParams(new FormData(form)),
        credentials: 'omit',
        cache: 'no-store',
        referrerPolicy: 'no-referrer'
      }).then(function (response) {
        return response.json().then(function (body) { return { ok: response.ok, body: body }; });
      }).then(function (reply) {
        if (!reply.ok) {
          failure.textContent = reply.body.message || 'The payment was refused.';
          button.disabled = false;
          return;
        }
        marker.value = reply.body.marker;
        until.textContent = reply.body.premium;
        offer.hidden = true;
        done.hidden = false;
        putOnClipboard();
        copy.focus();
      }, function () {
        failure.textContent = 'The payment could not be sent. Check the connection and press Pay again.';
        button.disabled = false;
      });
    });
  }
  if (done && !done.hidden) {
    putOnClipboard();
  }
})();
)js";

// A fresh value for the page's Content-Security-Policy: only the page's own style and
// script run, never anything an escaping mistake might let in.
QString nonce() {
    // Four 32-bit words are 16 random bytes, or 24 characters in Base64. They come from the
    // system's generator, and each page needs its own value: a nonce that can be predicted no
    // longer tells the page's own script from an inserted one.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toBase64());
}

// A complete page: TITLE, and BODY (already escaped HTML) inside <main>.
Reply page(int status, const QString &title, const QString &body, bool withScript) {
    // One value serves the style tag, the script tag and the header of this reply, so nonce() must
    // be called just once per page.
    const QString n = nonce();
    QString html = QStringLiteral("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                                  "<meta name=\"referrer\" content=\"no-referrer\">\n<title>") +
                   escapeHtml(title) + QStringLiteral("</title>\n<style nonce=\"") + n +
                   QStringLiteral("\">") + QString::fromLatin1(kStyle) +
                   QStringLiteral("</style>\n</head>\n<body>\n<main>\n") + body + QStringLiteral("</main>\n");
    // The script expects the "copy" button and would stop with an error on a page without it.
    // Pages that lack successSection() therefore pass false.
    if (withScript)
        html += QStringLiteral("<script nonce=\"") + n + QStringLiteral("\">") +
                QString::fromLatin1(kScript) + QStringLiteral("</script>\n");
    html += QStringLiteral("</body>\n</html>\n");

    Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = html.toUtf8();
    // The browser compares this with the nonce attributes above; if they differed, it would ignore
    // both the style and the script.
    const QByteArray source = ("'nonce-" + n + "'").toLatin1();
    // Everything not listed is forbidden by default-src 'none'. connect-src 'self' is there for
    // the script's fetch() and form-action 'self' for the plain form submission; without them the
    // Pay button would do nothing. The offer page holds the sign-in token, hence no-store and
    // no-referrer.
    reply.headers = {
        {"Content-Security-Policy", "default-src 'none'; script-src " + source + "; style-src " + source +
                                        "; connect-src 'self'; form-action 'self'; base-uri 'none'; "
                                        "frame-ancestors 'none'"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
    };
    return reply;
}

// The heading goes to page() unescaped, because page() escapes it for the title itself. Escaping
// it before the call would show "&amp;" in the title where "&" was meant.
Reply refusalPage(const QString &heading, const QString &explanation) {
    const QString body = QStringLiteral("<h1>") + escapeHtml(heading) + QStringLiteral("</h1>\n<p>") +
                         escapeHtml(explanation) + QStringLiteral("</p>\n");
    return page(403, heading, body, false);
}

// The script shows the value of "message" under the Pay button, so this key must stay in step with
// kScript.
Reply jsonRefusal(int status, const QString &message) {
    Reply reply;
    reply.status = status;
    reply.body =
        QJsonDocument(QJsonObject{{QStringLiteral("message"), message}}).toJson(QJsonDocument::Compact);
    reply.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return reply;
}

// Tells the script's fetch(), which sends exactly "application/json", from a browser's own form
// submission, which asks for text/html and the like. Only the first Accept header counts, and a
// request without one gets a page.
bool wantsJson(const QHttpServerRequest &request) {
    for (const auto &header : request.headers())
        if (header.first.compare("Accept", Qt::CaseInsensitive) == 0)
            return header.second.contains("application/json");
    return false;
}

// One value of an application/x-www-form-urlencoded body ("+" is a space there).
QString formValue(const QByteArray &body, const char *key) {
    // The body is split before it is decoded, so an encoded "&" or "=" inside a value does not cut
    // it short. "+" is replaced before percent-decoding for the same reason: "token=a%2Bb%3D"
    // gives "a+b=", with its plus kept.
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        QByteArray name = equals < 0 ? pair : pair.left(equals);
        if (QByteArray::fromPercentEncoding(name.replace('+', ' ')) != QByteArray(key))
            continue;
        // The first field of that name wins. A name without "=" gives an empty value, as does a
        // missing field, and accountOf() treats both as no token.
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        return QString::fromUtf8(QByteArray::fromPercentEncoding(value.replace('+', ' ')));
    }
    return {};
}

// Cuts first and escapes afterwards; the other way round the cut could fall inside an entity such
// as "&amp;". The result may thus be longer than the limit: 64 ampersands become 320 characters.
QString shown(const QString &value) {
    return escapeHtml(value.left(kMaxShownLength));
}

// An empty premium field stands for the free plan; any other value is shown as stored, without
// comparing it with today's date.
QString statusText(const Account &account) {
    if (account.premium.isEmpty())
        return QStringLiteral("Free");
    return QStringLiteral("Premium until ") + account.premium;
}

// The day the plan bought on TODAY runs until.
QString planEnd(QDate today) {
    // Gives an ISO date: 2025-06-01 leads to "2026-06-01", and 29 February to 28 February of the
    // next year. The offer and the purchase each call this with their own request's day, so a page
    // left open past midnight buys one day more than it showed.
    return today.addYears(1).toString(Qt::ISODate);
}

// Encoded on the first call and kept, since the build's marker does not change while the program
// runs. The JSON reply and the success page both take it from here, so they hand out the same
// code.
const QString &markerText() {
    static const QString marker = QString::fromLatin1(QByteArray(build::paymentMarker).toBase64());
    return marker;
}

// The part that shows the code and the Copy button; VISIBLE on the success page.
QString successSection(const Account &account, bool visible) {
    // On the offer page the section is hidden and its date and code are empty, so the code is not
    // in the page source before payment; the script fills both from the JSON reply and reveals it.
    // On the success page they are filled in here. The ids are looked up by kScript and have to
    // match it.
    return QStringLiteral("<section id=\"done\" aria-labelledby=\"done-heading\"") +
           (visible ? QString() : QStringLiteral(" hidden")) +
           QStringLiteral(">\n<h2 id=\"done-heading\">Payment successful</h2>\n<p>") +
           escapeHtml(account.email) + QStringLiteral(" is premium until <strong id=\"premium-until\">") +
           escapeHtml(visible ? account.premium : QString()) +
           QStringLiteral(
               "</strong>.</p>\n<p>The Talvex app finishes the purchase when it finds this code on "
               "the clipboard:</p>\n<div class=\"code\"><input id=\"marker\" readonly "
               "aria-label=\"Payment code\" value=\"") +
           escapeHtml(visible ? markerText() : QString()) +
           QStringLiteral("\"><button id=\"copy\" type=\"button\">Copy</button></div>\n"
                          "<p id=\"copy-status\" role=\"status\" aria-live=\"polite\"></p>\n</section>\n");
}

Reply offerPage(const Account &account, const QUrlQuery &query, const QString &token, QDate today) {
    // QUrlQuery leaves "+" alone where formValue() turns it into a space, so an e-mail name like
    // "name+tag" arrives intact if the link did not encode the plus. A key missing from the link
    // gives an empty string.
    const auto item = [&query](const char *key) {
        return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
    };
    const QString linkEmail = item("email");
    const QString platform = item("platform");
    const QString version = item("version");
    const QString versionCode = item("versionCode");

    QString body =
        QStringLiteral("<h1>Talvex Premium</h1>\n<p class=\"note\">Development backend: nothing is "
                       "charged.</p>\n<section aria-labelledby=\"account-heading\">\n"
                       "<h2 id=\"account-heading\">Account</h2>\n<dl>\n<dt>E-mail</dt><dd>") +
        escapeHtml(account.email) + QStringLiteral("</dd>\n<dt>Status</dt><dd>") +
        escapeHtml(statusText(account)) + QStringLiteral("</dd>\n");
    // The row appears when at least one of the three is given. Platform "Linux", version "2.1" and
    // build "7" read "Linux 2.1 (build 7)"; without a platform the text would start with a space,
    // which trimmed() removes.
    if (!platform.isEmpty() || !version.isEmpty() || !versionCode.isEmpty()) {
        QString app = shown(platform);
        if (!version.isEmpty())
            app += QStringLiteral(" ") + shown(version);
        if (!versionCode.isEmpty())
            app += QStringLiteral(" (build ") + shown(versionCode) + QStringLiteral(")");
        body += QStringLiteral("<dt>App</dt><dd>") + app.trimmed() + QStringLiteral("</dd>\n");
    }
    body += QStringLiteral("</dl>\n");
    // The address in the link only triggers this warning and never selects the account: the token
    // alone does that. Letter case is ignored, so a link that differs only in capitals shows no
    // warning.
    if (!linkEmail.isEmpty() && linkEmail.compare(account.email, Qt::CaseInsensitive) != 0)
        body += QStringLiteral("<p class=\"warning\">This link names another e-mail address (") +
                shown(linkEmail) +
                QStringLiteral("). The purchase goes to the signed-in account shown above.</p>\n");
    // The form carries the token itself because the script strips the query from the address bar
    // and the POST looks for it in the body only.
    body += QStringLiteral("</section>\n<section id=\"offer\" aria-labelledby=\"plan-heading\">\n"
                           "<h2 id=\"plan-heading\">Plan</h2>\n<div class=\"plan\"><span>Premium, 12 months"
                           "</span><span class=\"price\">0.00</span></div>\n<p>Premium until ") +
            escapeHtml(planEnd(today)) +
            QStringLiteral(" after paying, or longer where the account already is.</p>\n"
                           "<form id=\"pay-form\" method=\"post\" action=\"/pay\">\n"
                           "<input type=\"hidden\" name=\"token\" value=\"") +
            escapeHtml(token) +
            QStringLiteral("\">\n<button class=\"pay\" type=\"submit\">Pay</button>\n</form>\n"
                           "<p id=\"pay-error\" class=\"error\" role=\"alert\"></p>\n</section>\n") +
            successSection(account, false);
    return page(200, QStringLiteral("Talvex Premium"), body, true);
}

// The account a token belongs to, or the reply that refuses it.
std::variant<Account, Reply> accountOf(AccountStore &accounts, const QString &token, bool json) {
    // Filled in by the lookup, so that an expired token gets a different explanation from an
    // unknown one.
    bool expired = false;
    const std::optional<Account> account = accounts.accountForToken(token, &expired);
    if (account)
        return *account;
    const QString heading = QStringLiteral("This payment link is not valid");
    QString explanation;
    // Tested before the expiry flag: no token at all is what a reload leads to, and it needs its
    // own advice. Each of the three cases is answered with 403 and differs only in the text.
    if (token.isEmpty())
        explanation =
            QStringLiteral("It carries no sign-in token (the page removes it from the address "
                           "once loaded, so a reload shows this). Open Go Premium in the Talvex app.");
    else if (expired)
        explanation = QStringLiteral("Its sign-in token has expired. Sign in again in the Talvex app, then "
                                     "open Go Premium there once more.");
    else
        explanation = QStringLiteral("Its sign-in token is unknown. Sign in in the Talvex app, then open Go "
                                     "Premium there once more.");
    if (json)
        return jsonRefusal(403, explanation);
    return refusalPage(heading, explanation);
}

} // namespace

// Replaces both kinds of quotes too, so the result fits inside attribute values as well as between
// tags. The text is walked once and the output is never read again, so "<&" becomes "&lt;&amp;"
// and the ampersand of an inserted entity is not escaped a second time.
QString escapeHtml(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The caller says whether the connection used TLS and which day it is; both steer the answer and
// neither is looked up here.
Reply payPage(AccountStore &accounts, const QHttpServerRequest &request, bool overTls, QDate today) {
    // Only a POST can ask for JSON. A GET is answered with a page whatever its Accept header says.
    const bool json = request.method() == Method::Post && wantsJson(request);
    // Comes before the method and the token are looked at, so a request over plain HTTP never
    // reaches the account store and cannot buy anything.
    if (!overTls) {
        const QString explanation = QStringLiteral(
            "The payment page is served over HTTPS only, so that the sign-in token stays private.");
        return json ? jsonRefusal(403, explanation)
                    : refusalPage(QStringLiteral("Open this page over HTTPS"), explanation);
    }
    if (request.method() == Method::Get) {
        const QUrlQuery query(request.url());
        const QString token = query.queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        auto account = accountOf(accounts, token, false);
        // accountOf() returns either the account or a finished refusal, which is passed on
        // unchanged; std::get below is valid only after this check.
        if (auto *refused = std::get_if<Reply>(&account))
            return *refused;
        return offerPage(std::get<Account>(account), query, token, today);
    }
    // Covers HEAD and OPTIONS as well. HTTP requires a 405 reply to list the allowed methods in
    // the Allow header.
    if (request.method() != Method::Post) {
        Reply reply = jsonRefusal(405, QStringLiteral("method not allowed"));
        reply.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, POST")));
        return reply;
    }

    // A token in the POST's address is ignored; only the form field counts.
    const QString token = formValue(request.body(), "token");
    auto found = accountOf(accounts, token, json);
    if (auto *refused = std::get_if<Reply>(&found))
        return *refused;
    // The replies below use the account returned here, not the one found before, whose premium
    // date is from before the purchase. No result is answered as an account that vanished between
    // the lookup and the grant.
    const std::optional<Account> paid = accounts.grantPremium(std::get<Account>(found).id, planEnd(today));
    if (!paid)
        return json ? jsonRefusal(403, QStringLiteral("The account no longer exists."))
                    : refusalPage(QStringLiteral("This payment link is not valid"),
                                  QStringLiteral("The account no longer exists."));
    // The script reads "marker" and "premium" from this object to fill the hidden section. Status
    // 200 and the JSON content type are the defaults of Reply.
    if (json) {
        Reply reply;
        reply.body = QJsonDocument(QJsonObject{{QStringLiteral("email"), paid->email},
                                               {QStringLiteral("premium"), paid->premium},
                                               {QStringLiteral("marker"), markerText()}})
                         .toJson(QJsonDocument::Compact);
        reply.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
        return reply;
    }
    // Reached when the form was submitted without the script. The section is visible from the
    // start, so if the script does run on this page, it tries to copy the code at once; there is
    // no form here, and it skips that part.
    const QString body =
        QStringLiteral(
            "<h1>Talvex Premium</h1>\n<p class=\"note\">Development backend: nothing was charged.</p>\n") +
        successSection(*paid, true);
    return page(200, QStringLiteral("Payment successful"), body, true);
}

} // namespace talvex::devbackend
