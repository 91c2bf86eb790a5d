// The development backend as a black box: the real binary on free loopback ports, spoken to
// over HTTP and HTTPS with the client's own wire code (signature, payload cipher, envelope).

#include "support/devbackend_process.h"

#include "backend/wire_crypto.h"
#include "connection/pay_links.h"
#include "core/core_config.h"

#include "talvex_build_settings.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <optional>

using namespace talvex;
using talvex::test::DevBackendProcess;

namespace {

// After the time cap, the fields filled from the finished reply keep their defaults: answered
// false, status 0, error NoError. So NoError alone doesn't prove success, and a test has to look
// at answered or status as well. A 4xx reply is the opposite case: answered is true, although Qt
// also reports such a status in error.
struct HttpResult {
    bool answered = false; // false: no HTTP reply (connection or TLS failure, or the time cap)
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QSslError> sslErrors;
    QHash<QByteArray, QByteArray> headers; // names in lower case

    // The name must be given in lower case, because the keys were lowered when they were stored:
    // "c1" finds a value, "C1" finds nothing. A missing header gives an empty array, just like a
    // header that is present but empty.
    QByteArray header(const char *name) const { return headers.value(QByteArray(name)); }
};

// Adds the certificate to a copy of the default configuration. The process-wide default stays as
// it was, which lets an exchange with trustDevCa set to false fail on the same server.
QSslConfiguration trustingDevCa() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(DevBackendProcess::caFile());
    return tls;
}

