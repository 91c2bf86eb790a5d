#pragma once

// Parsers of the backend's reply payloads (after deciphering, where enciphered). Each
// answers none when the payload is not what the request expects, which makes that attempt
// fail and the next base URL be tried.

#include "backend/records.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace talvex::replies {

// "/api/baseConfig": {"body": [{"configBase64": Base64 of UTF-8 text}, ...]} -> the text.
std::optional<QString> baseConfig(QByteArrayView body);

// "/api/connectInfoNGDk": JSON null -> none; an array -> its elements that are objects with
// a text "core" (others are skipped and logged).
std::optional<std::optional<QList<ConnectInfo>>> connectInfo(QByteArrayView json);

// "/api/ssprofile": JSON null -> none; an object -> the object.
std::optional<std::optional<QJsonObject>> ssProfile(QByteArrayView json);

// The account envelope {"code": text, "body": user or null}.
std::optional<SignInResult> signIn(QByteArrayView json);

// "/api/networkTest": {"body": [entries]}; a missing, null or non-array "body" is an empty
// list; one element that is not a well-typed entry fails the whole reply.
std::optional<QList<NetworkTestEntry>> networkTests(QByteArrayView body);

// "/api/news" declared as JSON: a JSON text -> that text; no body -> none.
std::optional<std::optional<QString>> jsonNews(QByteArrayView body);

} // namespace talvex::replies
