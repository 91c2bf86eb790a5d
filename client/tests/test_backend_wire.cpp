// The wire protocol: signature, payload cipher, nonces, header encoding and the envelope,
// cross-checked against the openssl command line where a reference exists.

#include "backend/wire_crypto.h"
#include "support/openssl_tool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace talvex;
using namespace talvex::wire;

using talvex::test::runOpenssl;

namespace {

// Lowercase hex MD5 through "openssl md5 -r" ("<hex> *stdin").
QByteArray opensslMd5Hex(const QByteArray &input) {
    // The output goes on after the digest, so only its first 32 characters count. If openssl
    // yields less, the result is shorter, which the size check in the digestKey test catches.
    const QByteArray out = runOpenssl({QStringLiteral("md5"), QStringLiteral("-r")}, input);
    return out.left(32);
}

// Key and IV are the 16 raw bytes. openssl wants them as hex, so a digestKey result, itself made
// of hex characters, is hex-encoded once more to 32 digits. "enc" adds PKCS#7 padding when
// enciphering and removes it when deciphering.
QByteArray opensslAes(bool encipher, const QByteArray &key, const QByteArray &iv, const QByteArray &input) {
    QStringList arguments{QStringLiteral("enc"),
                          QStringLiteral("-aes-128-cbc"),
                          encipher ? QStringLiteral("-e") : QStringLiteral("-d"),
                          QStringLiteral("-K"),
                          QString::fromLatin1(key.toHex()),
                          QStringLiteral("-iv"),
                          QString::fromLatin1(iv.toHex())};
    return runOpenssl(arguments, input);
}

} // namespace

// Each layer of the protocol is tested apart, from the digest up to the envelope. Where openssl
// can do the same work, the expected value is computed with it at run time, so our code is not
// checked against itself. The remaining tests compare with literal text, or feed in damaged input
// and expect an empty optional.
class BackendWireTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void digestKeyTakesTheWindowOfTheHexDigest_data();
    void digestKeyTakesTheWindowOfTheHexDigest();
    void signatureQueryText_data();
    void signatureQueryText();
    void signatureIsShortOfShortOfTheQueryText();
    void signatureOfEmptyMap();
    void signatureOffsetIsAParameter();
    void requestBodyMatchesOpensslEnc_data();
    void requestBodyMatchesOpensslEnc();
    void replyWindowsMatchOpensslEnc_data();
    void replyWindowsMatchOpensslEnc();
    void decipherRejectsBrokenInput_data();
    void decipherRejectsBrokenInput();
    void randomAlnum16IsAlphanumericAndFresh();
    void uriComponentEncoding_data();
    void uriComponentEncoding();
    void parameterMapJsonKeepsInsertionOrder();
    void envelopeRoundTrip();
    void parseEnvelopeRejects_data();
    void parseEnvelopeRejects();
};

// A digest has 32 hex digits and a key takes 16 of them, so a window runs from 0 to 16. Window 8
// takes digits 8 to 23, counted from 0.
void BackendWireTest::digestKeyTakesTheWindowOfTheHexDigest_data() {
    QTest::addColumn<QString>("seed");
    QTest::addColumn<int>("window");
    QTest::newRow("ascii, window 0") << QStringLiteral("AbCdEfGh12345678") << 0;
    QTest::newRow("ascii, window 8") << QStringLiteral("AbCdEfGh12345678") << 8;
    QTest::newRow("local window 2") << QStringLiteral("zz") << 2;
    QTest::newRow("non-ascii seed is hashed as UTF-8") << QStringLiteral("ключ 鍵") << 8;
    // Sixteen is the last window that still yields a full key; a seed without characters has a
    // digest like any other.
    QTest::newRow("empty seed") << QString() << 16;
}

void BackendWireTest::digestKeyTakesTheWindowOfTheHexDigest() {
    QFETCH(QString, seed);
    QFETCH(int, window);
    const QByteArray reference = opensslMd5Hex(seed.toUtf8());
    // Stops here when openssl gave no digest; otherwise two empty slices could compare as equal.
    QCOMPARE(reference.size(), 32);
    QCOMPARE(digestKey(seed, window), reference.mid(window, 16));
}

