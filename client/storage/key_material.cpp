/*
 * Produces the random seeds and installation id, packs the two seeds into one stored text, and
 * enciphers local texts with them through the wire cipher.
 */
#include "storage/key_material.h"

#include "backend/wire_crypto.h"

#include <QRandomGenerator>
#include <QUuid>

#include <array>

namespace talvex {

KeyMaterial KeyMaterial::generate() {
    return KeyMaterial{wire::randomAlnum16(), wire::randomAlnum16(), randomUuidV4()};
}

QString randomUuidV4() {
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    QByteArray bytes(reinterpret_cast<const char *>(words.data()), 16);
    // Byte 6 keeps its low four bits and byte 8 its low six: 0xAB becomes 0x4B, and 0xFF becomes
    // 0xBF.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

QString LocalSeeds::toStoredText() const {
    return ivSeed + QLatin1Char(',') + keySeed;
}

std::optional<LocalSeeds> LocalSeeds::fromStoredText(const QString &text) {
    // A comma inside a seed would shift the split; the generated seeds are alphanumeric, so theirs
    // read back unchanged.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() < 2)
        return std::nullopt;
    return LocalSeeds{parts.at(0), parts.at(1)};
}

QString localEncipher(const QString &plain, const LocalSeeds &seeds) {
    return wire::encipherText(plain, seeds.keySeed, seeds.ivSeed, wire::localStoreWindow);
}

std::optional<QString> localDecipher(const QString &base64, const LocalSeeds &seeds) {
    return wire::decipherText(base64.toLatin1(), seeds.keySeed, seeds.ivSeed, wire::localStoreWindow);
}

} // namespace talvex
