#pragma once

// The backend's records and their JSON forms.
//
// Every record lists its members once, in the order of its JSON form, in a static
// fields(self, visit) function; parsing and writing are generic over that list (see
// json_fields.h). Parsing rules shared by all records:
//   - a member that is missing or null keeps the record's default (absent for std::optional);
//   - a member of another JSON type fails the whole record ("integer" accepts JSON integers
//     only, not 1.0 or "1");
//   - writing puts every member in list order, absent ones as null.
// The JSON text keeps member order, so the stored forms read back identically.

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace talvex {

// "adsIdMap": text -> list of texts, in the order of the JSON object.
using TextListMap = QList<QPair<QString, QStringList>>;

// The backend's client configuration ("/api/config", "key_server_config").
struct ServerConfig {
    std::optional<QString> url;
    std::optional<QStringList> urls;
    std::optional<QString> appUrl;
    qint64 minVersion = 74;
    qint64 newestVersion = 74;
    bool forceUpdate = false;
    QString updateMessage;
    QString watcherUrl;
    qint64 watcherLoopTime = 60000;
    qint64 watcherConfigLoopTime = 60000;
    qint64 testRetryTimes = 2;
    bool shutdownWatcher = false;
    bool confusePL = false;
    bool useApiV2 = true;
    bool useApiV3 = true;
    bool resetCer = false;
    bool useApiV4 = true;
    bool useApiClash = true;
    qint64 intervalSyncTime = 300000;
    qint64 networkSamplingTime = 10000;
    qint64 samplingTimes = 1;
    bool useFastestUrl = false;
    bool clearCache = false;
    std::optional<QString> googleSignInToken;
    bool fireInAppBilling = false;
    bool showInAppBilling = false;
    bool fireLogin = false;
    bool fireOtherBilling = false;
    QString preferredAdChannel = QStringLiteral("admob");
    std::optional<QString> pcLinkGuideUrl;
    bool showReviewNotification = false;
    qint64 reviewNotificationTime = 3600000;
    qint64 launchTime = 2000;
    bool shareByLink = false;
    qint64 speedTestInvalidTime = 600000;
    qint64 maxStoreSpeedTest = 48;
    qint64 maxUploadSpeedTest = 48;
    std::optional<TextListMap> adsIdMap;
    qint64 restTimeout = 10000;
    qint64 testingDelay = 1000;
    QStringList adsPreferred;
    bool useConnectInfoNG = false;
    std::optional<QString> supportEmail;
    std::optional<QString> payUrl;

    static constexpr int memberCount = 44;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("url", s.url);
        visit("urls", s.urls);
        visit("appUrl", s.appUrl);
        visit("minVersion", s.minVersion);
        visit("newestVersion", s.newestVersion);
        visit("forceUpdate", s.forceUpdate);
        visit("updateMessage", s.updateMessage);
        visit("watcherUrl", s.watcherUrl);
        visit("watcherLoopTime", s.watcherLoopTime);
        visit("watcherConfigLoopTime", s.watcherConfigLoopTime);
        visit("testRetryTimes", s.testRetryTimes);
        visit("shutdownWatcher", s.shutdownWatcher);
        visit("confusePL", s.confusePL);
        visit("useApiV2", s.useApiV2);
        visit("useApiV3", s.useApiV3);
        visit("resetCer", s.resetCer);
        visit("useApiV4", s.useApiV4);
        visit("useApiClash", s.useApiClash);
        visit("intervalSyncTime", s.intervalSyncTime);
        visit("networkSamplingTime", s.networkSamplingTime);
        visit("samplingTimes", s.samplingTimes);
        visit("useFastestUrl", s.useFastestUrl);
        visit("clearCache", s.clearCache);
        visit("googleSignInToken", s.googleSignInToken);
        visit("fireInAppBilling", s.fireInAppBilling);
        visit("showInAppBilling", s.showInAppBilling);
        visit("fireLogin", s.fireLogin);
        visit("fireOtherBilling", s.fireOtherBilling);
        visit("preferredAdChannel", s.preferredAdChannel);
        visit("pcLinkGuideUrl", s.pcLinkGuideUrl);
        visit("showReviewNotification", s.showReviewNotification);
        visit("reviewNotificationTime", s.reviewNotificationTime);
        visit("launchTime", s.launchTime);
        visit("shareByLink", s.shareByLink);
        visit("speedTestInvalidTime", s.speedTestInvalidTime);
        visit("maxStoreSpeedTest", s.maxStoreSpeedTest);
        visit("maxUploadSpeedTest", s.maxUploadSpeedTest);
        visit("adsIdMap", s.adsIdMap);
        visit("restTimeout", s.restTimeout);
        visit("testingDelay", s.testingDelay);
        visit("adsPreferred", s.adsPreferred);
        visit("useConnectInfoNG", s.useConnectInfoNG);
        visit("supportEmail", s.supportEmail);
        visit("payUrl", s.payUrl);
    }

    // None when the text is not a JSON object or a member has the wrong type.
    static std::optional<ServerConfig> fromJsonText(QByteArrayView json);
    // All 44 members in order, absent ones as null.
    QString toJsonText() const;
    // "ServerConfig{url: ..., urls: ..., ..., reviewNotificationTime: ...}" for logs.
    QString toString() const;

    bool operator==(const ServerConfig &) const = default;
};