void BackendWireTest::signatureQueryText_data() {
    QTest::addColumn<ParameterMap>("params");
    QTest::addColumn<QString>("expected");
    // The keys are sorted, color stands without "=" because its value is empty, "/" becomes %2F
    // and the space becomes "+".
    QTest::newRow("example: sorted, encoded, empty value alone")
        << ParameterMap{{QStringLiteral("ts"), QStringLiteral("1")},
                        {QStringLiteral("uuid"), QStringLiteral("a b")},
                        {QStringLiteral("email"), QStringLiteral("a/b")},
                        {QStringLiteral("color"), QStringLiteral("")}}
        << QStringLiteral("color&email=a%2Fb&ts=1&uuid=a+b");
    QTest::newRow("empty map") << ParameterMap{} << QString();
    // A null value is written just like an empty one: the key alone.
    QTest::newRow("null value stands alone")
        << ParameterMap{{QStringLiteral("b"), QString()}, {QStringLiteral("a"), QStringLiteral("x")}}
        << QStringLiteral("a=x&b");
    // The order goes by code unit: B is 0x42, a is 0x61 and b is 0x62. A sort that ignores case or
    // follows the locale would give another text and so another signature.
    QTest::newRow("UTF-16 order: upper case before lower case")
        << ParameterMap{{QStringLiteral("b"), QStringLiteral("1")},
                        {QStringLiteral("B"), QStringLiteral("2")},
                        {QStringLiteral("a"), QStringLiteral("3")}}
        << QStringLiteral("B=2&a=3&b=1");
    // Only - . _ ~ survive among these marks. This is stricter than encodeUriComponent, which also
    // keeps ! * ' ( ), so the two encoders cannot replace each other.
    QTest::newRow("unreserved kept, reserved and UTF-8 encoded")
        << ParameterMap{{QStringLiteral("k"), QStringLiteral("-._~!*'()@+=&é")}}
        << QStringLiteral("k=-._~%21%2A%27%28%29%40%2B%3D%26%C3%A9");
    QTest::newRow("keys are encoded too")
        << ParameterMap{{QStringLiteral("a key"), QStringLiteral("v")}} << QStringLiteral("a+key=v");
}

void BackendWireTest::signatureQueryText() {
    QFETCH(ParameterMap, params);
    QFETCH(QString, expected);
    // The wire:: prefix is needed: without it the name finds this test slot, which hides the
    // function in the namespace.
    QCOMPARE(wire::signatureQueryText(params), expected);
}

// "Short" is a slice of 16 digits from the MD5 hex text. The second round hashes those 16
// characters as text, not the bytes they stand for.
void BackendWireTest::signatureIsShortOfShortOfTheQueryText() {
    const ParameterMap params{{QStringLiteral("ts"), QStringLiteral("1")},
                              {QStringLiteral("uuid"), QStringLiteral("a b")},
                              {QStringLiteral("email"), QStringLiteral("a/b")},
                              {QStringLiteral("color"), QStringLiteral("")}};
    // The expected value uses the same build constant as the code, so the test still holds when
    // the constant changes within 0 to 16. Beyond that the slice gets shorter and the size check
    // below fails.
    const int offset = build::signatureDigestOffset;
    const QByteArray first = opensslMd5Hex("color&email=a%2Fb&ts=1&uuid=a+b").mid(offset, 16);
    const QByteArray second = opensslMd5Hex(first).mid(offset, 16);
    QCOMPARE(second.size(), 16);
    QCOMPARE(computeSignature(params), QString::fromLatin1(second));
}

// With no parameters the query text is empty, and it is signed in the same two rounds instead of
// giving an empty signature.
void BackendWireTest::signatureOfEmptyMap() {
    const int offset = build::signatureDigestOffset;
    const QByteArray expected = opensslMd5Hex(opensslMd5Hex("").mid(offset, 16)).mid(offset, 16);
    const QString signature = computeSignature({});
    QCOMPARE(signature, QString::fromLatin1(expected));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(signature).hasMatch());
}

// An explicit offset replaces the build's one in both rounds. The last check shows that the
// argument is really used.
void BackendWireTest::signatureOffsetIsAParameter() {
    const ParameterMap params{{QStringLiteral("id"), QStringLiteral("7")}};
    const QByteArray first = opensslMd5Hex("id=7").mid(3, 16);
    QCOMPARE(computeSignature(params, 3), QString::fromLatin1(opensslMd5Hex(first).mid(3, 16)));
    QVERIFY(computeSignature(params, 3) != computeSignature(params, 5));
}

void BackendWireTest::requestBodyMatchesOpensslEnc_data() {
    QTest::addColumn<QString>("json");
    QTest::newRow("short") << QStringLiteral("{}");
    // The text is exactly 16 bytes long, so the padding adds a whole further block and the cipher
    // text has 32 bytes.
    QTest::newRow("exactly one block") << QStringLiteral("{\"a\":\"12345678\"}");
    QTest::newRow("account body") << QStringLiteral(
        "{\"email\":\"u@example.org\",\"password\":\"pä ss\",\"uuid\":\"0f8a\",\"ts\":\"1700000000000\"}");
}