// One request, waited for under a hard cap of 30 seconds.
HttpResult exchange(const QByteArray &method, const QUrl &url,
                    const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body = {},
                    bool trustDevCa = true) {
    // A manager of its own for each request means that no connection, TLS session or cookie
    // carries over from an earlier one. Otherwise a request without the development CA could reuse
    // a connection that was already accepted.
    QNetworkAccessManager network;
    // A redirect comes back to the test as its own 3xx status instead of being followed silently.
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    if (trustDevCa)
        request.setSslConfiguration(trustingDevCa());
    // Remembers whether the caller chose a content type, in any letter case. Without it the JSON
    // default below would replace the form type that pay() sets.
    bool typed = false;
    for (const auto &header : headers) {
        request.setRawHeader(header.first, header.second);
        typed = typed || header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    if (!body.isEmpty() && !typed)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json; charset=utf-8"));
    QNetworkReply *reply = network.sendCustomRequest(request, method, body);
    HttpResult result;
    // The handler only records the errors. Since nothing calls ignoreSslErrors(), Qt still breaks
    // the connection on a certificate it can't verify, and the list then tells why no reply came.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&result](const QList<QSslError> &errors) { result.sslErrors = errors; });
    // Turns the asynchronous request into a blocking call: whichever comes first, the finished
    // signal or the timer, ends the loop. Connecting after the send is early enough, because Qt
    // delivers the network events only once exec() runs. The loop is the timer's receiver, so a
    // timer still pending when the function returns can't fire into a dead object.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    // Reached only through the timer. The reply is deleted directly, not with deleteLater(), since
    // no event loop is sure to run afterwards, and it must go before the manager that owns it.
    if (!reply->isFinished()) {
        reply->abort();
        delete reply;
        return result;
    }
    result.error = reply->error();
    // Qt leaves this attribute invalid when no HTTP status line arrived, for example after a
    // failed TLS handshake. answered is then false and toInt() gives 0.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.answered = status.isValid();
    result.status = status.toInt();
    result.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        result.headers.insert(pair.first.toLower(), pair.second);
    delete reply;
    return result;
}

// Builds the list in a fixed order: first pair, optional second pair, uuid, ts. An empty second
// name drops that pair, so a token sign-in gets token, uuid, ts. An empty second value is still
// sent as long as its name is given.
wire::ParameterMap accountParameters(const QString &first, const QString &firstValue,
                                     const QString &second = {}, const QString &secondValue = {}) {
    wire::ParameterMap params{{first, firstValue}};
    if (!second.isEmpty())
        params.append({second, secondValue});
    // Both values are constants, so all account requests built here repeat them. The tests
    // therefore rely on the backend accepting a repeated uuid and an unchanging ts.
    params.append({QStringLiteral("uuid"), QStringLiteral("0b8f2a52-6a34-4b8e-9f0e-0e5f3c2d1a77")});
    params.append({QStringLiteral("ts"), QStringLiteral("1765800000000")});
    return params;
}

// Each value other than None spoils exactly one part of an otherwise correct request, so the
// backend's message can be tied to that part. The test table carries these values as int and casts
// them back.
enum class Tamper { None, WrongSignature, NoSignature, GarbledBody, WrongKeySeed };

// An account request as the client sends it: enciphered body, "X-SIGN", fresh "i12"/"k12".
HttpResult accountRequest(const QString &base, const QString &path, const wire::ParameterMap &params,
                          Tamper tamper = Tamper::None) {
    const QString i12 = wire::randomAlnum16();
    const QString k12 = wire::randomAlnum16();
    // The body is always enciphered with the real i12 and k12 first. The tampering below then
    // replaces a finished part, which leaves the other parts consistent with each other.
    QByteArray body =
        wire::encryptRequestBody(QString::fromUtf8(wire::parameterMapJson(params)), i12, k12).toLatin1();
    // The signature sent with this body still belongs to the real parameters, so the request is
    // wrong in its cipher text and not in its signature.
    if (tamper == Tamper::GarbledBody)
        body = "bm90IGNpcGhlciB0ZXh0IGF0IGFsbA==";
    QString sign = wire::computeSignature(params);
    // A properly computed signature, only over other parameters. It has the right form, so the
    // backend can find the mismatch only by computing the signature of the received parameters
    // itself.
    if (tamper == Tamper::WrongSignature)
        sign = wire::computeSignature(
            accountParameters(QStringLiteral("email"), QStringLiteral("someone@else.test")));
    QList<QPair<QByteArray, QByteArray>> headers{
        {"isWifi", "true"},
        {"X-NETWORK-STATE", "1"},
        {"i12", i12.toLatin1()},
        {"k12", (tamper == Tamper::WrongKeySeed ? wire::randomAlnum16() : k12).toLatin1()}};
    // The header is left out altogether, not sent empty.
    if (tamper != Tamper::NoSignature)
        headers.append({"X-SIGN", sign.toLatin1()});
    return exchange("PUT", QUrl(base + path), headers, body);
}

// The plain text of an enciphered reply; none when "c1"/"a1" are missing or it does not decipher.
std::optional<QString> plainReply(const HttpResult &reply, int window) {
    if (reply.header("c1").isEmpty() || reply.header("a1").isEmpty())
        return std::nullopt;
    // The window has to match the kind of reply: accountReplyWindow for the account paths,
    // profileReplyWindow for profiles, connection records and the server list.
    return wire::decryptReply(reply.body, QString::fromLatin1(reply.header("c1")),
                              QString::fromLatin1(reply.header("a1")), window);
}

// Undoes the two layers of an account reply, first the cipher and then the envelope, and gives
// nothing if either fails. The HTTP status isn't looked at, so tests that care about it compare it
// themselves.
std::optional<wire::Envelope> accountEnvelope(const HttpResult &reply) {
    const std::optional<QString> plain = plainReply(reply, wire::accountReplyWindow);
    if (!plain)
        return std::nullopt;
    return wire::parseEnvelope(plain->toUtf8());
}

// A profile request (single or list form) for a location, signed as the client signs it.
HttpResult profileRequest(const QString &base, const QByteArray &method, const QString &path, int locationId,
                          const QString &token) {
    // The token isn't among the signed parameters; it travels only in its own header, and an empty
    // one stands for a signed-out user. The location id appears three times, in the parameters,
    // the requestId header and the query. Unlike an account request, the body goes out as plain
    // JSON, while the reply is enciphered.
    const wire::ParameterMap params{
        {QStringLiteral("id"), QString::number(locationId)},
        {QStringLiteral("color"), QString()},
        {QStringLiteral("uuid"), QStringLiteral("5d0c3f1e-2b8a-4c6d-8e7f-9a0b1c2d3e4f")},
        {QStringLiteral("ts"), QStringLiteral("1765800000000")}};
    const QList<QPair<QByteArray, QByteArray>> headers{{"requestId", QByteArray::number(locationId)},
                                                       {"X-TOKEN", token.toUtf8()},
                                                       {"X-SIGN", wire::computeSignature(params).toLatin1()}};
    return exchange(method, QUrl(base + path + QStringLiteral("?requestId=%1").arg(locationId)), headers,
                    wire::parameterMapJson(params));
}

// Opening for writing truncates, so the same name can be reused for one content after another. The
// file is closed, and so flushed, on return, before another process reads it. The path is returned
// even if the file couldn't be opened; the program that reads it then reports the failure.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

// A new account's sign-in token; empty when the registration failed.
QString registeredToken(const QString &base, const QString &email) {
    const HttpResult reply =
        accountRequest(base, QStringLiteral("/api/register/user"),
                       accountParameters(QStringLiteral("email"), email, QStringLiteral("password"),
                                         QStringLiteral("pay-password")));
    const std::optional<wire::Envelope> envelope = accountEnvelope(reply);
    // An address that is already registered ends here too. The shared backend keeps its accounts
    // between test functions, so each caller needs an address that no other test or table row
    // uses.
    if (!envelope || envelope->code != QLatin1String("ok"))
        return {};
    return envelope->body.toObject().value(QLatin1String("token")).toString();
}

// The premium text the backend's token sign-in reports for TOKEN; none for a free account,
// "<refused>" when the token signs nobody in.
std::optional<QString> premiumOf(const QString &base, const QString &token) {
    const HttpResult reply = accountRequest(base, QStringLiteral("/api/login/token"),
                                            accountParameters(QStringLiteral("token"), token));
    const std::optional<wire::Envelope> envelope = accountEnvelope(reply);
    // A reply that doesn't decipher or parse counts as refused as well. The marker text can't be
    // confused with a premium date or with the empty optional of a free account.
    if (!envelope || envelope->code != QLatin1String("ok"))
        return QStringLiteral("<refused>");
    const QJsonObject user = envelope->body.toObject();
    // The member's absence is what marks a free account. Reading the value directly would turn a
    // missing member into an empty text and hide the difference.
    if (!user.contains(QLatin1String("premium")))
        return std::nullopt;
    return user.value(QLatin1String("premium")).toString();
}

// "Pay" as the page sends it: the token as a form field; as JSON when the page's script asks.
HttpResult pay(const QString &base, const QString &token, bool json) {
    QUrlQuery form;
    // QUrlQuery leaves a plus sign as it is, and a form decoder reads that as a space. Encoding
    // the value first makes it %2B, which stays so in the FullyEncoded output below.
    form.addQueryItem(QStringLiteral("token"), QString::fromLatin1(QUrl::toPercentEncoding(token)));
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/x-www-form-urlencoded"}};
    // The Accept header alone decides between the two answers; path, method and body are the same
    // for the page and for its script.
    if (json)
        headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    return exchange("POST", QUrl(base + QStringLiteral("/pay")), headers,
                    form.toString(QUrl::FullyEncoded).toLatin1());
}

QString paymentMarker() {
    // Encoded from the build setting at run time, so the expected text follows the setting without
    // an edit here.
    return QString::fromLatin1(QByteArray(build::paymentMarker).toBase64());
}

// An unreadable file gives an empty array. The rows derived from it then stay empty too, are run
// as a missing file, and fail because they expect a different message.
QByteArray shippedData() {
    QFile file(DevBackendProcess::defaultDataFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// One backend process serves all test functions except those that start their own. Accounts made
// by one function are still there for the next, so the tests use distinct addresses and don't rely
// on an empty account store.
class TestDevBackend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Qt Test runs this before the other functions and skips them when it fails, so the rest
        // can use the base addresses without checking the start again.
        QVERIFY2(m_backend.start(), qPrintable(m_backend.errorText()));
        QVERIFY(m_backend.httpBase().startsWith(QLatin1String("http://127.0.0.1:")));
        QVERIFY(m_backend.httpsBase().startsWith(QLatin1String("https://127.0.0.1:")));
    }

    void badDataFileStopsTheStart_data() {
        QTest::addColumn<QByteArray>("content"); // empty: the file does not exist
        QTest::addColumn<QString>("expected");   // part of the message

        // Most rows are this valid text with one spot changed, so only that spot can stop the
        // start. The replacements depend on the exact wording of the shipped file: if a search
        // text no longer occurs there, the content stays valid, the backend keeps running and the
        // row fails.
        const QByteArray good = shippedData();
        QTest::newRow("missing file") << QByteArray() << QStringLiteral("cannot read the file");
        QTest::newRow("YAML syntax error") << QByteArray("config:\n  minVersion: 74\nlocations: [unclosed\n")
                                           << QStringLiteral("YAML syntax error");
        // Renaming the section causes two faults, an unknown section and a missing baseConfig. The
        // row asks for the message on the unknown name, which shows the reader where the
        // misspelling is.
        QByteArray noBase = good;
        noBase.replace("baseConfig:", "somethingElse:");
        QTest::newRow("unknown section") << noBase << QStringLiteral("unknown section \"somethingElse\"");
        QTest::newRow("missing section") << QByteArray("config: {}\nbaseConfig: {mode: rule}\n")
                                         << QStringLiteral("missing section \"locations\"");
        QTest::newRow("locations not a list")
            << QByteArray("config: {}\nbaseConfig: {mode: rule}\nlocations: {key: x}\n")
            << QStringLiteral("line 3: \"locations\" must be a list");
        QByteArray textId = good;
        // The trailing newline belongs to the search text. The shipped ids run up to 20, so
        // without it "- id: 2" would also match the beginning of "- id: 20" and change more than
        // one entry.
        textId.replace("      - id: 2\n", "      - id: two\n");
        QTest::newRow("id not an integer") << textId << QStringLiteral("\"id\" must be an integer");
        QByteArray badAccess = good;
        badAccess.replace("access: premium", "access: gold");
        QTest::newRow("unknown access")
            << badAccess << QStringLiteral("\"access\" must be free, login or premium");
        QByteArray badPlaceholder = good;
        badPlaceholder.replace("${SS_CIPHER}", "${SS_CYPHER}");
        QTest::newRow("unknown placeholder")
            << badPlaceholder << QStringLiteral("unknown placeholder ${SS_CYPHER}");
        QByteArray quotedNumber = good;
        // The digits stay the same and only the quotes are new, which make the value a text in
        // YAML. The row thus tests the type check and not a range check.
        quotedNumber.replace("minVersion: 74", "minVersion: \"74\"");
        QTest::newRow("config member of the wrong type")
            << quotedNumber << QStringLiteral("\"config\": member \"minVersion\" has the wrong type");
        QByteArray badRecord = good;
        badRecord.replace("serverMsg: Needs a signed-in account", "serverMsg: [not, a, text]");
        QTest::newRow("server record member of the wrong type")
            << badRecord << QStringLiteral("server 3: member \"serverMsg\" has the wrong type");
        QByteArray badTest = good;
        badTest.replace("maxDownloadTime: 5000", "maxDownloadTime: soon");
        QTest::newRow("network test member of the wrong type")
            << badTest << QStringLiteral("member \"maxDownloadTime\" has the wrong type");
        QByteArray twice = good;
        // Gives the third server the id of the second. The newline again keeps the match to the
        // whole number.
        twice.replace("      - id: 3\n", "      - id: 2\n");
        QTest::newRow("id used twice") << twice << QStringLiteral("server id 2 is used twice");
    }

    void badDataFileStopsTheStart() {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // An empty content means a path that was never written, inside a directory that does
        // exist, so the file itself is the only thing missing.
        const QString path = content.isEmpty() ? dir.filePath(QStringLiteral("absent.yaml"))
                                               : writeFile(dir, "data.yaml", content);
        // The process gets a state directory of its own and port 0 for both listeners, so it can't
        // collide with the shared backend that is running meanwhile. If it starts in spite of the
        // bad file, the cause isn't a busy port.
        const DevBackendProcess::Exit exit = DevBackendProcess::runToExit(
            {QStringLiteral("--data"), path, QStringLiteral("--data-dir"),
             dir.filePath(QStringLiteral("state")), QStringLiteral("--http-port"), QStringLiteral("0"),
             QStringLiteral("--https-port"), QStringLiteral("0")});
        // Checked first, because an exit code means nothing while the process is still running.
        // The two checks on the error text below make sure that a person can find both the file
        // and the fault in it.
        QVERIFY2(exit.finished, "the backend kept running on a bad data file");
        QVERIFY(exit.exitCode != 0);
        QVERIFY2(exit.standardError.contains(path), qPrintable(exit.standardError));
        QVERIFY2(exit.standardError.contains(expected), qPrintable(exit.standardError));
    }

    void probeAnswers204OverVerifiedHttps() {
        const HttpResult probe =
            exchange("GET", QUrl(m_backend.httpsBase() + QStringLiteral("/generate_204")), {});
        QCOMPARE(probe.error, QNetworkReply::NoError);
        QVERIFY(probe.sslErrors.isEmpty());
        // Needed beside the two checks above: a request that ran into the time cap also shows
        // NoError and no TLS errors, but its status is 0.
        QCOMPARE(probe.status, 204);
        QVERIFY(probe.body.isEmpty());

        // Without the development CA the certificate is not trusted: the check above is real.
        const HttpResult untrusted =
            exchange("GET", QUrl(m_backend.httpsBase() + QStringLiteral("/generate_204")), {}, {}, false);
        QVERIFY(!untrusted.answered);
        // answered is false for a refused connection or a timeout too. The recorded TLS errors
        // show that it was the certificate that ended this attempt.
        QVERIFY(!untrusted.sslErrors.isEmpty());
    }

    void downloadServesTheAskedSize_data() {
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<int>("status");
        // A size of -1 marks a row whose body isn't checked, because only the status matters
        // there.
        QTest::addColumn<qint64>("size");
        QTest::newRow("zero") << QStringLiteral("0") << 200 << qint64(0);
        QTest::newRow("one") << QStringLiteral("1") << 200 << qint64(1);
        QTest::newRow("speed-test default") << QStringLiteral("1048576") << 200 << qint64(1048576);
        // Not a multiple of any usual block size, so a server that sends only whole blocks would
        // return too much or too little.
        QTest::newRow("odd size") << QStringLiteral("3000001") << 200 << qint64(3000001);
        // One byte more than 256 MiB, which is 268435456 bytes.
        QTest::newRow("above the bound") << QStringLiteral("268435457") << 400 << qint64(-1);
        QTest::newRow("negative") << QStringLiteral("-5") << 400 << qint64(-1);
        QTest::newRow("not a number") << QStringLiteral("lots") << 400 << qint64(-1);
    }

    void downloadServesTheAskedSize() {
        QFETCH(QString, bytes);
        QFETCH(int, status);
        QFETCH(qint64, size);
        for (const QString &base : {m_backend.httpBase(), m_backend.httpsBase()}) {
            const HttpResult reply =
                exchange("GET", QUrl(base + QStringLiteral("/download?bytes=") + bytes), {});
            QCOMPARE(reply.status, status);
            // Goes on with the next base address instead of returning, so a refused size is tried
            // over HTTP and HTTPS alike.
            if (size < 0)
                continue;
            QCOMPARE(reply.body.size(), size);
            QCOMPARE(reply.header("content-length").toLongLong(), size);
            // Byte i of the download has the value i modulo 256. The step 4099 is 16 * 256 + 3, so
            // the expected values move on as 0, 3, 6 and so forth, and the 256 samples of a
            // 1048576-byte body meet each byte value once. A step divisible by 256 would expect 0
            // every time and miss shifted data.
            for (qint64 i = 0; i < size; i += 4099)
                QCOMPARE(quint8(reply.body.at(i)), quint8(i & 0xff));
        }
    }

    void forgedOrUndecipherableRequestsAre400_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("tamper");
        QTest::addColumn<QString>("message");
        const QString login = QStringLiteral("/api/login/user");
        QTest::newRow("wrong signature") << login << int(Tamper::WrongSignature) << QStringLiteral("X-SIGN");
        QTest::newRow("no signature") << login << int(Tamper::NoSignature) << QStringLiteral("X-SIGN");
        QTest::newRow("garbled body")
            << login << int(Tamper::GarbledBody) << QStringLiteral("does not decipher");
        QTest::newRow("wrong key seed") << QStringLiteral("/api/register/user") << int(Tamper::WrongKeySeed)
                                        << QStringLiteral("does not decipher");
        // The test sends an address and a password to this path as well, although it signs in by
        // token. Expecting the signature message shows that the signature is judged before a
        // missing token is.
        QTest::newRow("token sign-in, wrong signature")
            << QStringLiteral("/api/login/token") << int(Tamper::WrongSignature) << QStringLiteral("X-SIGN");
    }

    void forgedOrUndecipherableRequestsAre400() {
        QFETCH(QString, path);
        QFETCH(int, tamper);
        QFETCH(QString, message);
        // The credentials are those of a seeded account and would sign in if left alone, so on the
        // sign-in path a 400 can come only from the tampering.
        const HttpResult reply =
            accountRequest(m_backend.httpBase(), path,
                           accountParameters(QStringLiteral("email"), QStringLiteral("demo@talvex.test"),
                                             QStringLiteral("password"), QStringLiteral("demopass1")),
                           Tamper(tamper));
        QCOMPARE(reply.status, 400);
        // These refusals are plain JSON, not an enciphered envelope, so the body is parsed
        // directly. An ordinary refusal such as a wrong password takes the other form, status 200
        // with an envelope.
        const QJsonObject json = QJsonDocument::fromJson(reply.body).object();
        QVERIFY2(json.value(QLatin1String("message")).toString().contains(message), reply.body.constData());
    }

    // Builds the request by hand because profileRequest() always signs correctly. The signature
    // sent here is a constant that has no relation to the parameters.
    void profileRequestWithForgedSignatureIs400() {
        const wire::ParameterMap params{{QStringLiteral("id"), QStringLiteral("2")},
                                        {QStringLiteral("color"), QString()}};
        const HttpResult reply =
            exchange("PUT", QUrl(m_backend.httpBase() + QStringLiteral("/api/clashprofile")),
                     {{"X-SIGN", "0123456789abcdef"}}, wire::parameterMapJson(params));
        QCOMPARE(reply.status, 400);
        QVERIFY(QJsonDocument::fromJson(reply.body).object().contains(QLatin1String("message")));
    }

    // The steps build on each other: the duplicate registration, the sign-ins and the search of
    // the database need the account and the tokens made before them. The address must be new to
    // the shared backend, or the first registration is refused.
    void accountsRegisterSignInAndToken() {
        const QString base = m_backend.httpsBase();
        const QString email = QStringLiteral("new.user@talvex.test");
        const QString password = QStringLiteral("correct horse battery");
        auto credentials = [&](const QString &secret) {
            return accountParameters(QStringLiteral("email"), email, QStringLiteral("password"), secret);
        };

        const HttpResult registered =
            accountRequest(base, QStringLiteral("/api/register/user"), credentials(password));
        QCOMPARE(registered.status, 200);
        const std::optional<wire::Envelope> created = accountEnvelope(registered);
        QVERIFY(created);
        QCOMPARE(created->code, QStringLiteral("ok"));
        // Success and refusal differ in three places that are checked throughout: success has the
        // code "ok", a body and no "error" header, while a refusal has another code, a null body
        // and the text for the user in that header.
        QVERIFY(registered.header("error").isEmpty());
        const QJsonObject user = created->body.toObject();
        QCOMPARE(user.value(QLatin1String("email")).toString(), email);
        QVERIFY(!user.contains(QLatin1String("password")));
        QVERIFY(!user.contains(QLatin1String("premium"))); // a free account
        const QString firstToken = user.value(QLatin1String("token")).toString();
        QCOMPARE(firstToken.size(), 64);

        // Repeats the very same credentials. A correct password doesn't turn a second registration
        // into a sign-in.
        const HttpResult again =
            accountRequest(base, QStringLiteral("/api/register/user"), credentials(password));
        const std::optional<wire::Envelope> duplicate = accountEnvelope(again);
        QVERIFY(duplicate);
        QVERIFY(duplicate->code != QLatin1String("ok"));
        QVERIFY(duplicate->body.isNull());
        QCOMPARE(again.header("error"), QByteArray("This e-mail address is already registered"));

        const HttpResult signedIn =
            accountRequest(base, QStringLiteral("/api/login/user"), credentials(password));
        const std::optional<wire::Envelope> session = accountEnvelope(signedIn);
        QVERIFY(session);
        QCOMPARE(session->code, QStringLiteral("ok"));
        const QString secondToken = session->body.toObject().value(QLatin1String("token")).toString();
        QVERIFY(!secondToken.isEmpty());
        // Each sign-in issues a new token. The loop further down then uses both, which shows that
        // the later sign-in leaves the earlier token valid.
        QVERIFY(secondToken != firstToken);

        const HttpResult wrong = accountRequest(base, QStringLiteral("/api/login/user"),
                                                credentials(QStringLiteral("not the password")));
        QCOMPARE(wrong.status, 200); // an ordinary reply, not a transport failure
        const std::optional<wire::Envelope> refused = accountEnvelope(wrong);
        QVERIFY(refused);
        QVERIFY(refused->code != QLatin1String("ok"));
        QVERIFY(refused->body.isNull());
        QCOMPARE(wrong.header("error"), QByteArray("Wrong e-mail address or password"));

        for (const QString &token : {firstToken, secondToken}) {
            const HttpResult byToken = accountRequest(base, QStringLiteral("/api/login/token"),
                                                      accountParameters(QStringLiteral("token"), token));
            const std::optional<wire::Envelope> refreshed = accountEnvelope(byToken);
            QVERIFY(refreshed);
            QCOMPARE(refreshed->code, QStringLiteral("ok"));
            QCOMPARE(refreshed->body.toObject().value(QLatin1String("email")).toString(), email);
        }
        // The made-up token has the length of a real one, 64 characters, so it can't be turned
        // away for its length; it simply belongs to nobody.
        const HttpResult badToken =
            accountRequest(base, QStringLiteral("/api/login/token"),
                           accountParameters(QStringLiteral("token"), QString(64, QLatin1Char('0'))));
        const std::optional<wire::Envelope> unknown = accountEnvelope(badToken);
        QVERIFY(unknown);
        QVERIFY(unknown->code != QLatin1String("ok"));
        QVERIFY(unknown->body.isNull());

        // Nothing that signs anyone in is in the database file: no password, no token.
        QFile database(QDir(m_backend.dataDir()).filePath(QStringLiteral("accounts.sqlite")));
        QVERIFY(database.open(QIODevice::ReadOnly));
        const QByteArray bytes = database.readAll();
        // Proves that the account has reached the file being read. Without this, an empty or
        // outdated file would pass the searches for secrets below without showing anything.
        QVERIFY(bytes.contains(email.toUtf8()));
        QVERIFY(bytes.contains("pbkdf2-sha256$"));
        // Covers the password of a seeded account besides the one registered here, since the two
        // enter the store by different ways, and both tokens issued above.
        for (const QString &secret : {password, QStringLiteral("demopass1"), firstToken, secondToken})
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(secret));
    }

    void registrationRefusals_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("message");
        // Only one field is wrong in each row. Here the password is long enough, so the address
        // alone causes the refusal; the next row has it the other way round.
        QTest::newRow("no address") << QStringLiteral("not-an-address") << QStringLiteral("long enough")
                                    << QByteArray("Please enter a valid e-mail address");
        QTest::newRow("short password") << QStringLiteral("short@talvex.test") << QStringLiteral("abc")
                                        << QByteArray("The password needs at least 6 characters");
        // The address is already taken in lower case, so a refusal here shows that letter case
        // doesn't make a second account. The password meets the minimum length.
        QTest::newRow("seeded address, other case")
            << QStringLiteral("DEMO@talvex.test") << QStringLiteral("whatever1")
            << QByteArray("This e-mail address is already registered");
    }

    void registrationRefusals() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QByteArray, message);
        const HttpResult reply = accountRequest(
            m_backend.httpBase(), QStringLiteral("/api/register/user"),
            accountParameters(QStringLiteral("email"), email, QStringLiteral("password"), password));
        const std::optional<wire::Envelope> envelope = accountEnvelope(reply);
        QVERIFY(envelope);
        QVERIFY(envelope->code != QLatin1String("ok"));
        QCOMPARE(reply.header("error"), message);
    }

    // Access of the four shipped locations for a signed-out, a free and a premium user.
    void profileAccess_data() {
        QTest::addColumn<QString>("email"); // empty: signed out
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("location");
        // An empty value means that access is granted; otherwise it is the exact text of the
        // "error" header.
        QTest::addColumn<QByteArray>("refusal");
        const QString free = QStringLiteral("demo@talvex.test");
        const QString freePassword = QStringLiteral("demopass1");
        const QString premium = QStringLiteral("premium@talvex.test");
        const QString premiumPassword = QStringLiteral("premiumpass1");
        QTest::newRow("signed out, direct") << QString() << QString() << 1 << QByteArray();
        // The id -1 is a normal request, answered with a profile, and not an error.
        QTest::newRow("signed out, no location chosen") << QString() << QString() << -1 << QByteArray();
        QTest::newRow("signed out, members") << QString() << QString() << 3 << QByteArray("login");
        // Signing in is asked for before premium: for the same location 4 a signed-out user gets
        // "login", and only a signed-in free user gets "premium".
        QTest::newRow("signed out, premium") << QString() << QString() << 4 << QByteArray("login");
        QTest::newRow("free user, members") << free << freePassword << 3 << QByteArray();
        QTest::newRow("free user, premium") << free << freePassword << 4 << QByteArray("premium");
        QTest::newRow("premium user, premium") << premium << premiumPassword << 4 << QByteArray();
    }

    void profileAccess() {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, location);
        QFETCH(QByteArray, refusal);
        QString token;
        if (!email.isEmpty()) {
            const std::optional<wire::Envelope> session = accountEnvelope(accountRequest(
                m_backend.httpBase(), QStringLiteral("/api/login/user"),
                accountParameters(QStringLiteral("email"), email, QStringLiteral("password"), password)));
            QVERIFY(session && session->code == QLatin1String("ok"));
            token = session->body.toObject().value(QLatin1String("token")).toString();
        }

        const HttpResult single =
            profileRequest(m_backend.httpBase(), "PUT", QStringLiteral("/api/clashprofile"), location, token);
        QCOMPARE(single.status, 200);
        QCOMPARE(single.header("error"), refusal);
        const std::optional<QString> profile = plainReply(single, wire::profileReplyWindow);
        QVERIFY(profile); // a refusal is an ordinary enciphered reply too
        // Ties the two together: with the refusal "login" the deciphered profile must be empty,
        // and without a refusal it must not be.
        QCOMPARE(profile->isEmpty(), !refusal.isEmpty());
        if (refusal.isEmpty())
            QVERIFY(profile->contains(QLatin1String("proxy-groups:")));

        const HttpResult list = profileRequest(m_backend.httpBase(), "POST",
                                               QStringLiteral("/api/connectInfoNGDk"), location, token);
        QCOMPARE(list.header("error"), refusal);
        const std::optional<QString> records = plainReply(list, wire::profileReplyWindow);
        QVERIFY(records);
        const QJsonDocument document = QJsonDocument::fromJson(records->toUtf8());
        // The list form refuses differently from the single form: its deciphered text is the JSON
        // word null, not an empty text. There are no records to examine after that.
        if (!refusal.isEmpty()) {
            QCOMPARE(*records, QStringLiteral("null"));
            return;
        }
        QVERIFY(document.isArray());
        QVERIFY(!document.array().isEmpty());
        // The value of "core" is itself JSON written as a text, so it takes a second parse to
        // reach the profile in "clash".
        const QJsonObject core =
            QJsonDocument::fromJson(
                document.array().last().toObject().value(QLatin1String("core")).toString().toUtf8())
                .object();
        // The single form serves the same profile as the last record of the list. A change to the
        // order of the records therefore also changes what the single request must return.
        QCOMPARE(core.value(QLatin1String("clash")).toString(), *profile);
    }

    void shadowsocksLocationListsFailoverRecords() {
        const HttpResult list = profileRequest(m_backend.httpBase(), "POST",
                                               QStringLiteral("/api/connectInfoNGDk"), 2, QString());
        const std::optional<QString> records = plainReply(list, wire::profileReplyWindow);
        QVERIFY(records);
        const QJsonArray array = QJsonDocument::fromJson(records->toUtf8()).array();
        // Stops the function when the count is wrong, so the indexing below stays within the list.
        QCOMPARE(array.size(), 3);
        QStringList profiles;
        for (const QJsonValue &record : array)
            profiles.append(
                QJsonDocument::fromJson(record.toObject().value(QLatin1String("core")).toString().toUtf8())
                    .object()
                    .value(QLatin1String("clash"))
                    .toString());
        // The order is part of the check: the two records that can't connect come first and the
        // working one last, so a client going through them in order has to fail over twice.
        QVERIFY(profiles[0].contains(QLatin1String("Unreachable A")));
        QVERIFY(profiles[1].contains(QLatin1String("Unreachable B")));
        // The working record points at the data file's ss-server, placeholders filled in.
        QVERIFY(profiles[2].contains(QLatin1String("port: 18388")));
        QVERIFY(profiles[2].contains(QLatin1String("chacha20-ietf-poly1305")));
        // The opening of a placeholder must not be left over, whatever its name, which also covers
        // placeholders that the lines above don't test.
        QVERIFY(!profiles[2].contains(QLatin1String("${")));
    }

    void serverListKeepsLocationOrder() {
        const HttpResult reply =
            exchange("GET", QUrl(m_backend.httpsBase() + QStringLiteral("/api/getVpsListV2")), {});
        const std::optional<QString> plain = plainReply(reply, wire::profileReplyWindow);
        QVERIFY(plain);
        // Keys in the data file's order (QJsonObject would sort them, so read the text).
        const qsizetype direct = plain->indexOf(QLatin1String("\"Direct\":"));
        const qsizetype shadowsocks = plain->indexOf(QLatin1String("\"Local Shadowsocks\":"));
        const qsizetype members = plain->indexOf(QLatin1String("\"Members\":"));
        const qsizetype premium = plain->indexOf(QLatin1String("\"Premium\":"));
        // indexOf() gives -1 for a missing key. Only the first position needs its own check: once
        // it is 0 or more, a -1 in a later place breaks the rising order.
        QVERIFY(direct >= 0 && direct < shadowsocks && shadowsocks < members && members < premium);
        const QJsonObject map = QJsonDocument::fromJson(plain->toUtf8()).object();
        const QJsonObject record = map.value(QLatin1String("Local Shadowsocks")).toArray().first().toObject();
        QCOMPARE(record.value(QLatin1String("profile")).toObject().value(QLatin1String("id")).toInt(), 2);
        // The same port appears in the profile text of this location, so the list and the profile
        // must be filled from the same setting.
        QCOMPARE(record.value(QLatin1String("profile")).toObject().value(QLatin1String("remotePort")).toInt(),
                 18388);
    }

    // The location pictures: flags over HTTPS with their type, the licence beside them, and
    // nothing but plain names from the folder.
    void flagsServeSvgAndTheLicence_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("a flag") << QStringLiteral("/flags/jp.svg") << 200 << QByteArray("image/svg+xml")
                                << QByteArray("<svg");
        QTest::newRow("the licence") << QStringLiteral("/flags/LICENSE") << 200
                                     << QByteArray("text/plain; charset=utf-8")
                                     << QByteArray("The MIT License");
        QTest::newRow("an unknown code")
            << QStringLiteral("/flags/qq.svg") << 404 << QByteArray() << QByteArray();
        QTest::newRow("upper case is not a code")
            << QStringLiteral("/flags/JP.svg") << 404 << QByteArray() << QByteArray();
        // The slashes are written as %2F, so the dots aren't separate path segments that could be
        // resolved before the backend sees them. It has to refuse the name after decoding it.
        QTest::newRow("a way out of the folder")
            << QStringLiteral("/flags/..%2F..%2Fpackage.json") << 404 << QByteArray() << QByteArray();
        QTest::newRow("no name") << QStringLiteral("/flags/") << 404 << QByteArray() << QByteArray();
    }

    void flagsServeSvgAndTheLicence() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, start);
        // StrictMode takes the path as it is written and doesn't try to correct it, which matters
        // for the row with encoded slashes.
        const HttpResult reply = exchange("GET", QUrl(m_backend.httpsBase() + path, QUrl::StrictMode), {});
        QVERIFY(reply.answered);
        QCOMPARE(reply.status, status);
        // The type and the beginning of the body are left empty in the 404 rows, so there is
        // nothing to compare for them.
        if (status != 200)
            return;
        QCOMPARE(reply.header("content-type"), type);
        QVERIFY2(reply.body.trimmed().startsWith(start), reply.body.left(80).constData());
        QVERIFY(reply.header("cache-control").contains("max-age="));
    }

    // Every location of the shipped list shows a flag this backend serves.
    void everyLocationHasAServedPicture() {
        const std::optional<QString> plain =
            plainReply(exchange("GET", QUrl(m_backend.httpsBase() + QStringLiteral("/api/getVpsListV2")), {}),
                       wire::profileReplyWindow);
        QVERIFY(plain);
        const QJsonObject map = QJsonDocument::fromJson(plain->toUtf8()).object();
        // A lower bound, so locations can be added freely. It also keeps the loop below from
        // passing on an empty or unreadable list.
        QVERIFY(map.size() >= 14);
        int multiServer = 0;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const QJsonArray servers = it.value().toArray();
            QVERIFY2(!servers.isEmpty(), qPrintable(it.key()));
            // Only the first server's flag is read for the whole location, and it counts only when
            // there is more than one server to list.
            const bool jump = servers.first().toObject().value(QLatin1String("jump2List")).toBool();
            if (servers.size() > 1 && jump)
                ++multiServer;
            for (const QJsonValue &server : servers) {
                const QString icon = server.toObject().value(QLatin1String("iconLight")).toString();
                // Checked before the picture is fetched, so a wrong entry in the data file fails
                // here and doesn't send the test to some other host.
                QVERIFY2(icon.startsWith(m_backend.httpsBase() + QStringLiteral("/flags/")),
                         qPrintable(icon));
                QCOMPARE(server.toObject().value(QLatin1String("iconDark")).toString(), icon);
                const HttpResult picture = exchange("GET", QUrl(icon), {});
                QCOMPARE(picture.status, 200);
                QCOMPARE(picture.header("content-type"), QByteArray("image/svg+xml"));
            }
        }
        QVERIFY(multiServer >= 3);
    }

    void configPointsAtThisBackend() {
        const HttpResult reply =
            exchange("GET", QUrl(m_backend.httpBase() + QStringLiteral("/api/config")), {});
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.header("content-type").startsWith("application/json"));
        const QJsonObject config = QJsonDocument::fromJson(reply.body).object();
        // The expected addresses contain the ports chosen at this start, so they can't be fixed
        // texts in the data file.
        QCOMPARE(config.value(QLatin1String("url")).toString(), m_backend.httpsBase());
        // HTTPS has to come first in the list. The extra parentheses keep the preprocessor from
        // splitting the macro argument at the comma inside the braces.
        QCOMPARE(config.value(QLatin1String("urls")).toArray(),
                 (QJsonArray{m_backend.httpsBase(), m_backend.httpBase()}));
        QCOMPARE(config.value(QLatin1String("payUrl")).toString(),
                 m_backend.httpsBase() + QStringLiteral("/pay"));

        const HttpResult tests =
            exchange("GET", QUrl(m_backend.httpBase() + QStringLiteral("/api/networkTest")), {});
        // This reply has an envelope but no cipher, so it is parsed directly and not through
        // accountEnvelope().
        const std::optional<wire::Envelope> envelope = wire::parseEnvelope(tests.body);
        QVERIFY(envelope);
        QCOMPARE(envelope->body.toArray().first().toObject().value(QLatin1String("testUrl")).toString(),
                 m_backend.httpsBase() + QStringLiteral("/download?bytes=1048576"));
    }

    void shadowsocksConfigForTheDemo() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ss.json"));
        // Runs the program as a one-off command that writes the file and ends. The port differs
        // from the 18388 of the shipped data, so finding it in the file shows that the option was
        // used.
        const DevBackendProcess::Exit exit =
            DevBackendProcess::runToExit({QStringLiteral("--write-shadowsocks-config"), path,
                                          QStringLiteral("--shadowsocks-port"), QStringLiteral("23456")});
        QVERIFY(exit.finished);
        QCOMPARE(exit.exitCode, 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds a password, so neither the group nor others may read it. The mask must
        // leave nothing: mode 0600 passes, while 0640 leaves ReadGroup and fails.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(config.value(QLatin1String("server_port")).toInt(), 23456);
        QCOMPARE(config.value(QLatin1String("method")).toString(), QStringLiteral("chacha20-ietf-poly1305"));
        QCOMPARE(config.value(QLatin1String("password")).toString(),
                 QStringLiteral("talvex-dev-shadowsocks"));
    }

    // Every profile the shipped data serves, merged into the base configuration the way the
    // client merges it, is a configuration our core accepts.
    void shippedProfilesPassTheCoreCheck() {
        // Uses the premium account because its token opens the free, login and premium locations
        // alike. Any other user would get empty profiles for some of them.
        const std::optional<wire::Envelope> session = accountEnvelope(
            accountRequest(m_backend.httpBase(), QStringLiteral("/api/login/user"),
                           accountParameters(QStringLiteral("email"), QStringLiteral("premium@talvex.test"),
                                             QStringLiteral("password"), QStringLiteral("premiumpass1"))));
        QVERIFY(session && session->code == QLatin1String("ok"));
        const QString token = session->body.toObject().value(QLatin1String("token")).toString();

        const HttpResult baseReply =
            exchange("GET", QUrl(m_backend.httpBase() + QStringLiteral("/api/baseConfig")), {});
        const std::optional<wire::Envelope> baseEnvelope = wire::parseEnvelope(baseReply.body);
        QVERIFY(baseEnvelope);
        const QByteArray baseText = QByteArray::fromBase64(baseEnvelope->body.toArray()
                                                               .first()
                                                               .toObject()
                                                               .value(QLatin1String("configBase64"))
                                                               .toString()
                                                               .toLatin1());
        // yaml-cpp nodes share their data when copied, and this one node goes into every merge
        // below. The merge must leave it unchanged, or entries of one profile would turn up in the
        // next configuration.
        const YAML::Node base = YAML::Load(baseText.toStdString());

        QStringList profiles;
        // Must be changed together with the data file. A missing id fails in the loop, but a
        // server added beyond the last id would go unchecked.
        const int locations = 20; // the server ids of the shipped data file: 1 to 20
        for (int location = 1; location <= locations; ++location) {
            const std::optional<QString> single =
                plainReply(profileRequest(m_backend.httpBase(), "PUT", QStringLiteral("/api/clashprofile"),
                                          location, token),
                           wire::profileReplyWindow);
            // A refused location deciphers to an empty text, so this also catches a location that
            // the premium account can't use.
            QVERIFY(single && !single->isEmpty());
            profiles.append(*single);
            const std::optional<QString> list =
                plainReply(profileRequest(m_backend.httpBase(), "POST",
                                          QStringLiteral("/api/connectInfoNGDk"), location, token),
                           wire::profileReplyWindow);
            QVERIFY(list);
            for (const QJsonValue &record : QJsonDocument::fromJson(list->toUtf8()).array())
                profiles.append(QJsonDocument::fromJson(
                                    record.toObject().value(QLatin1String("core")).toString().toUtf8())
                                    .object()
                                    .value(QLatin1String("clash"))
                                    .toString());
        }
        // One profile each, and one list record each except the Shadowsocks location's three.
        QCOMPARE(profiles.size(), locations + (locations - 1) + 3);

        QTemporaryDir home;
        QVERIFY(home.isValid());
        for (const QString &profile : std::as_const(profiles)) {
            const CoreConfig config = buildCoreConfig(base, YAML::Load(profile.toStdString()));
            // The same file is overwritten for each profile, which works because the check of the
            // previous one has ended by then.
            const QString path =
                writeFile(home, QStringLiteral("clashConfig.yaml"), toYamlText(config.map).toUtf8());
            QProcess check;
            check.start(QStringLiteral(TALVEXLABFW_BINARY), {QStringLiteral("-t"), QStringLiteral("-d"),
                                                             home.path(), QStringLiteral("-f"), path});
            // Also false when the program couldn't be started, so a missing binary fails here and
            // isn't taken for a passed check.
            QVERIFY(check.waitForFinished(30000));
            QVERIFY2(check.exitCode() == 0,
                     qPrintable(QString::fromUtf8(check.readAllStandardError()) + profile));
        }
    }

    // The payment page shows nothing and changes nothing for a token that signs nobody in,
    // nor for any request over plain HTTP, where the token would travel in the clear.
    void payPageRefusals_data() {
        // "POST json" isn't a real method: it stands for a POST that asks for a JSON answer, and
        // the test splits it up again.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("overTls");
        QTest::addColumn<QString>("token"); // "valid": a fresh account's token
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("unknown token")
            << QByteArray("GET") << true << QString(64, u'0') << QByteArray("unknown");
        QTest::newRow("no token") << QByteArray("GET") << true << QString() << QByteArray("no sign-in token");
        QTest::newRow("Pay with an unknown token")
            << QByteArray("POST") << true << QString(64, u'1') << QByteArray("unknown");
        QTest::newRow("Pay from the page's script with an unknown token")
            << QByteArray("POST json") << true << QString(64, u'2') << QByteArray("unknown");
        // Uses a token that would be accepted over HTTPS, so the connection is the only reason
        // left for the refusal.
        QTest::newRow("plain HTTP") << QByteArray("GET") << false << QStringLiteral("valid")
                                    << QByteArray("HTTPS only");
        QTest::newRow("Pay over plain HTTP")
            << QByteArray("POST") << false << QStringLiteral("valid") << QByteArray("HTTPS only");
    }
    void payPageRefusals() {
        QFETCH(QByteArray, method);
        QFETCH(bool, overTls);
        QFETCH(QString, token);
        QFETCH(QByteArray, says);
        const QString base = overTls ? m_backend.httpsBase() : m_backend.httpBase();
        const bool fresh = token == QLatin1String("valid");
        if (fresh) {
            // The row's name makes the address unique: "plain HTTP" becomes "refused.plainHTTP"
            // before the at sign, with the spaces removed. Registration goes over HTTPS even for
            // the plain HTTP rows, since it only prepares the token.
            token = registeredToken(
                m_backend.httpsBase(),
                QStringLiteral("refused.%1@talvex.test").arg(QTest::currentDataTag()).remove(u' '));
            QVERIFY(!token.isEmpty());
        }
        const HttpResult reply = method == "GET"
                                     ? exchange("GET",
                                                QUrl(dialogPayLink(base + QStringLiteral("/pay"), token,
                                                                   QStringLiteral("someone@talvex.test"))),
                                                {})
                                     : pay(base, token, method == "POST json");
        QCOMPARE(reply.status, 403);
        QVERIFY(reply.header("content-type")
                    .startsWith(method == "POST json" ? "application/json" : "text/html"));
        QVERIFY2(reply.body.contains(says), reply.body.constData());
        QVERIFY(!reply.body.contains("<form"));
        QVERIFY(!reply.body.contains(paymentMarker().toLatin1()));
        // The row without a token has to be left out, because a search for an empty text always
        // succeeds and the check would fail.
        if (!token.isEmpty())
            QVERIFY(!reply.body.contains(token.toLatin1()));
        if (fresh)
            QCOMPARE(premiumOf(m_backend.httpsBase(), token), std::nullopt); // still a free account
    }

    // The link the client opens shows the account of its token and the app it came from, with
    // every reflected value escaped.
    void payPageShowsTheAccount_data() {
        QTest::addColumn<QString>("email");     // the account's
        // A null text means that the link names the account's own address, as the client does.
        QTest::addColumn<QString>("linkEmail"); // the link's
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QByteArray>("shownEmail");
        QTest::addColumn<QByteArray>("shownApp");
        QTest::addColumn<bool>("warned");
        QTest::newRow("the client's menu link")
            << QStringLiteral("plain.payer@talvex.test") << QString() << QStringLiteral("linux")
            << QByteArray("plain.payer@talvex.test") << QByteArray("linux 1.1.3 (build 103)") << false;
        // Puts markup into each value that comes from outside: the account's address, the link's
        // address and the platform. The first also has both kinds of quotes and an ampersand, so
        // the five characters that matter in HTML text and attributes all occur.
        QTest::newRow("markup everywhere")
            << QStringLiteral("a<b>\"c'&d@talvex.test") << QStringLiteral("<i>other</i>@talvex.test")
            << QStringLiteral("<script>alert(1)</script>")
            << QByteArray("a&lt;b&gt;&quot;c&#39;&amp;d@talvex.test")
            << QByteArray("&lt;script&gt;alert(1)&lt;/script&gt; 1.1.3 (build 103)") << true;
    }
    void payPageShowsTheAccount() {
        QFETCH(QString, email);
        QFETCH(QString, linkEmail);
        QFETCH(QString, platform);
        QFETCH(QByteArray, shownEmail);
        QFETCH(QByteArray, shownApp);
        QFETCH(bool, warned);
        const QString token = registeredToken(m_backend.httpsBase(), email);
        QVERIFY(!token.isEmpty());
        const QString link =
            menuPayLink(m_backend.httpsBase() + QStringLiteral("/pay"), token,
                        linkEmail.isNull() ? email : linkEmail, platform, QStringLiteral("1.1.3"), 103);
        const HttpResult reply = exchange("GET", QUrl(link), {});
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.header("content-type").startsWith("text/html"));
        const QByteArray &body = reply.body;
        QVERIFY2(body.contains("<dd>" + shownEmail + "</dd>"), body.constData());
        QVERIFY2(body.contains("<dd>" + shownApp + "</dd>"), body.constData());
        QVERIFY(body.contains("<dd>Free</dd>"));
        QVERIFY(body.contains("Premium, 12 months"));
        QVERIFY(body.contains(">Pay</button>"));
        // The form has to carry the token, since "Pay" sends it back as a form field. This is why
        // the page is kept out of caches and sends no referrer, as checked below.
        QVERIFY(body.contains("name=\"token\" value=\"" + token.toLatin1() + "\""));
        // Compared in both directions: the warning must appear when the link names another address
        // than the token's account, and must be absent when they agree.
        QCOMPARE(body.contains("names another e-mail address"), warned);
        QVERIFY(!body.contains("<script>alert"));
        QVERIFY(!body.contains("<i>other"));
        // Nothing from elsewhere, nothing kept, nothing referred onwards.
        QVERIFY(!body.contains("http://") && !body.contains("https://"));
        QVERIFY(reply.header("content-security-policy").startsWith("default-src 'none'"));
        QCOMPARE(reply.header("cache-control"), QByteArray("no-store"));
        QCOMPARE(reply.header("referrer-policy"), QByteArray("no-referrer"));
    }

    // "Pay" makes the account premium for a year in the store and answers the Base64 marker;
    // paying again is harmless, and an account premium until later keeps its date.
    void payMarksThePremium() {
        const QString base = m_backend.httpsBase();
        const QString token = registeredToken(base, QStringLiteral("buyer@talvex.test"));
        QVERIFY(!token.isEmpty());
        // Establishes that the account is free beforehand, so the date found after paying must
        // come from the payment.
        QCOMPARE(premiumOf(base, token), std::nullopt);
        // Same day next year in ISO form, which is how the backend reports it. QDate turns 29
        // February into 28 February when the next year has no such day.
        const QString until = QDate::currentDate().addYears(1).toString(Qt::ISODate);

        const HttpResult paid = pay(base, token, false);
        QCOMPARE(paid.status, 200);
        QVERIFY(paid.header("content-type").startsWith("text/html"));
        QVERIFY2(paid.body.contains("value=\"" + paymentMarker().toLatin1() + "\""), paid.body.constData());
        QVERIFY(paid.body.contains(">Copy</button>"));
        QVERIFY(paid.body.contains(until.toLatin1()));
        // The page shown after paying no longer needs the token, unlike the one with the form, and
        // must not repeat it.
        QVERIFY(!paid.body.contains(token.toLatin1()));
        QCOMPARE(premiumOf(base, token), std::optional<QString>(until));

        // Again, as the page's script sends it.
        const HttpResult again = pay(base, token, true);
        QCOMPARE(again.status, 200);
        const QJsonObject answer = QJsonDocument::fromJson(again.body).object();
        QCOMPARE(answer.value(QLatin1String("marker")).toString(), paymentMarker());
        QCOMPARE(answer.value(QLatin1String("premium")).toString(), until);
        QCOMPARE(answer.value(QLatin1String("email")).toString(), QStringLiteral("buyer@talvex.test"));
        // Still the same date: a second payment doesn't add a second year.
        QCOMPARE(premiumOf(base, token), std::optional<QString>(until));

        // The seeded premium account runs until 2099 and stays so.
        const HttpResult signedIn =
            accountRequest(base, QStringLiteral("/api/login/user"),
                           accountParameters(QStringLiteral("email"), QStringLiteral("premium@talvex.test"),
                                             QStringLiteral("password"), QStringLiteral("premiumpass1")));
        const std::optional<wire::Envelope> session = accountEnvelope(signedIn);
        QVERIFY(session && session->code == QLatin1String("ok"));
        const QString premiumToken = session->body.toObject().value(QLatin1String("token")).toString();
        // Paying is accepted here as well, but a year from today is earlier than the date already
        // stored, and the later one has to win.
        QCOMPARE(pay(base, premiumToken, false).status, 200);
        QCOMPARE(premiumOf(base, premiumToken), std::optional<QString>(QStringLiteral("2099-12-31")));
    }

    // A token past its lifetime opens no payment page and signs nobody in any more.
    void payPageRefusesAnExpiredToken() {
        // Needs a process of its own, because the lifetime is set for the whole backend and would
        // make the tokens of the other tests expire.
        DevBackendProcess shortLived;
        QVERIFY2(shortLived.start({}, {QStringLiteral("--token-lifetime"), QStringLiteral("1")}),
                 qPrintable(shortLived.errorText()));
        const QString base = shortLived.httpsBase();
        const QString token = registeredToken(base, QStringLiteral("late@talvex.test"));
        QVERIFY(!token.isEmpty());
        // Waits a little longer than the lifetime of one second. The wait starts after the token
        // has been issued, so it is past its end however long the registration took.
        QTest::qWait(1200);
        const HttpResult page = exchange(
            "GET",
            QUrl(dialogPayLink(base + QStringLiteral("/pay"), token, QStringLiteral("late@talvex.test"))),
            {});
        QCOMPARE(page.status, 403);
        // The page tells an expired token from one it doesn't know, which payPageRefusals()
        // expects to be called unknown.
        QVERIFY2(page.body.contains("expired"), page.body.constData());
        QCOMPARE(pay(base, token, false).status, 403);
        QCOMPARE(premiumOf(base, token), std::optional<QString>(QStringLiteral("<refused>")));
    }

private:
    DevBackendProcess m_backend;
};

// Creates a QCoreApplication, which the event loop in exchange() needs, but no GUI application, so
// the tests run without a display.
QTEST_GUILESS_MAIN(TestDevBackend)
#include "test_devbackend.moc"