// The "profile" object of a server record.
struct ServerProfile {
    std::optional<qint64> id;
    std::optional<QString> name;
    std::optional<QString> host;
    std::optional<qint64> remotePort;
    std::optional<QString> password;
    std::optional<QString> method;
    std::optional<QString> route;
    std::optional<QString> remoteDns;
    std::optional<bool> proxyApps;
    std::optional<bool> bypass;
    std::optional<bool> udpdns;
    std::optional<bool> ipv6;
    std::optional<bool> metered;
    std::optional<QString> individual;
    std::optional<qint64> tx;
    std::optional<qint64> rx;
    std::optional<qint64> userOrder;
    std::optional<QString> plugin;
    std::optional<bool> dirty;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("id", s.id);
        visit("name", s.name);
        visit("host", s.host);
        visit("remotePort", s.remotePort);
        visit("password", s.password);
        visit("method", s.method);
        visit("route", s.route);
        visit("remoteDns", s.remoteDns);
        visit("proxyApps", s.proxyApps);
        visit("bypass", s.bypass);
        visit("udpdns", s.udpdns);
        visit("ipv6", s.ipv6);
        visit("metered", s.metered);
        visit("individual", s.individual);
        visit("tx", s.tx);
        visit("rx", s.rx);
        visit("userOrder", s.userOrder);
        visit("plugin", s.plugin);
        visit("dirty", s.dirty);
    }

    bool operator==(const ServerProfile &) const = default;
};

// One server of the server list. "profile" is required: a record without it fails.
struct ServerRecord {
    std::optional<QString> country;
    std::optional<QString> serverName;
    std::optional<QString> serverMsg;
    ServerProfile profile;
    std::optional<bool> isVisible;
    std::optional<bool> isComment;
    std::optional<bool> isRetry;
    std::optional<QString> mode;
    std::optional<bool> jump2List;
    std::optional<bool> jump2Detail;
    std::optional<QString> detailId;
    std::optional<QString> iconLight;
    std::optional<QString> iconDark;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("country", s.country);
        visit("serverName", s.serverName);
        visit("serverMsg", s.serverMsg);
        visit("profile", s.profile);
        visit("isVisible", s.isVisible);
        visit("isComment", s.isComment);
        visit("isRetry", s.isRetry);
        visit("mode", s.mode);
        visit("jump2List", s.jump2List);
        visit("jump2Detail", s.jump2Detail);
        visit("detailId", s.detailId);
        visit("iconLight", s.iconLight);
        visit("iconDark", s.iconDark);
    }

    bool operator==(const ServerRecord &) const = default;
};

// The server list: location key -> its servers, keys in the order of the reply.
struct ServerMap {
    QList<QPair<QString, QList<ServerRecord>>> locations;

    // None when the text is not an object of arrays of server records.
    static std::optional<ServerMap> fromJsonText(QByteArrayView json);
    QString toJsonText() const;

    bool operator==(const ServerMap &) const = default;
};