// The seeds change with every run, but both sides derive from the same pair, so the comparison
// holds for all of them. Mind the order of arguments: the request functions take the IV seed i12
// before the key seed k12, while opensslAes takes the key first.
void BackendWireTest::requestBodyMatchesOpensslEnc() {
    QFETCH(QString, json);
    const QString i12 = randomAlnum16();
    const QString k12 = randomAlnum16();
    const QString body = encryptRequestBody(json, i12, k12);
    const QByteArray reference = opensslAes(true, digestKey(k12, 0), digestKey(i12, 0), json.toUtf8());
    QVERIFY(!reference.isEmpty());
    QCOMPARE(body, QString::fromLatin1(reference.toBase64()));
    // openssl deciphers our body back to the JSON text, and so does the backend's side.
    QCOMPARE(opensslAes(false, digestKey(k12, 0), digestKey(i12, 0), QByteArray::fromBase64(body.toLatin1())),
             json.toUtf8());
    QCOMPARE(decryptRequestBody(body.toLatin1(), i12, k12), std::optional<QString>(json));
}

void BackendWireTest::replyWindowsMatchOpensslEnc_data() {
    QTest::addColumn<int>("window");
    QTest::newRow("account replies, window 0") << accountReplyWindow;
    QTest::newRow("profile replies, window 8") << profileReplyWindow;
}

void BackendWireTest::replyWindowsMatchOpensslEnc() {
    QFETCH(int, window);
    const QString c1 = QStringLiteral("C1seedC1seedC1se");
    const QString a1 = QStringLiteral("A1seedA1seedA1se");
    // The Japanese characters take several bytes each, so a reply handled as Latin-1 at any step
    // would not come back equal.
    const QByteArray plain = QStringLiteral("proxies:\n  - name: \"日本\"\n").toUtf8();
    // The backend's reply enciphered by openssl: key from c1, IV from a1, at the window.
    const QByteArray cipher = opensslAes(true, digestKey(c1, window), digestKey(a1, window), plain);
    QVERIFY(!cipher.isEmpty());
    // Here the key seed comes first and the IV seed second, the reverse of the request functions.
    QCOMPARE(decryptReply(cipher.toBase64(), c1, a1, window),
             std::optional<QString>(QString::fromUtf8(plain)));
    QCOMPARE(encryptReply(QString::fromUtf8(plain), c1, a1, window), QString::fromLatin1(cipher.toBase64()));
    // The other window's keys do not decipher it (or decipher to something else).
    const int otherWindow = window == 0 ? 8 : 0;
    // The test asks for "not the plain text" rather than for an empty result, because a wrong key
    // can by chance leave bytes that look like valid padding.
    QVERIFY(decryptReply(cipher.toBase64(), c1, a1, otherWindow) !=
            std::optional<QString>(QString::fromUtf8(plain)));
}

void BackendWireTest::decipherRejectsBrokenInput_data() {
    QTest::addColumn<QByteArray>("body");
    const QString c1 = QStringLiteral("c"), a1 = QStringLiteral("a");
    // The text has 30 bytes and is padded to 32, so the cipher text has two blocks for the rows
    // below to damage.
    const QByteArray good =
        encryptReply(QStringLiteral("hello world, in two AES blocks"), c1, a1, 8).toLatin1();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not Base64") << QByteArray("!!!!");
    // Four Base64 characters give 3 bytes, which is no multiple of the 16-byte block.
    QTest::newRow("Base64 of a partial block") << QByteArray("AAAA");
    // The length is still valid, but the remaining block ends in the space after "in". Its value
    // 32 is no possible padding length, as those run from 1 to 16.
    QTest::newRow("last block cut off") << QByteArray::fromBase64(good).chopped(16).toBase64();
    // Qt's default Base64 decoding skips characters it does not know and would accept this body,
    // so the decoding has to be strict.
    QTest::newRow("trailing junk") << QByteArray(good + "@@");
    QTest::newRow("bad padding") << QByteArray(16, '\0').toBase64();
    // Built with aesEncipher because a QString cannot carry these bytes. Cipher and padding are
    // valid, so only the UTF-8 check can refuse the result.
    QTest::newRow("deciphers to bytes that are not UTF-8")
        << aesEncipher(digestKey(c1, 8), digestKey(a1, 8), QByteArray("\xff\xfe\x80", 3)).toBase64();
}

void BackendWireTest::decipherRejectsBrokenInput() {
    QFETCH(QByteArray, body);
    // Seeds and window must match those of the data function. With others the rows would be
    // refused for the wrong key and would no longer test the damage they name.
    const QString c1 = QStringLiteral("c"), a1 = QStringLiteral("a");
    QCOMPARE(decryptReply(body, c1, a1, 8), std::nullopt);
}

