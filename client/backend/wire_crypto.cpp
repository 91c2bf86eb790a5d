/*
 * Builds and reads what crosses the wire: enciphered text, request signatures and small JSON
 * texts. Outgoing text becomes UTF-8, is enciphered with a key and IV cut from MD5 hex digests,
 * and ends as Base64; incoming text takes the same steps backwards and stops at the first that
 * fails. The request and reply functions differ just in the seeds and window they hand to that
 * shared path. Signing is a separate path that sorts, encodes and joins the parameters, then
 * digests the line twice. Both ends must use the same seeds, window and digest offset to
 * understand each other.
 */
#include "backend/wire_crypto.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace talvex::wire {

namespace {

// In AES-128 the block, the key and the IV are all 16 bytes long, so this one constant checks all
// three.
constexpr int aesBlockSize = 16;
constexpr int md5HexLength = 32;
constexpr int shortDigestLength = 16;

// toHex() writes lowercase digits. The case matters, because digestKey uses the characters
// themselves as key bytes.
QByteArray md5Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<QByteArray> runCipher(bool encipher, const QByteArray &key, const QByteArray &iv,
                                    const QByteArray &input) {
    // OpenSSL gets bare pointers and reads 16 bytes from each, so a shorter array would be read
    // past its end.
    if (key.size() != aesBlockSize || iv.size() != aesBlockSize)
        return std::nullopt;
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context)
        return std::nullopt;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes, encipher ? 1 : 0) !=
        1)
        return std::nullopt;
    // PKCS#7 padding is OpenSSL's default for block ciphers.
    QByteArray output(input.size() + aesBlockSize, Qt::Uninitialized);
    // One spare block is enough, since padding adds 1 to 16 bytes: 5 bytes of input become 16 in a
    // buffer of 21, and 16 bytes become 32 in a buffer of 32.
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    int written = 0;
    // This writes whole blocks only. When deciphering, the last block is held back so that the
    // final call can examine its padding.
    if (EVP_CipherUpdate(context.get(), out, &written,
                         reinterpret_cast<const unsigned char *>(input.constData()),
                         static_cast<int>(input.size())) != 1)
        return std::nullopt;
    int finalWritten = 0;
    // When deciphering, this step checks and strips the padding, so a wrong key mostly fails here.
    // Bytes that pass by chance must still be valid UTF-8 in decipherText.
    if (EVP_CipherFinal_ex(context.get(), out + written, &finalWritten) != 1)
        return std::nullopt;
    // Cuts off the unused tail of the buffer: one block that hides 5 bytes of text gives 0 bytes
    // from the update and 5 from the final call.
    output.resize(written + finalWritten);
    return output;
}

std::optional<QByteArray> strictBase64(QByteArrayView base64) {
    auto decoded = QByteArray::fromBase64Encoding(
        base64.toByteArray(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

QString percentEncode(const QString &text, const char *keptMarks, bool spaceAsPlus) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // The worst case is three characters for each byte, so the loop does not need to grow the
    // buffer.
    out.reserve(utf8.size() * 3);
    for (char c : utf8) {
        // strchr also matches the terminating zero of keptMarks. Without the test for '\0' a zero
        // byte would be kept as it is instead of becoming %00.
        if (isAsciiAlnum(c) || (c != '\0' && std::strchr(keptMarks, c) != nullptr)) {
            out.append(c);
        } else if (c == ' ' && spaceAsPlus) {
            out.append('+');
        } else {
            // char may be signed, and a byte from 0x80 up would then give a negative table index.
            // The byte 0xC3 splits into 12 and 3 and is written as %C3.
            const auto byte = static_cast<unsigned char>(c);
            out.append('%');
            out.append(hexDigits[byte >> 4]);
            out.append(hexDigits[byte & 0x0F]);
        }
    }
    return QString::fromLatin1(out);
}

// Compact JSON text of one value, with QJsonDocument's escaping.
QByteArray compactJson(const QJsonValue &value) {
    // QJsonDocument takes just an array or an object at the top, so the value travels inside a
    // one-element array: ["a"] is cut down to "a" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2); // strip "[" and "]"
}

} // namespace

std::optional<QString> strictUtf8(const QByteArray &bytes) {
    // Stateless makes a sequence cut off at the end of the bytes an error. A stateful decoder
    // would hold it back for a next call and report nothing.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QByteArray digestKey(const QString &seed, int windowStart) {
    // The assertion is absent from release builds. A window of 20 would then yield 12 characters,
    // which runCipher refuses as a key.
    Q_ASSERT(windowStart >= 0 && windowStart + aesBlockSize <= md5HexLength);
    return md5Hex(seed.toUtf8()).mid(windowStart, aesBlockSize);
}

QByteArray aesEncipher(const QByteArray &key, const QByteArray &iv, const QByteArray &plain) {
    // Failure comes back as an empty array. It cannot be mistaken for a cipher text, because
    // padding turns even an empty plain text into 16 bytes.
    return runCipher(true, key, iv, plain).value_or(QByteArray());
}

std::optional<QByteArray> aesDecipher(const QByteArray &key, const QByteArray &iv, const QByteArray &cipher) {
    // Padded cipher text is always a positive number of whole blocks, so 20 bytes, for example,
    // are refused before OpenSSL is called.
    if (cipher.isEmpty() || cipher.size() % aesBlockSize != 0)
        return std::nullopt;
    return runCipher(false, key, iv, cipher);
}

QString encipherText(const QString &plain, const QString &keySeed, const QString &ivSeed, int windowStart) {
    const QByteArray cipher =
        aesEncipher(digestKey(keySeed, windowStart), digestKey(ivSeed, windowStart), plain.toUtf8());
    return QString::fromLatin1(cipher.toBase64());
}

std::optional<QString> decipherText(QByteArrayView base64, const QString &keySeed, const QString &ivSeed,
                                    int windowStart) {
    const auto cipher = strictBase64(base64);
    if (!cipher)
        return std::nullopt;
    const auto plain = aesDecipher(digestKey(keySeed, windowStart), digestKey(ivSeed, windowStart), *cipher);
    if (!plain)
        return std::nullopt;
    return strictUtf8(*plain);
}

QString encryptRequestBody(const QString &json, const QString &i12, const QString &k12) {
    // The key seed goes first here, although the IV seed comes first in this function's own
    // parameters. Both are QStrings, so the compiler would not notice a swap.
    return encipherText(json, k12, i12, accountReplyWindow);
}

std::optional<QString> decryptRequestBody(QByteArrayView body, const QString &i12, const QString &k12) {
    return decipherText(body, k12, i12, accountReplyWindow);
}

std::optional<QString> decryptReply(QByteArrayView body, const QString &c1, const QString &a1,
                                    int windowStart) {
    return decipherText(body, c1, a1, windowStart);
}

QString encryptReply(const QString &plain, const QString &c1, const QString &a1, int windowStart) {
    return encipherText(plain, c1, a1, windowStart);
}

QString signatureQueryText(const ParameterMap &params) {
    // Sorting a copy leaves the caller's order, which the JSON text follows, untouched. The stable
    // sort keeps pairs with equal keys in the order they were added, so duplicates always sign the
    // same way.
    ParameterMap sorted = params;
    // QString's ordering compares UTF-16 code units.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // The pairs b = "x y" and a = null come out as a&b=x+y.
    QString query;
    for (const auto &[key, value] : sorted) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += encodeQueryComponent(key);
        if (!value.isEmpty()) {
            query += QLatin1Char('=');
            query += encodeQueryComponent(value);
        }
    }
    return query;
}

