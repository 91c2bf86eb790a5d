/*
 * Sends the client's API requests to several interchangeable base URLs and returns the first reply
 * that can be used. Each request refreshes the common headers, reads the store once, picks a
 * candidate list and hands runSequence two functions: one makes the request for a base URL, the
 * other decodes a reply. runSequence races the candidates through raceAttempt and send, and a
 * reply that does not decode counts as a failed candidate. The common headers are shared by all
 * requests and read when an attempt is sent, so they must be refreshed before the race starts. An
 * empty outer result means that no usable reply came.
 */
#include "backend/backend_client.h"

#include "backend/backend_log.h"
#include "backend/replies.h"
#include "backend/wire_crypto.h"

#include <QCoroNetworkReply>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>
#include <QUuid>

#include "talvex_build_settings.h"

namespace talvex {

struct BackendClient::Request {
    QByteArray verb;
    QString url;
    HeaderList headers;
    // No value means no body and no default Content-Type; an empty value still counts as a body.
    std::optional<QByteArray> body;
};

// send makes one for a status of 200 to 299 only, so whoever holds a Reply need not check the
// status again.
struct BackendClient::Reply {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
    // Header names in lower case.
    QHash<QByteArray, QByteArray> headers;

    // The name must be given in lower case, as the keys are stored that way. An absent header
    // gives no value, a present but empty one gives an empty string, and callers rely on the
    // difference.
    std::optional<QString> header(const char *name) const {
        const auto it = headers.constFind(QByteArray(name));
        if (it == headers.constEnd())
            return std::nullopt;
        return QString::fromUtf8(*it);
    }
    // Whether the HTTP client would decode the body as JSON: application/json or
    // application/<anything>+json.
    bool declaresJson() const {
        // "Application/JSON; charset=utf-8" is cut at the semicolon and lowered to
        // "application/json", which matches. "application/problem+json" matches by its ending,
        // while "text/json" and a missing content type do not.
        const QByteArray mime = contentType.split(';').first().trimmed().toLower();
        return mime == "application/json" || (mime.startsWith("application/") && mime.endsWith("+json"));
    }
};

namespace {

// For the server map and the profile replies; account replies are deciphered with
// wire::accountReplyWindow instead.
constexpr int replyWindow = wire::profileReplyWindow;

// Adds the certificates of a PEM file to the default TLS configuration, once per file. The
// network access manager reuses TLS connections per host, so a per-request CA would be
// unreliable; the default configuration applies to every connection.
void trustExtraCertificates(const QString &file) {
    // The default TLS configuration belongs to the whole process, so the record of installed files
    // does too, and the lock covers clients made on different threads.
    static QMutex mutex;
    static QSet<QString> installed;
    if (file.isEmpty())
        return;
    QMutexLocker lock(&mutex);
    if (installed.contains(file))
        return;
    // Recorded before the file is read, so a file without certificates is logged once and not
    // tried again by the next client.
    installed.insert(file);
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
    if (certificates.isEmpty()) {
        qCWarning(lcBackend) << "no CA certificate in" << file;
        return;
    }
    // Works on a copy of the current default, which keeps the certificates already trusted and
    // adds the new ones to them.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Deciphers an enciphered reply; none without both cipher headers or when it does not
// decipher.
std::optional<QString> decipheredBody(const BackendClient::Reply &reply, int window) {
    const auto c1 = reply.header("c1");
    const auto a1 = reply.header("a1");
    if (!c1 || !a1)
        return std::nullopt;
    return wire::decryptReply(reply.body, *c1, *a1, window);
}

// Header value of a text that may be empty: an empty (but not null) value is still sent.
QByteArray headerText(const QString &text) {
    // setRawHeader removes a header whose value is null, so an empty text has to become a non-null
    // empty array.
    return text.isEmpty() ? QByteArray("") : text.toUtf8();
}

// Runs for each processed reply before it is decoded, so a rejected reply leaves its text too. The
// last processed reply decides, and one without the header resets the text to empty. When no reply
// is processed, the caller's string stays as it was.
void storeRefusal(QString *refusalText, const BackendClient::Reply &reply) {
    if (refusalText)
        *refusalText = reply.header("error").value_or(QString());
}

} // namespace

// Fills in what the build and the system know. The network, platform, package name, readStore and
// maySend keep their defaults, so a caller that wants stored addresses or a user token must set
// readStore itself.
BackendSettings BackendSettings::fromBuild() {
    BackendSettings settings;
    const BaseUrlSettings hosts = BaseUrlSettings::fromBuild();
    // Captures the hosts by value, because the function is called after this one has returned.
    settings.builtInBaseUrls = [hosts](QDate date) { return BaseUrlList::builtIn(hosts, date); };
    settings.localDate = [] { return QDate::currentDate(); };
    settings.currentTimeMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    settings.languageCode = &backendLanguageCode;
    settings.deviceInfo = std::make_shared<SystemDeviceInfo>();
    settings.appName = QString::fromLatin1(build::appName);
    settings.buildNumber = build::buildNumber;
    settings.signatureDigestOffset = build::signatureDigestOffset;
    settings.extraCaFile = QString::fromUtf8(build::extraCaFile);
    return settings;
}

BackendClient::BackendClient(BackendSettings settings) : m_settings(std::move(settings)) {
    // A network access manager from the settings is borrowed and must outlive the client; without
    // one the client makes and owns its own.
    m_network = m_settings.network;
    if (!m_network) {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
    // Done before the first request, as connections already open do not pick up a changed default
    // configuration.
    trustExtraCertificates(m_settings.extraCaFile);
    // Worked out once for the date of construction: a client that runs past midnight keeps the
    // list of the day it was made. localDate must be set whenever builtInBaseUrls is.
    m_defaultBaseUrls =
        m_settings.builtInBaseUrls ? m_settings.builtInBaseUrls(m_settings.localDate()) : BaseUrlList();
    // Read once here; a later language change reaches the backend only through setCommonHeader.
    const QString language = m_settings.languageCode ? m_settings.languageCode() : QString();
    setCommonHeader("X-APP-VERSION", QByteArray::number(m_settings.buildNumber));
    setCommonHeader("X-LANGUAGE", language.isEmpty() ? QByteArray("en") : language.toUtf8());
    setCommonHeader("X-APP-PACKAGE-NAME", m_settings.packageName.toUtf8());
    setCommonHeader("X-APP-NAME", m_settings.appName.toUtf8());
    setCommonHeader("X-PLATFORM", platformName(m_settings.platform).toUtf8());
}

BackendClient::~BackendClient() = default;

void BackendClient::setCommonHeader(const QByteArray &name, const QByteArray &value) {
    // Names are compared without case and replaced in place, so each header occurs once in the
    // list. Setting "x-language" after "X-LANGUAGE" changes the value and keeps the first
    // spelling.
    for (auto &[existing, existingValue] : m_commonHeaders) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0) {
            existingValue = value;
            return;
        }
    }
    m_commonHeaders.append({name, value});
}

QByteArray BackendClient::commonHeader(const QByteArray &name) const {
    for (const auto &[existing, value] : m_commonHeaders) {
        if (existing.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    // A null array tells a header that was not set from one set to an empty text.
    return {};
}

// Contains no wait, so it completes before the caller goes on. The requests below ignore the
// result and go out even when the device could not be read.
QCoro::Task<bool> BackendClient::refreshClientHeaders() {
    setCommonHeader("charset", "UTF-8");
    const std::optional<DeviceDetails> details =
        m_settings.deviceInfo ? m_settings.deviceInfo->read(m_settings.platform) : std::nullopt;
    // Leaves early with the device headers and X-UUID untouched: they keep the values of an
    // earlier call, or are missing if there was none.
    if (!details)
        co_return false;
    for (const auto &[name, value] : deviceHeaders(m_settings.platform, *details))
        setCommonHeader(name, value);
    const BackendStoreState store = storeState();
    // Set on every successful refresh, because the installation ID may have been stored or cleared
    // since the last request.
    setCommonHeader("X-UUID", headerText(store.installationId.value_or(QString())));
    co_return true;
}

BaseUrlList BackendClient::storedOrDefault(const BackendStoreState &store) const {
    // An empty stored list is treated as none: it would fail every sequence at once.
    if (store.baseUrls && !store.baseUrls->isEmpty())
        return BaseUrlList(*store.baseUrls);
    return m_defaultBaseUrls;
}

// With A stored and B and C built in, the list is A, B, C, where storedOrDefault gives A alone.
// The built-in hosts thus stay in reach when the stored ones fail.
BaseUrlList BackendClient::storedThenDefault(const BackendStoreState &store) const {
    BaseUrlList list(store.baseUrls.value_or(QStringList()));
    list.append(m_defaultBaseUrls);
    return list;
}

// The preferred address goes first whatever its scheme; accountCandidates is the stricter variant.
BaseUrlList BackendClient::preferredThen(const QString &preferredUrl, const BackendStoreState &store) const {
    BaseUrlList list = storedOrDefault(store);
    if (!preferredUrl.isEmpty())
        list.prepend({preferredUrl});
    return list;
}

BaseUrlList BackendClient::configurationCandidates(const BackendStoreState &store) const {
    BaseUrlList list = storedThenDefault(store);
    list.keepHttpsOnly();
    return list;
}

BaseUrlList BackendClient::accountCandidates(const QString &preferredUrl,
                                             const BackendStoreState &store) const {
    BaseUrlList list = storedOrDefault(store);
    list.keepHttpsOnly();
    // A stored list of plain-HTTP hosts alone leaves the built-in HTTPS ones.
    if (list.isEmpty()) {
        list = m_defaultBaseUrls;
        list.keepHttpsOnly();
    }
    if (preferredUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        list.prepend({preferredUrl});
    return list;
}

BackendStoreState BackendClient::storeState() const {
    return m_settings.readStore ? m_settings.readStore() : BackendStoreState{};
}

QString BackendClient::freshUuid() const {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Reports each kind of failure, from a malformed URL to a status outside 200..299, as no value, so
// the race treats them alike and moves on to another base URL.
QCoro::Task<std::optional<BackendClient::Reply>> BackendClient::send(const Request &request,
                                                                     const RaceEvents *race) {
    // Strict mode makes a malformed address invalid where the default mode would try to repair it.
    const QUrl url(request.url, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        co_return std::nullopt;
    QNetworkRequest networkRequest(url);
    networkRequest.setTransferTimeout(static_cast<int>(m_settings.timeout.count()));
    // A redirect is a status outside 200..299 like any other: it fails this base URL, and the
    // next one is tried. Following it could carry the request to another host.
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    // Sequences share the network access manager, not state: no cookie goes from one to another.
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The request's own headers are set after the common ones, and setRawHeader replaces an
    // earlier value, so the request's own value wins for the same name.
    for (const auto &[name, value] : m_commonHeaders)
        networkRequest.setRawHeader(name, value);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    QNetworkReply *reply = nullptr;
    if (request.body) {
        // A default only: a Content-Type from either header list stays in force.
        if (!networkRequest.hasRawHeader("Content-Type"))
            networkRequest.setRawHeader("Content-Type", "application/json; charset=utf-8");
        reply = m_network->sendCustomRequest(networkRequest, request.verb, *request.body);
    } else {
        reply = m_network->sendCustomRequest(networkRequest, request.verb);
    }
    // The coroutine resumes from within the reply's own finished signal, so the reply must be
    // deleted later and not on the spot. The owner is set up before the wait, which covers every
    // way out of the function.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(
        reply, [](QNetworkReply *r) { r->deleteLater(); });
    // An abort finishes the reply with an error, so the wait below ends and the attempt is
    // reported like any other failure.
    if (race)
        QObject::connect(race, &RaceEvents::cancelled, reply, &QNetworkReply::abort);
    co_await reply;
    // The attribute is invalid when no HTTP response came, which must not pass as status 0.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() != QNetworkReply::NoError || !status.isValid())
        co_return std::nullopt;
    Reply result;
    result.status = status.toInt();
    // Under the manual redirect policy a 302 arrives without a network error, so this range check
    // is what rejects it.
    if (result.status < 200 || result.status > 299)
        co_return std::nullopt;
    result.body = reply->readAll();
    result.contentType = reply->rawHeader("Content-Type");
    // Lowered here so that Reply::header finds a name whatever spelling the server or the HTTP
    // version used.
    for (const auto &[name, value] : reply->rawHeaderPairs())
        result.headers.insert(name.toLower(), value);
    co_return result;
}

// The replies of one race, in the order they arrived (none: the attempt failed).
struct BackendClient::RaceArrivals {
    // Carries both directions: attemptEnded wakes the waiting sequence, and cancelled makes the
    // running attempts abort.
    RaceEvents events;
    QList<std::pair<qsizetype, std::optional<Reply>>> replies;
    // Counts the attempts still inside send; runSequence waits for it to reach zero before it
    // returns.
    int inFlight = 0;
};

// Takes its arguments by value, because it keeps running after the call that started it has
// returned. The shared pointer keeps the arrivals alive even if the sequence stops waiting, but
// the client itself must still exist.
QCoro::Task<> BackendClient::raceAttempt(std::shared_ptr<RaceArrivals> arrivals, qsizetype index,
                                         Request request) {
    ++arrivals->inFlight;
    std::optional<Reply> reply = co_await send(request, &arrivals->events);
    --arrivals->inFlight;
    // The reply is stored and the counter lowered before the signal, so a sequence woken by it
    // finds both up to date.
    arrivals->replies.append({index, std::move(reply)});
    arrivals->events.attemptEnded();
}

// Each turn of the loop first processes what has arrived, then asks the race what to do: start a
// candidate, wait, or stop with a winner. T may itself be an optional: an empty outer result means
// that no candidate was accepted, while an empty inner one is an accepted reply without content.
template <typename T>
QCoro::Task<std::optional<T>>
BackendClient::runSequence(BaseUrlList candidates, std::function<Request(const QString &)> make,
                           std::function<std::optional<T>(const Reply &)> process) {
    // Every request passes through here, so this one check covers them all. It is made once,
    // before the first attempt, and an unset maySend permits sending.
    if (m_settings.maySend && !m_settings.maySend()) {
        qCInfo(lcBackend) << "no request goes out before the privacy terms are agreed to";
        co_return std::nullopt;
    }
    using std::chrono::milliseconds;
    // Decides on the order and timing by index alone; the addresses and the results stay in this
    // function.
    CandidateRace race(candidates.size(), m_settings.race);
    const auto arrivals = std::make_shared<RaceArrivals>();
    // Taken results by candidate; replies are processed here, in the order they arrive.
    QHash<qsizetype, T> taken;
    // Starts with the sequence and runs on monotonic time, so a change of the system clock does
    // not disturb the race.
    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] { return milliseconds(clock.elapsed()); };
    // An attempt ends at its own time limit at the latest.
    const milliseconds longestWait = m_settings.timeout + milliseconds(1000);
    qsizetype winner = -1;
    for (;;) {
        // Takes all waiting replies before the next step is chosen. If candidate 0 failed and
        // candidate 1 succeeded during one wait, the race hears of both before it could start a
        // third.
        while (!arrivals->replies.isEmpty()) {
            auto [index, reply] = arrivals->replies.takeFirst();
            // A failed attempt and a reply that process rejects both count as a failure of the
            // candidate, so a host that answers with unusable content does not end the sequence.
            std::optional<T> result = reply ? process(*reply) : std::nullopt;
            race.finished(index, result.has_value(), now());
            if (result)
                taken.insert(index, std::move(*result));
        }
        const CandidateRace::Step step = race.next(now());
        if (step.kind == CandidateRace::Step::Kind::Done) {
            // Negative when the candidates ran out without a success.
            winner = step.index;
            break;
        }
        if (step.kind == CandidateRace::Step::Kind::Start) {
            // Runs until its first wait, then on its own; it reports through ARRIVALS.
            raceAttempt(arrivals, step.index, make(candidates.at(step.index)));
            // Goes round without waiting: an attempt on an invalid URL has already ended by now,
            // and its report must be collected first.
            continue;
        }
        // The race may name a shorter wait, after which it is asked again even if no attempt has
        // ended.
        co_await arrivals->events.waitForAttempt(step.wait.value_or(longestWait));
    }
    // The attempts still in flight end at once when aborted; none may outlive the client.
    Q_EMIT arrivals->events.cancelled();
    QElapsedTimer ending;
    ending.start();
    while (arrivals->inFlight > 0) {
        // Bounds the clean-up as a whole, so a request that does not react to the abort cannot
        // hold the result back forever.
        if (ending.hasExpired(longestWait.count())) {
            qCWarning(lcBackend) << arrivals->inFlight << "cancelled request(s) did not end";
            break;
        }
        co_await arrivals->events.waitForAttempt(longestWait);
    }
    if (winner < 0)
        co_return std::nullopt;
    co_return taken.take(winner);
}

QCoro::Task<std::optional<QString>> BackendClient::fetchBaseConfig() {
    co_await refreshClientHeaders();
    // One snapshot serves the whole sequence: a change of the store while attempts run affects the
    // next request, not this one.
    const BackendStoreState store = storeState();
    auto make = [](const QString &base) {
        return Request{"GET", base + QLatin1String("/api/baseConfig"), {}, {}};
    };
    auto process = [](const Reply &reply) { return replies::baseConfig(reply.body); };
    co_return co_await runSequence<QString>(storedOrDefault(store), make, process);
}

QCoro::Task<std::optional<ServerConfig>> BackendClient::fetchServerConfig() {
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    auto make = [](const QString &base) {
        // The token is sent empty even when a user is signed in, unlike in fetchServerMap.
        return Request{"GET", base + QLatin1String("/api/config"), {{"X-TOKEN", QByteArray("")}}, {}};
    };
    auto process = [](const Reply &reply) -> std::optional<ServerConfig> {
        // Only a reply declared as JSON is decoded; anything else is not a configuration.
        if (!reply.declaresJson())
            return std::nullopt;
        return ServerConfig::fromJsonText(reply.body);
    };
    // Uses the stored and the built-in hosts together, HTTPS only, so the configuration can still
    // be fetched when each stored host is out of use.
    co_return co_await runSequence<ServerConfig>(configurationCandidates(store), make, process);
}

QCoro::Task<std::optional<ServerMap>> BackendClient::fetchServerMap() {
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    // Without a signed-in user the header is still sent, with an empty value.
    const QByteArray token = headerText(store.userToken.value_or(QString()));
    // Capturing by reference works because this coroutine waits for runSequence, so its locals
    // outlive every call of the function.
    auto make = [&token](const QString &base) {
        return Request{"GET", base + QLatin1String("/api/getVpsListV2"), {{"X-TOKEN", token}}, {}};
    };
    auto process = [](const Reply &reply) -> std::optional<ServerMap> {
        // A reply that does not decipher is a failed candidate, and the race goes on with the
        // others.
        const auto text = decipheredBody(reply, replyWindow);
        if (!text)
            return std::nullopt;
        return ServerMap::fromJsonText(text->toUtf8());
    };
    co_return co_await runSequence<ServerMap>(storedOrDefault(store), make, process);
}

QString BackendClient::speedTestParameter(const QList<SpeedTestRecord> &records) {
    // The UTF-8 bytes of the JSON text are encoded, so a text of "[]" becomes "W10=".
    return QString::fromLatin1(SpeedTestRecord::listToJsonText(records).toUtf8().toBase64());
}

// Builds the one map from which both the signature and the body are made.
wire::ParameterMap BackendClient::profileParameters(qint64 locationId,
                                                    const std::optional<QList<SpeedTestRecord>> &tests,
                                                    bool signedFields, const QString &uuid,
                                                    qint64 timestampMs) {
    wire::ParameterMap params;
    // Without tests both fields are left out, while a given but empty list still sends both.
    if (tests) {
        const QString encoded = speedTestParameter(*tests);
        params.append({QStringLiteral("st"), encoded});
        params.append({QStringLiteral("nw"), encoded});
    }
    params.append({QStringLiteral("id"), QString::number(locationId)});
    params.append({QStringLiteral("color"), QStringLiteral("")});
    if (signedFields) {
        params.append({QStringLiteral("uuid"), uuid});
        params.append({QStringLiteral("ts"), QString::number(timestampMs)});
    }
    return params;
}

// Does the work once and returns a function that only puts the base URL in front. Every candidate
// of a sequence therefore gets the same uuid, timestamp, signature and body. The function owns
// copies of all it needs, so the store passed in may go before it.
std::function<BackendClient::Request(const QString &)>
BackendClient::signedProfileRequest(QByteArray verb, QString path, qint64 locationId,
                                    const std::optional<QList<SpeedTestRecord>> &tests,
                                    const BackendStoreState &store) const {
    const wire::ParameterMap params =
        profileParameters(locationId, tests, true, freshUuid(), m_settings.currentTimeMs());
    const QByteArray id = QByteArray::number(locationId);
    HeaderList headers{
        {"requestId", id},
        {"X-TOKEN", headerText(store.userToken.value_or(QString()))},
        {"X-SIGN", wire::computeSignature(params, m_settings.signatureDigestOffset).toLatin1()}};
    // Made from the same parameters as the signature above; a change to one without the other
    // would make them disagree.
    QByteArray body = wire::parameterMapJson(params);
    const QString target = path + QLatin1String("?requestId=") + QString::fromLatin1(id);
    return [verb = std::move(verb), target, headers = std::move(headers),
            body = std::move(body)](const QString &base) {
        return Request{verb, base + target, headers, body};
    };
}

// The outer optional is empty when no candidate gave a usable reply; the inner one is whatever
// replies::connectInfo read from the accepted text. A non-null refusalText must stay valid until
// the task ends, as it is written during the race.
QCoro::Task<std::optional<std::optional<QList<ConnectInfo>>>>
BackendClient::fetchConnectInfo(qint64 locationId, QString *refusalText,
                                std::optional<QList<SpeedTestRecord>> speedTests) {
    using Result = std::optional<QList<ConnectInfo>>;
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    auto make =
        signedProfileRequest("POST", QStringLiteral("/api/connectInfoNGDk"), locationId, speedTests, store);
    auto process = [refusalText](const Reply &reply) -> std::optional<Result> {
        storeRefusal(refusalText, reply);
        const auto text = decipheredBody(reply, replyWindow);
        if (!text)
            return std::nullopt;
        return replies::connectInfo(text->toUtf8());
    };
    co_return co_await runSequence<Result>(storedOrDefault(store), make, process);
}

QCoro::Task<std::optional<QString>>
BackendClient::fetchClashProfile(qint64 locationId, QString *refusalText,
                                 std::optional<QList<SpeedTestRecord>> speedTests) {
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    auto make =
        signedProfileRequest("PUT", QStringLiteral("/api/clashprofile"), locationId, speedTests, store);
    auto process = [refusalText](const Reply &reply) -> std::optional<QString> {
        storeRefusal(refusalText, reply);
        // The deciphered text is returned unparsed, so any text that deciphers wins the race and
        // its content is left for the caller to check.
        return decipheredBody(reply, replyWindow);
    };
    co_return co_await runSequence<QString>(storedOrDefault(store), make, process);
}

QCoro::Task<std::optional<std::optional<QJsonObject>>>
BackendClient::fetchSsProfile(qint64 locationId, std::optional<QList<SpeedTestRecord>> speedTests) {
    using Result = std::optional<QJsonObject>;
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    // Without signed fields the uuid and timestamp arguments are ignored, so placeholders are
    // enough. This request also sends neither X-TOKEN nor X-SIGN.
    const wire::ParameterMap params = profileParameters(locationId, speedTests, false, QString(), 0);
    const QByteArray id = QByteArray::number(locationId);
    const QByteArray body = wire::parameterMapJson(params);
    auto make = [&](const QString &base) {
        return Request{"PUT",
                       base + QLatin1String("/api/ssprofile?requestId=") + QString::fromLatin1(id),
                       {{"requestId", id}},
                       body};
    };
    auto process = [](const Reply &reply) -> std::optional<Result> {
        const auto text = decipheredBody(reply, replyWindow);
        if (!text)
            return std::nullopt;
        return replies::ssProfile(text->toUtf8());
    };
    co_return co_await runSequence<Result>(storedOrDefault(store), make, process);
}

// The common path of signing in, registering and signing in by token, which differ only in path,
// parameters and whether a refusal text is wanted.
QCoro::Task<std::optional<SignInResult>> BackendClient::accountRequest(QString path, QString preferredUrl,
                                                                       wire::ParameterMap params,
                                                                       QString *refusalText) {
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    // The signature covers the plain parameters and is the same for all attempts, although each
    // attempt enciphers the body anew.
    const QByteArray signature = wire::computeSignature(params, m_settings.signatureDigestOffset).toLatin1();
    const QString json = QString::fromUtf8(wire::parameterMapJson(params));
    auto make = [&](const QString &base) {
        // Fresh nonces, and so a fresh cipher text, for every attempt.
        const QString i12 = wire::randomAlnum16();
        const QString k12 = wire::randomAlnum16();
        const HeaderList headers{{"isWifi", "true"},
                                 {"X-NETWORK-STATE", "1"},
                                 {"X-SIGN", signature},
                                 {"i12", i12.toLatin1()},
                                 {"k12", k12.toLatin1()}};
        return Request{"PUT", base + path, headers, wire::encryptRequestBody(json, i12, k12).toLatin1()};
    };
    auto process = [refusalText](const Reply &reply) -> std::optional<SignInResult> {
        storeRefusal(refusalText, reply);
        // Enciphered when the reply carries both seeds, plain JSON otherwise.
        std::optional<QString> text;
        // A reply with just one of the two headers is read as plain text. With both present there
        // is no way back to plain text: if deciphering fails, the candidate fails.
        if (reply.header("c1") && reply.header("a1"))
            text = decipheredBody(reply, wire::accountReplyWindow);
        else
            text = wire::strictUtf8(reply.body);
        if (!text)
            return std::nullopt;
        return replies::signIn(text->toUtf8());
    };
    // Only tells the log; leaving the address out is done by accountCandidates.
    if (!preferredUrl.isEmpty() && !preferredUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        qCInfo(lcBackend) << "the preferred account address is not HTTPS and is skipped";
    co_return co_await runSequence<SignInResult>(accountCandidates(preferredUrl, store), make, process);
}

QCoro::Task<std::optional<SignInResult>> BackendClient::signIn(QString preferredUrl, QString email,
                                                               QString password, QString *refusalText) {
    // The uuid and timestamp are taken once per call, so trying several hosts repeats the same
    // values and a new sign-in gets new ones.
    wire::ParameterMap params{{QStringLiteral("email"), email},
                              {QStringLiteral("password"), password},
                              {QStringLiteral("uuid"), freshUuid()},
                              {QStringLiteral("ts"), QString::number(m_settings.currentTimeMs())}};
    co_return co_await accountRequest(QStringLiteral("/api/login/user"), preferredUrl, params, refusalText);
}

QCoro::Task<std::optional<SignInResult>>
BackendClient::registerAccount(QString preferredUrl, QString email, QString password, QString *refusalText) {
    // The same fields as for signIn; only the path tells the server that an account is to be
    // created.
    wire::ParameterMap params{{QStringLiteral("email"), email},
                              {QStringLiteral("password"), password},
                              {QStringLiteral("uuid"), freshUuid()},
                              {QStringLiteral("ts"), QString::number(m_settings.currentTimeMs())}};
    co_return co_await accountRequest(QStringLiteral("/api/register/user"), preferredUrl, params,
                                      refusalText);
}

QCoro::Task<std::optional<SignInResult>> BackendClient::signInWithToken(QString preferredUrl, QString token) {
    wire::ParameterMap params{{QStringLiteral("token"), token},
                              {QStringLiteral("uuid"), freshUuid()},
                              {QStringLiteral("ts"), QString::number(m_settings.currentTimeMs())}};
    // Passes no place for a refusal text, so the caller learns only that the sign-in failed.
    co_return co_await accountRequest(QStringLiteral("/api/login/token"), preferredUrl, params, nullptr);
}

QCoro::Task<std::optional<QList<NetworkTestEntry>>> BackendClient::fetchNetworkTests() {
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    auto make = [](const QString &base) {
        return Request{"GET",
                       base + QLatin1String("/api/networkTest"),
                       {{"isWifi", "true"}, {"X-NETWORK-STATE", "1"}},
                       {}};
    };
    auto process = [](const Reply &reply) -> std::optional<QList<NetworkTestEntry>> {
        // Neither enciphered nor checked for its content type: replies::networkTests alone decides
        // whether the body is usable.
        return replies::networkTests(reply.body);
    };
    co_return co_await runSequence<QList<NetworkTestEntry>>(storedOrDefault(store), make, process);
}

QCoro::Task<std::optional<std::optional<QString>>> BackendClient::fetchNews() {
    using Result = std::optional<QString>;
    co_await refreshClientHeaders();
    const BackendStoreState store = storeState();
    auto make = [](const QString &base) { return Request{"GET", base + QLatin1String("/api/news"), {}, {}}; };
    auto process = [](const Reply &reply) -> std::optional<Result> {
        // fromUtf8 replaces invalid bytes instead of failing, so any reply not declared as JSON is
        // accepted as news, an empty one included.
        if (!reply.declaresJson())
            return Result(QString::fromUtf8(reply.body));
        // A reply declared as JSON is decoded; it must then be a JSON text.
        return replies::jsonNews(reply.body);
    };
    co_return co_await runSequence<Result>(storedOrDefault(store), make, process);
}

} // namespace talvex
