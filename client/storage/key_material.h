#pragma once

// The installation's key material and the local cipher that protects the installation id
// and the signed-in user in the preferences store.

#include <QString>

#include <optional>

namespace talvex {

// Fresh key material handed to the preferences store when the client starts. The store
// keeps it only where nothing is stored yet.
struct KeyMaterial {
    QString ivSeed;  // 16 characters of [A-Za-z0-9]
    QString keySeed; // 16 characters of [A-Za-z0-9]
    QString uuid;    // random (version 4) UUID, 36 lowercase characters with hyphens

    // New seeds and a new UUID from the operating system's secure random source.
    static KeyMaterial generate();
};

// A random (version 4) UUID in its canonical lowercase form with hyphens, from the
// operating system's secure random source.
QString randomUuidV4();

// The two seeds of the local cipher, as stored under "key_iv_k" ("<iv seed>,<key seed>").
struct LocalSeeds {
    QString ivSeed;
    QString keySeed;

    // The stored form: IV seed, ",", key seed.
    QString toStoredText() const;
    // Splits the stored text at its commas and takes the first two parts as IV seed and
    // key seed; none when there are fewer than two parts.
    static std::optional<LocalSeeds> fromStoredText(const QString &text);
};

// The local cipher: AES-128-CBC with PKCS#7 padding; key and IV are the characters 2 to 17
// of the lowercase hex MD5 digest of the key seed and of the IV seed. The enciphered form is
// standard Base64.
QString localEncipher(const QString &plain, const LocalSeeds &seeds);
// None on bad Base64, bad padding or text that is not UTF-8.
std::optional<QString> localDecipher(const QString &base64, const LocalSeeds &seeds);

} // namespace talvex