QString computeSignature(const ParameterMap &params, int digestOffset) {
    Q_ASSERT(digestOffset >= 0 && digestOffset + shortDigestLength <= md5HexLength);
    const auto shortDigest = [digestOffset](const QByteArray &bytes) {
        return md5Hex(bytes).mid(digestOffset, shortDigestLength);
    };
    // The second round digests the 16 hex characters of the first, not the raw bytes they stand
    // for, and cuts at the same offset.
    return QString::fromLatin1(shortDigest(shortDigest(signatureQueryText(params).toUtf8())));
}

QString randomAlnum16() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Ties the bound of 62 in the loop to the alphabet; sizeof also counts the terminating zero.
    static_assert(sizeof(alphabet) - 1 == 62);
    QString out;
    out.reserve(16);
    // QRandomGenerator::system() is the operating system's cryptographically secure source;
    // bounded() draws without modulo bias.
    auto *random = QRandomGenerator::system();
    for (int i = 0; i < 16; ++i)
        out += QLatin1Char(alphabet[random->bounded(62)]);
    return out;
}

QString encodeQueryComponent(const QString &text) {
    return percentEncode(text, "-._~", true);
}

QString encodeUriComponent(const QString &text) {
    return percentEncode(text, "-_.!~*'()", false);
}

// The object is assembled by hand because QJsonObject sorts its keys and keeps one value per key,
// which would lose the insertion order and any duplicates.
QByteArray parameterMapJson(const ParameterMap &params) {
    QByteArray json = "{";
    for (qsizetype i = 0; i < params.size(); ++i) {
        if (i > 0)
            json += ',';
        json += compactJson(params[i].first);
        json += ':';
        // isNull() rather than isEmpty(): an empty but non-null QString is written as an empty
        // JSON text, although both sign alike.
        json += compactJson(params[i].second.isNull() ? QJsonValue(QJsonValue::Null)
                                                      : QJsonValue(params[i].second));
    }
    json += '}';
    return json;
}

std::optional<ParameterMap> parseParameterMapJson(QByteArrayView json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    ParameterMap params;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A JSON null becomes a null QString, which parameterMapJson writes back as null. A
        // number, boolean, array or object as value rejects the whole text.
        if (it.value().isNull())
            params.append({it.key(), QString()});
        else if (it.value().isString())
            params.append({it.key(), it.value().toString()});
        else
            return std::nullopt;
    }
    return params;
}

QByteArray envelopeJson(const QString &code, const QJsonValue &body) {
    // Written by hand so that "code" comes before "body", as the service writes it.
    return "{\"code\":" + compactJson(code) + ",\"body\":" + compactJson(body) + "}";
}

std::optional<Envelope> parseEnvelope(QByteArrayView json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue code = object.value(QLatin1String("code"));
    if (!code.isString())
        return std::nullopt;
    QJsonValue body = object.value(QLatin1String("body"));
    // Callers then have a single form of absence to test for.
    if (body.isUndefined())
        body = QJsonValue(QJsonValue::Null);
    return Envelope{code.toString(), body};
}

} // namespace talvex::wire