// One element of the "/api/connectInfoNGDk" reply. "core" is required.
struct ConnectInfo {
    QString core;
    std::optional<QString> clashProfile;
    std::optional<QString> iOSSsProfile;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("core", s.core);
        visit("clashProfile", s.clashProfile);
        visit("iOSSsProfile", s.iOSSsProfile);
    }

    QString toJsonText() const;
    bool operator==(const ConnectInfo &) const = default;
};

// The signed-in user: the "body" of a successful account reply, "key_login_info".
struct UserRecord {
    std::optional<qint64> id;
    std::optional<QString> loginType;
    std::optional<QString> token;
    std::optional<QString> gpIdToken;
    std::optional<QString> gpId;
    std::optional<QString> gpEmail;
    std::optional<QString> gpServerAuthCode;
    std::optional<bool> gpIsExpired;
    std::optional<bool> removeAd;
    std::optional<QString> email;
    std::optional<QString> password;
    std::optional<QString> premium;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("id", s.id);
        visit("loginType", s.loginType);
        visit("token", s.token);
        visit("gpIdToken", s.gpIdToken);
        visit("gpId", s.gpId);
        visit("gpEmail", s.gpEmail);
        visit("gpServerAuthCode", s.gpServerAuthCode);
        visit("gpIsExpired", s.gpIsExpired);
        visit("removeAd", s.removeAd);
        visit("email", s.email);
        visit("password", s.password);
        visit("premium", s.premium);
    }

    static std::optional<UserRecord> fromJsonText(QByteArrayView json);
    QString toJsonText() const;
    bool operator==(const UserRecord &) const = default;
};

// What an account request delivers: the reply's "code" and the user of its "body".
struct SignInResult {
    QString code;
    std::optional<UserRecord> user;

    bool isOk() const { return code == QLatin1String("ok"); }
    bool operator==(const SignInResult &) const = default;
};

// One test address of "/api/networkTest".
struct NetworkTestEntry {
    std::optional<QString> serverName;
    std::optional<QString> testUrl;
    std::optional<QString> pingUrl;
    std::optional<QString> tcpingUrl;
    std::optional<qint64> id;
    std::optional<QString> mapping;
    qint64 maxDownloadSize = 1048576;
    qint64 maxDownloadTime = 5000;
    bool testing = false;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("serverName", s.serverName);
        visit("testUrl", s.testUrl);
        visit("pingUrl", s.pingUrl);
        visit("tcpingUrl", s.tcpingUrl);
        visit("id", s.id);
        visit("mapping", s.mapping);
        visit("maxDownloadSize", s.maxDownloadSize);
        visit("maxDownloadTime", s.maxDownloadTime);
        visit("testing", s.testing);
    }

    // A JSON array of entries (the "key_network_test" form); none on any bad element.
    static std::optional<QList<NetworkTestEntry>> listFromJsonText(QByteArrayView json);
    static QString listToJsonText(const QList<NetworkTestEntry> &entries);
    bool operator==(const NetworkTestEntry &) const = default;
};

// One stored pre-connect measurement; sent to the backend as "st"/"nw".
struct SpeedTestRecord {
    std::optional<QString> uuid;
    std::optional<qint64> analyticTs;
    std::optional<qint64> uploadTotal;
    std::optional<qint64> downloadTotal;
    std::optional<QString> cidr;
    std::optional<qint64> maxNetworkUploadSpeed;
    std::optional<qint64> maxNetworkDownloadSpeed;
    std::optional<qint64> connectTs;
    std::optional<QString> localIp;

    template <typename Self, typename Visit> static void fields(Self &s, Visit &&visit) {
        visit("uuid", s.uuid);
        visit("analyticTs", s.analyticTs);
        visit("uploadTotal", s.uploadTotal);
        visit("downloadTotal", s.downloadTotal);
        visit("cidr", s.cidr);
        visit("maxNetworkUploadSpeed", s.maxNetworkUploadSpeed);
        visit("maxNetworkDownloadSpeed", s.maxNetworkDownloadSpeed);
        visit("connectTs", s.connectTs);
        visit("localIp", s.localIp);
    }

    // A JSON array of records (the "key_speed_test" form); none on any bad element.
    static std::optional<QList<SpeedTestRecord>> listFromJsonText(QByteArrayView json);
    static QString listToJsonText(const QList<SpeedTestRecord> &records);
    bool operator==(const SpeedTestRecord &) const = default;
};

} // namespace talvex
