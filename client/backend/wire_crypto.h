#pragma once

// The wire protocol shared by the client and the development backend: request signature,
// payload cipher, nonces, header encoding and the reply envelope.
//
// Everything here is pure (no I/O, no globals besides the build's signature offset default),
// so both sides of the protocol and the tests use exactly the same code.

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "talvex_build_settings.h"

namespace talvex::wire {

// Windows of the 32-character MD5 hex digest that become AES keys and IVs.
inline constexpr int accountReplyWindow = 0; // request bodies and account replies
inline constexpr int profileReplyWindow = 8; // server list, connection info, profiles
inline constexpr int localStoreWindow = 2;   // the preferences store's own cipher

// A request's parameter map in insertion order (the order of its JSON text). A null
// QString is a JSON null; in the signature a null or empty value stands alone without "=".
using ParameterMap = QList<QPair<QString, QString>>;

// The 16 ASCII bytes at positions [windowStart, windowStart + 16) of the lowercase hex
// MD5 digest of the seed's UTF-8 bytes. windowStart must lie in 0..16.
QByteArray digestKey(const QString &seed, int windowStart);

// AES-128-CBC with PKCS#7 padding (OpenSSL EVP). key and iv must be 16 bytes each.
// Deciphering answers none on a wrong length or bad padding.
QByteArray aesEncipher(const QByteArray &key, const QByteArray &iv, const QByteArray &plain);
// The text of UTF-8 bytes, or nothing when they are not valid UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

std::optional<QByteArray> aesDecipher(const QByteArray &key, const QByteArray &iv, const QByteArray &cipher);

// Text cipher with digest keys: key from keySeed, IV from ivSeed, both at windowStart.
// The enciphered form is standard Base64 with padding.
QString encipherText(const QString &plain, const QString &keySeed, const QString &ivSeed, int windowStart);
// Reverse of encipherText; none on bad Base64, bad padding or malformed UTF-8.
std::optional<QString> decipherText(QByteArrayView base64, const QString &keySeed, const QString &ivSeed,
                                    int windowStart);

// The enciphered body of an account request: key from "k12", IV from "i12", window 0.
QString encryptRequestBody(const QString &json, const QString &i12, const QString &k12);
// The backend's side of encryptRequestBody.
std::optional<QString> decryptRequestBody(QByteArrayView body, const QString &i12, const QString &k12);

// An enciphered reply: key from "c1", IV from "a1", at the given window (0 or 8).
std::optional<QString> decryptReply(QByteArrayView body, const QString &c1, const QString &a1,
                                    int windowStart);
// The backend's side of decryptReply.
QString encryptReply(const QString &plain, const QString &c1, const QString &a1, int windowStart);

// The text that computeSignature digests: keys sorted by UTF-16 code units, each key and
// value query-component encoded, pairs joined by "&", a null or empty value written as the
// key alone.
QString signatureQueryText(const ParameterMap &params);
// short(short(queryText)), short(x) being 16 characters at digestOffset of md5hex(x).
QString computeSignature(const ParameterMap &params, int digestOffset = build::signatureDigestOffset);

// 16 characters drawn uniformly from [A-Za-z0-9] with the system's secure random source.
QString randomAlnum16();

// Query-component encoding of the signature: UTF-8; letters, digits and "-._~" kept;
// space as "+"; every other byte as %XX (uppercase hex).
QString encodeQueryComponent(const QString &text);
// URI-component encoding of the device headers: letters, digits and "-_.!~*'()" kept,
// every other UTF-8 byte as %XX (uppercase hex).
QString encodeUriComponent(const QString &text);

// Compact JSON text of a parameter map with its members in insertion order.
QByteArray parameterMapJson(const ParameterMap &params);
// Reads a JSON object of texts (or nulls) back into a parameter map, keeping the order of
// the text. None when the text is not such an object.
std::optional<ParameterMap> parseParameterMapJson(QByteArrayView json);

// The reply envelope {"code": text, "body": payload} of the account and network-test replies.
inline constexpr const char *codeOk = "ok";
struct Envelope {
    QString code;
    QJsonValue body; // Null when missing or null
};
QByteArray envelopeJson(const QString &code, const QJsonValue &body);
// None when the text is not a JSON object or its "code" is missing or not a text.
std::optional<Envelope> parseEnvelope(QByteArrayView json);

} // namespace talvex::wire
