#pragma once

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace talvexlabfw::shadowsocks {

// The AEAD ciphers of the Shadowsocks protocol that we speak (the names used in
// configuration files and by shadowsocks-libev's -m option).
enum class CipherKind { aes_128_gcm, aes_256_gcm, chacha20_ietf_poly1305 };

struct CipherInfo {
    CipherKind kind;
    std::string_view name;
    std::size_t keySize; // also the salt size
    std::size_t saltSize;
};

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxKeySize = 32;
inline constexpr std::size_t kMaxPayload = 0x3FFF;

// OpenSSL refused to set up or run a cipher (not a fault of the peer).
boost::system::error_code cipherUnavailable();

// Looks a cipher up by its name (case-insensitive); nullopt when we do not support it.
std::optional<CipherInfo> findCipher(std::string_view name);
const CipherInfo &cipherInfo(CipherKind kind);

// The master key: OpenSSL's EVP_BytesToKey with MD5, one round and no salt, as every
// Shadowsocks implementation derives it from the password.
std::vector<std::uint8_t> deriveMasterKey(std::string_view password, std::size_t keySize);

// The per-session key: HKDF-SHA1 over the master key with the session salt and the
// info "ss-subkey"; as long as the master key.
boost::system::error_code deriveSubkey(std::span<const std::uint8_t> masterKey,
                                       std::span<const std::uint8_t> salt, std::span<std::uint8_t> subkey);

// One direction of an AEAD session: a cipher context keyed once with the session key and a
// 96-bit little-endian nonce counter that advances after every seal or open. The context is
// reused for every chunk; sealing and opening allocate nothing.
class AeadSession {
public:
    AeadSession();
    ~AeadSession();
    AeadSession(const AeadSession &) = delete;
    AeadSession &operator=(const AeadSession &) = delete;

    boost::system::error_code init(CipherKind kind, std::span<const std::uint8_t> subkey, bool encrypt);

    // Writes plain.size() + kTagSize bytes to out (which may equal plain's memory).
    bool seal(std::span<const std::uint8_t> plain, std::uint8_t *out) { return seal(plain, {}, out); }
    // Seals the concatenation of two pieces as one message without copying them together.
    bool seal(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second, std::uint8_t *out);
    // Opens sealed (ciphertext followed by its tag) into out, sealed.size() - kTagSize bytes
    // (out may equal sealed's memory). False when the tag does not verify.
    bool open(std::span<const std::uint8_t> sealed, std::uint8_t *out);

    const std::array<std::uint8_t, kNonceSize> &nonce() const { return nonce_; }

private:
    void advanceNonce();

    struct CtxDeleter {
        void operator()(EVP_CIPHER_CTX *ctx) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx_;
    std::array<std::uint8_t, kNonceSize> nonce_{};
    bool encrypt_ = true;
};

} // namespace talvexlabfw::shadowsocks
