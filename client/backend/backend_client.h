#pragma once

// BackendClient: one request sequence to the service backend.
//
// Make a new client for every sequence, await one request operation, drop it. Each
// operation refreshes the device headers, builds its candidate base URLs from the
// preferences store and the built-in list, and races the candidates in order of preference
// (CandidateRace: the next one starts when those in flight have not answered within a short
// stagger, or at once after a failure; an earlier candidate that answers within one stagger
// of a later one wins; the rest are cancelled). Any failure of an attempt (no connection, a
// 10-second time limit, a status outside 200..299, a missing cipher header, a Base64, cipher
// or JSON error, a member of the wrong type) lets the next candidate go without a trace. Only
// when every candidate failed does the operation fail, with std::nullopt and no message;
// callers show their own texts.
//
// Results: std::optional<T>, none meaning "every candidate failed". Operations whose
// payload can itself be "none" (a JSON null, no body) answer std::optional<std::optional<T>>.
//
// Plain HTTP: anyone on the path can read and rewrite it (the payload cipher's keys travel
// in the same request and reply), so nothing that decides where later requests, tokens,
// passwords or payment links go is taken from it. The configuration is asked of HTTPS base
// URLs only, and the account requests (sign-in, registration, token sign-in) go to HTTPS
// base URLs only; an "http" preferred URL or list entry is skipped for them.

#include "backend/base_urls.h"
#include "backend/candidate_race.h"
#include "backend/device_info.h"
#include "backend/records.h"
#include "backend/wire_crypto.h"
#include "system/platform.h"