void BackendWireTest::randomAlnum16IsAlphanumericAndFresh() {
    const QRegularExpression alnum16(QStringLiteral("^[A-Za-z0-9]{16}$"));
    QSet<QString> seen;
    QSet<QChar> characters;
    for (int i = 0; i < 200; ++i) {
        const QString nonce = randomAlnum16();
        QVERIFY2(alnum16.match(nonce).hasMatch(), qPrintable(nonce));
        seen.insert(nonce);
        for (QChar c : nonce)
            characters.insert(c);
    }
    // There are 62^16 possible nonces, so a repeat within 200 points to a generator that restarts
    // or reuses its state.
    QCOMPARE(seen.size(), 200);
    // 3,200 uniform draws from 62 symbols leave none out (probability of a miss ~ 1e-20).
    QCOMPARE(characters.size(), 62);
}

void BackendWireTest::uriComponentEncoding_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("kept marks") << QStringLiteral("Az09-_.!~*'()") << QStringLiteral("Az09-_.!~*'()");
    // A space becomes %20 here, but "+" in the signature's query text.
    QTest::newRow("space and reserved")
        << QStringLiteral("My PC/#?&=+") << QStringLiteral("My%20PC%2F%23%3F%26%3D%2B");
    QTest::newRow("UTF-8 bytes") << QStringLiteral("李的Mac") << QStringLiteral("%E6%9D%8E%E7%9A%84Mac");
    QTest::newRow("empty") << QString() << QString();
}

void BackendWireTest::uriComponentEncoding() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(encodeUriComponent(text), expected);
}

void BackendWireTest::parameterMapJsonKeepsInsertionOrder() {
    const ParameterMap params{{QStringLiteral("st"), QStringLiteral("W10=")},
                              {QStringLiteral("id"), QStringLiteral("5")},
                              {QStringLiteral("color"), QStringLiteral("")},
                              {QStringLiteral("quote\"d"), QStringLiteral("line\nbreak \\ é")},
                              {QStringLiteral("none"), QString()}};
    const QByteArray json = parameterMapJson(params);
    // Compared byte by byte: quote, line break and backslash are escaped, é stays as its two UTF-8
    // bytes, and a null value becomes null while an empty one stays "".
    QCOMPARE(json,
             QByteArray("{\"st\":\"W10=\",\"id\":\"5\",\"color\":\"\",\"quote\\\"d\":\"line\\nbreak \\\\ "
                        "\xc3\xa9\",\"none\":null}"));
    const auto back = parseParameterMapJson(json);
    QVERIFY(back.has_value());
    // The query text is what gets signed, so it must survive the trip. It is sorted, so the order
    // of insertion is covered only by the byte comparison above.
    QCOMPARE(wire::signatureQueryText(*back), wire::signatureQueryText(params));
    QCOMPARE(parseParameterMapJson("{\"a\":1}"), std::nullopt);
    QCOMPARE(parseParameterMapJson("[]"), std::nullopt);
}

void BackendWireTest::envelopeRoundTrip() {
    const QJsonObject user{{QStringLiteral("email"), QStringLiteral("u@example.org")}};
    const QByteArray json = envelopeJson(QString::fromLatin1(codeOk), user);
    // code has to come first in the text. A plain QJsonObject would sort its keys and put body in
    // front.
    QVERIFY(json.startsWith("{\"code\":\"ok\",\"body\":{"));
    const auto envelope = parseEnvelope(json);
    QVERIFY(envelope.has_value());
    QCOMPARE(envelope->code, QStringLiteral("ok"));
    QCOMPARE(envelope->body, QJsonValue(user));
    const auto nullBody = parseEnvelope(envelopeJson(QStringLiteral("wrong"), QJsonValue::Null));
    QVERIFY(nullBody.has_value());
    QVERIFY(nullBody->body.isNull());
    // A missing body reads as null, the same as one given as null; only code is required.
    QVERIFY(parseEnvelope("{\"code\":\"ok\"}")->body.isNull());
}

void BackendWireTest::parseEnvelopeRejects_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("no code") << QByteArray("{\"body\":{}}");
    // The code must be a text; a number is refused rather than converted.
    QTest::newRow("code is a number") << QByteArray("{\"code\":0,\"body\":{}}");
    QTest::newRow("code is null") << QByteArray("{\"code\":null}");
    QTest::newRow("array") << QByteArray("[{\"code\":\"ok\"}]");
    QTest::newRow("trailing junk") << QByteArray("{\"code\":\"ok\"}x");
    QTest::newRow("empty") << QByteArray();
}

void BackendWireTest::parseEnvelopeRejects() {
    QFETCH(QByteArray, json);
    QCOMPARE(parseEnvelope(json).has_value(), false);
}

QTEST_GUILESS_MAIN(BackendWireTest)
#include "test_backend_wire.moc"
