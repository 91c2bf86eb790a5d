/*
 * Turns the bytes of a backend reply into typed values, with one independent function per kind of
 * reply and no state kept between calls. Each function parses the bytes, then narrows the shape
 * step by step and stops at the first mismatch. Where a good reply may carry nothing, the result
 * is a nested optional: the outer level tells whether the reply was acceptable, the inner one
 * whether it held a value.
 */
#include "backend/replies.h"

#include "backend/backend_log.h"
#include "backend/json_fields.h"
#include "backend/wire_crypto.h"

#include <QJsonDocument>
#include <QStringDecoder>

Q_LOGGING_CATEGORY(lcBackend, "talvex.backend")

namespace talvex::replies {

using json::Json;

std::optional<QString> baseConfig(QByteArrayView body) {
    if (body.isEmpty())
        return std::nullopt;
    const auto document = json::parse(body);
    if (!document || !document->is_object())
        return std::nullopt;
    const auto list = document->find("body");
    if (list == document->end() || !list->is_array() || list->empty())
        return std::nullopt;
    // The emptiness test above makes front() valid. Later elements of the list are ignored,
    // whatever they hold.
    const Json &first = list->front();
    if (!first.is_object())
        return std::nullopt;
    const auto base64 = first.find("configBase64");
    if (base64 == first.end() || !base64->is_string())
        return std::nullopt;
    // Without the abort flag Qt skips characters outside the alphabet and decodes the rest. With
    // it "QUJD" gives "ABC", while "QU*D" fails the reply.
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64->get_ref<const std::string &>()),
                                       QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return wire::strictUtf8(decoded.decoded);
}

std::optional<std::optional<QList<ConnectInfo>>> connectInfo(QByteArrayView text) {
    using Result = std::optional<QList<ConnectInfo>>;
    const auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    // The explicit Result matters: it fills the outer optional and leaves the inner one empty. A
    // bare std::nullopt here would report a failed reply instead.
    if (document->is_null())
        return Result(std::nullopt);
    if (!document->is_array())
        return std::nullopt;
    QList<ConnectInfo> list;
    for (std::size_t i = 0; i < document->size(); ++i) {
        const Json &element = (*document)[i];
        const auto core = element.is_object() ? element.find("core") : element.end();
        const bool hasCore = element.is_object() && core != element.end() && core->is_string();
        // A text "core" is not enough: the record is still empty when another member has the wrong
        // type, and both cases end in the same skip below.
        auto info = hasCore ? json::readRecord<ConnectInfo>(element) : std::nullopt;
        if (!info) {
            // The element may hold proxy credentials: log its position only.
            qCWarning(lcBackend).nospace()
                << "connection information element " << i
                << " skipped: not an object with a text \"core\" and well-typed members";
            continue;
        }
        list.append(std::move(*info));
    }
    return Result(std::move(list));
}

std::optional<std::optional<QJsonObject>> ssProfile(QByteArrayView text) {
    using Result = std::optional<QJsonObject>;
    const auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    if (document->is_null())
        return Result(std::nullopt);
    if (!document->is_object())
        return std::nullopt;
    // Valid JSON by now; QJsonDocument gives the caller Qt's object type.
    const QJsonDocument qt = QJsonDocument::fromJson(text.toByteArray());
    // The second parser has limits of its own, for example on nesting depth, so its result is
    // tested too.
    if (!qt.isObject())
        return std::nullopt;
    return Result(qt.object());
}

std::optional<SignInResult> signIn(QByteArrayView text) {
    const auto document = json::parse(text);
    if (!document || !document->is_object())
        return std::nullopt;
    const auto code = document->find("code");
    if (code == document->end() || !code->is_string())
        return std::nullopt;
    // The code is passed on whatever its text is. Judging it is left to the caller.
    SignInResult result{json::toQString(*code), std::nullopt};
    const auto body = document->find("body");
    if (body == document->end() || body->is_null())
        return result;
    // A body that is present but unreadable fails the whole reply, so a result without a user
    // means that the body was missing or null.
    result.user = json::readRecord<UserRecord>(*body);
    if (!result.user)
        return std::nullopt;
    return result;
}

std::optional<QList<NetworkTestEntry>> networkTests(QByteArrayView text) {
    if (text.isEmpty())
        return std::nullopt;
    const auto document = json::parse(text);
    if (!document || !document->is_object())
        return std::nullopt;
    const auto body = document->find("body");
    if (body == document->end() || !body->is_array())
        return QList<NetworkTestEntry>();
    return json::readRecordList<NetworkTestEntry>(*body);
}

std::optional<std::optional<QString>> jsonNews(QByteArrayView body) {
    using Result = std::optional<QString>;
    // A body of nothing but whitespace counts as no body. The JSON word null does not: it is no
    // string and fails below, unlike in connectInfo.
    if (body.trimmed().isEmpty())
        return Result(std::nullopt);
    const auto document = json::parse(body);
    if (!document || !document->is_string())
        return std::nullopt;
    return Result(json::toQString(*document));
}

} // namespace talvex::replies