#include <QCoroTask>

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace talvex {

class LocalStore;

// What a sequence reads from the preferences store when it starts.
struct BackendStoreState {
    std::optional<QStringList> baseUrls; // "key_rest_urls"
    std::optional<QString> installationId;
    std::optional<QString> userToken; // token of the signed-in user
};

// Everything a BackendClient depends on. fromBuild() gives the application's values;
// tests replace single members.
struct BackendSettings {
    // The built-in base URLs for a local date.
    std::function<BaseUrlList(QDate)> builtInBaseUrls;
    std::function<QDate()> localDate;
    std::function<qint64()> currentTimeMs;
    std::function<BackendStoreState()> readStore;
    std::function<QString()> languageCode;
    Platform platform = buildPlatform();
    std::shared_ptr<DeviceInfoSource> deviceInfo;
    QString appName;
    QString packageName = QStringLiteral("com.zoverarid.orvane");
    int buildNumber = 0;
    int signatureDigestOffset = 0;
    // Connect, send and receive limit of every attempt.
    std::chrono::milliseconds timeout{10000};
    // How the candidate base URLs of one request are raced.
    RaceTiming race;
    // Extra CA certificates (PEM) trusted for HTTPS; empty for none.
    QString extraCaFile;
    // Whether requests may go out now; empty: always. When it answers false, every sequence
    // fails at once without opening a connection (the window sends nothing before the user
    // agreed to the privacy terms).
    std::function<bool()> maySend;
    // The network access manager the requests go through, shared by every sequence so that
    // connections to a host are reused; it must outlive the sequence. Null: the client
    // makes one of its own for its sequence.
    QNetworkAccessManager *network = nullptr;

    // The build's settings and applicationLocale. Nothing is read from a store until
    // readStore is set (the composition root sets it to the client's store).
    static BackendSettings fromBuild();
};

// Reads the sequence's values from STORE; a read that fails (store not loaded, damaged
// value) gives none.
BackendStoreState readStoreState(const LocalStore &store);
// The language code of applicationLocale, "en" while none has been resolved.
QString backendLanguageCode();

class BackendClient {
public:
    explicit BackendClient(BackendSettings settings);
    ~BackendClient();
    BackendClient(const BackendClient &) = delete;
    BackendClient &operator=(const BackendClient &) = delete;

    // The 20,005 built-in base URLs, for the local date at construction.
    const BaseUrlList &defaultBaseUrls() const { return m_defaultBaseUrls; }
    // Headers sent with every request, in the order they were set.
    const HeaderList &commonHeaders() const { return m_commonHeaders; }
    QByteArray commonHeader(const QByteArray &name) const;

    // Sets "charset", the device headers and "X-UUID". False when the device could not be
    // read; the headers set up to then stay.
    QCoro::Task<bool> refreshClientHeaders();

    // Candidate lists. storedOrDefault: the stored list when there is one, else the built-in
    // one. storedThenDefault: the stored list (if any) followed by the built-in one.
    // preferredThen: the preferred URL first, then storedOrDefault.
    BaseUrlList storedOrDefault(const BackendStoreState &store) const;
    BaseUrlList storedThenDefault(const BackendStoreState &store) const;
    BaseUrlList preferredThen(const QString &preferredUrl, const BackendStoreState &store) const;
    // The candidates of the configuration: storedThenDefault without its plain-HTTP entries.
    BaseUrlList configurationCandidates(const BackendStoreState &store) const;
    // The candidates of the account requests: preferredThen without its plain-HTTP entries;
    // when the stored list has no HTTPS entry, the built-in HTTPS ones follow the preferred URL.
    BaseUrlList accountCandidates(const QString &preferredUrl, const BackendStoreState &store) const;

    // GET "/api/baseConfig": the core's base configuration text.
    QCoro::Task<std::optional<QString>> fetchBaseConfig();
    // GET "/api/config": the server configuration, from HTTPS base URLs only (its url, urls,
    // payUrl, appUrl and supportEmail decide where credentials, requests and links go).
    QCoro::Task<std::optional<ServerConfig>> fetchServerConfig();
    // GET "/api/getVpsListV2": the server list.
    QCoro::Task<std::optional<ServerMap>> fetchServerMap();
    // POST "/api/connectInfoNGDk": the connection information list, or none for a JSON null.
    // refusalText (when given) receives the last reply's "error" header.
    QCoro::Task<std::optional<std::optional<QList<ConnectInfo>>>>
    fetchConnectInfo(qint64 locationId, QString *refusalText,
                     std::optional<QList<SpeedTestRecord>> speedTests = std::nullopt);
    // PUT "/api/clashprofile": the profile text for the core.
    QCoro::Task<std::optional<QString>>
    fetchClashProfile(qint64 locationId, QString *refusalText,
                      std::optional<QList<SpeedTestRecord>> speedTests = std::nullopt);
    // PUT "/api/ssprofile": the mobile profile object, or none for a JSON null.
    QCoro::Task<std::optional<std::optional<QJsonObject>>>
    fetchSsProfile(qint64 locationId, std::optional<QList<SpeedTestRecord>> speedTests = std::nullopt);

    // PUT "/api/login/user", "/api/register/user", "/api/login/token", to HTTPS base URLs
    // only (accountCandidates): PREFERREDURL first unless it is not HTTPS, then the HTTPS
    // entries of the stored (or built-in) list.
    QCoro::Task<std::optional<SignInResult>> signIn(QString preferredUrl, QString email, QString password,
                                                    QString *refusalText);
    QCoro::Task<std::optional<SignInResult>> registerAccount(QString preferredUrl, QString email,
                                                             QString password, QString *refusalText);
    QCoro::Task<std::optional<SignInResult>> signInWithToken(QString preferredUrl, QString token);

    // GET "/api/networkTest": the speed test's addresses (possibly empty).
    QCoro::Task<std::optional<QList<NetworkTestEntry>>> fetchNetworkTests();
    // GET "/api/news": the message text, or none when the reply has no body.
    QCoro::Task<std::optional<std::optional<QString>>> fetchNews();

    // "st"/"nw" of the profile requests: Base64 of the records' JSON array.
    static QString speedTestParameter(const QList<SpeedTestRecord> &records);
    // The parameter map of a profile request, members in the order they are sent.
    static wire::ParameterMap profileParameters(qint64 locationId,
                                                const std::optional<QList<SpeedTestRecord>> &tests,
                                                bool signedFields, const QString &uuid, qint64 timestampMs);

    struct Request;
    struct Reply;

private:
    void setCommonHeader(const QByteArray &name, const QByteArray &value);
    // Sends REQUEST once; a reply that is not 200..299 is none. RACE's cancelled() aborts it.
    QCoro::Task<std::optional<Reply>> send(const Request &request, const RaceEvents *race = nullptr);
    struct RaceArrivals;
    // One attempt of a race: sends REQUEST and queues its reply in ARRIVALS as INDEX.
    QCoro::Task<> raceAttempt(std::shared_ptr<RaceArrivals> arrivals, qsizetype index, Request request);
    template <typename T>
    QCoro::Task<std::optional<T>> runSequence(BaseUrlList candidates,
                                              std::function<Request(const QString &)> make,
                                              std::function<std::optional<T>(const Reply &)> process);
    QCoro::Task<std::optional<SignInResult>> accountRequest(QString path, QString preferredUrl,
                                                            wire::ParameterMap params, QString *refusalText);
    QString freshUuid() const;
    // The signed request of the two profile forms (VERB PATH?requestId=ID with "requestId",
    // "X-TOKEN" and "X-SIGN"), made once and sent as it is to every base URL.
    std::function<Request(const QString &)>
    signedProfileRequest(QByteArray verb, QString path, qint64 locationId,
                         const std::optional<QList<SpeedTestRecord>> &tests,
                         const BackendStoreState &store) const;
    BackendStoreState storeState() const;

    BackendSettings m_settings;
    BaseUrlList m_defaultBaseUrls;
    HeaderList m_commonHeaders;
    // The manager of the settings, or m_ownNetwork.
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace talvex
