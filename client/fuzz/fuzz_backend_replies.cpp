// libFuzzer target for every parser of backend replies: the records, the reply payloads,
// the envelope and the payload cipher. The first byte picks the parser, the rest is the
// input. Parsed records must write a JSON form that parses back to the same record.

#include "backend/records.h"
#include "backend/replies.h"
#include "backend/wire_crypto.h"

#include <QByteArray>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdlib>

using namespace talvex;

namespace {

template <typename Record> void checkRoundTrip(const std::optional<Record> &record) {
    if (record && Record::fromJsonText(record->toJsonText().toUtf8()) != record)
        std::abort();
}

template <typename Record> void checkListRoundTrip(const std::optional<QList<Record>> &list) {
    if (list && Record::listFromJsonText(Record::listToJsonText(*list).toUtf8()) != list)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("talvex.backend.warning=false"));
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    switch (data[0] % 12) {
    case 0:
        checkRoundTrip(ServerConfig::fromJsonText(input));
        break;
    case 1:
        checkRoundTrip(ServerMap::fromJsonText(input));
        break;
    case 2:
        checkRoundTrip(UserRecord::fromJsonText(input));
        break;
    case 3:
        checkListRoundTrip(NetworkTestEntry::listFromJsonText(input));
        break;
    case 4:
        checkListRoundTrip(SpeedTestRecord::listFromJsonText(input));
        break;
    case 5:
        (void)replies::baseConfig(input);
        break;
    case 6:
        (void)replies::connectInfo(input);
        break;
    case 7:
        (void)replies::signIn(input);
        (void)wire::parseEnvelope(input);
        break;
    case 8:
        (void)replies::networkTests(input);
        (void)replies::jsonNews(input);
        break;
    case 9:
        (void)replies::ssProfile(input);
        (void)wire::parseParameterMapJson(input);
        break;
    case 10:
    case 11: {
        // An enciphered reply with fixed seeds; what deciphers must encipher back to the body's bytes.
        const int window = data[0] % 12 == 10 ? wire::accountReplyWindow : wire::profileReplyWindow;
        const QString c1 = QStringLiteral("fuzzC1seedfuzzC1");
        const QString a1 = QStringLiteral("fuzzA1seedfuzzA1");
        const auto plain = wire::decryptReply(input, c1, a1, window);
        if (plain && QByteArray::fromBase64(wire::encryptReply(*plain, c1, a1, window).toLatin1()) !=
                         QByteArray::fromBase64(input))
            std::abort();
        break;
    }
    }
    return 0;
}
