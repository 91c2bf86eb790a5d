#include "outbound/shadowsocks/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <initializer_list>
#include <memory>

namespace talvexlabfw::shadowsocks {
namespace {

constexpr std::array<CipherInfo, 3> kCiphers{{
    {CipherKind::aes_128_gcm, "aes-128-gcm", 16, 16},
    {CipherKind::aes_256_gcm, "aes-256-gcm", 32, 32},
    {CipherKind::chacha20_ietf_poly1305, "chacha20-ietf-poly1305", 32, 32},
}};

// Algorithms are fetched once for the process: every connection sets up two ciphers and a key
// derivation, and fetching by name each time costs a lookup under a lock. Kept until exit (the
// library's own clean-up runs at exit too).
const EVP_CIPHER *evpCipher(CipherKind kind) {
    static const std::array<EVP_CIPHER *, 3> fetched{
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
    };
    const auto index = static_cast<std::size_t>(kind);
    return index < fetched.size() ? fetched[index] : nullptr;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

boost::system::error_code cipherUnavailable() {
    return boost::system::errc::make_error_code(boost::system::errc::not_supported);
}

std::optional<CipherInfo> findCipher(std::string_view name) {
    for (const auto &info : kCiphers) {
        if (equalsIgnoringCase(info.name, name)) {
            return info;
        }
    }
    return std::nullopt;
}

const CipherInfo &cipherInfo(CipherKind kind) {
    return kCiphers[static_cast<std::size_t>(kind)];
}

std::vector<std::uint8_t> deriveMasterKey(std::string_view password, std::size_t keySize) {
    // D_1 = MD5(password), D_i = MD5(D_(i-1) || password); the key is D_1 || D_2 || ... cut to size.
    std::vector<std::uint8_t> key;
    key.reserve(keySize + EVP_MAX_MD_SIZE);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    while (key.size() < keySize) {
        EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
        if (!key.empty()) {
            EVP_DigestUpdate(md.get(), digest.data(), digestSize);
        }
        EVP_DigestUpdate(md.get(), password.data(), password.size());
        EVP_DigestFinal_ex(md.get(), digest.data(), &digestSize);
        key.insert(key.end(), digest.begin(), digest.begin() + digestSize);
    }
    key.resize(keySize);
    return key;
}

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha1Block = 64;

const EVP_MD *sha1() {
    static EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched;
}

// SHA-1 of `first` followed by `rest`, on a context the thread reuses.
bool sha1Of(std::span<const std::uint8_t> first, std::initializer_list<std::span<const std::uint8_t>> rest,
            std::uint8_t *out) {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                   &EVP_MD_CTX_free);
    if (!ctx || !sha1() || EVP_DigestInit_ex2(ctx.get(), sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), first.data(), first.size()) != 1) {
        return false;
    }
    for (const auto &part : rest) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
            return false;
        }
    }
    return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

// HMAC-SHA1 (RFC 2104) of the concatenation of `parts`. The keys here (a salt, a pseudorandom
// key) are never longer than a block, so the key-hashing step of HMAC is not needed.
bool hmacSha1(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
              std::uint8_t *out) {
    if (key.size() > kSha1Block) {
        return false;
    }
    std::array<std::uint8_t, kSha1Block> pad{};
    std::array<std::uint8_t, kSha1Size> inner;
    std::copy(key.begin(), key.end(), pad.begin());
    for (auto &byte : pad) {
        byte ^= 0x36;
    }
    bool ok = sha1Of(pad, parts, inner.data());
    for (auto &byte : pad) {
        byte ^= 0x36 ^ 0x5c;
    }
    ok = ok && sha1Of(pad, {inner}, out);
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    return ok;
}

} // namespace

boost::system::error_code deriveSubkey(std::span<const std::uint8_t> masterKey,
                                       std::span<const std::uint8_t> salt, std::span<std::uint8_t> subkey) {
    // HKDF (RFC 5869) with SHA-1, written out over the digest: the generic KDF interface builds
    // and parses parameter lists and allocates a few dozen times per call, and every connection
    // derives two keys.
    static constexpr std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
    if (subkey.size() > 255 * kSha1Size) {
        return cipherUnavailable();
    }
    std::array<std::uint8_t, kSha1Size> prk;
    if (!hmacSha1(salt, {masterKey}, prk.data())) {
        return cipherUnavailable();
    }
    std::array<std::uint8_t, kSha1Size> block;
    std::size_t blockSize = 0; // T(0) is empty
    std::uint8_t counter = 0;
    for (std::size_t done = 0; done < subkey.size(); done += kSha1Size) {
        const std::uint8_t counterByte[1] = {++counter};
        if (!hmacSha1(prk, {std::span<const std::uint8_t>(block.data(), blockSize), kInfo, counterByte},
                      block.data())) {
            return cipherUnavailable();
        }
        blockSize = kSha1Size;
        const std::size_t take = std::min(kSha1Size, subkey.size() - done);
        std::copy_n(block.begin(), take, subkey.begin() + static_cast<std::ptrdiff_t>(done));
    }
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(block.data(), block.size());
    return {};
}

void AeadSession::CtxDeleter::operator()(EVP_CIPHER_CTX *ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

AeadSession::AeadSession() : ctx_(EVP_CIPHER_CTX_new()) {}
AeadSession::~AeadSession() = default;

boost::system::error_code AeadSession::init(CipherKind kind, std::span<const std::uint8_t> subkey,
                                            bool encrypt) {
    encrypt_ = encrypt;
    nonce_.fill(0);
    const EVP_CIPHER *cipher = evpCipher(kind);
    if (!ctx_ || !cipher || static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) != subkey.size()) {
        return cipherUnavailable();
    }
    // The key schedule is computed here once; each chunk later only sets a fresh nonce.
    if (EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, subkey.data(), nullptr, encrypt ? 1 : 0) != 1) {
        return cipherUnavailable();
    }
    return {};
}

void AeadSession::advanceNonce() {
    for (auto &byte : nonce_) {
        if (++byte != 0) {
            break;
        }
    }
}

namespace {

// Feeds len bytes to the cipher in pieces of whole 1 KiB, then whole 128 bytes, then the rest.
// OpenSSL's ChaCha20-Poly1305 is about a third slower on a chunk whose length is not a multiple
// of 128 bytes (its vectorised Poly1305 takes a slow path for the whole call), and a full
// Shadowsocks chunk carries 16,383 bytes; fed this way it costs nearly what 16,384 bytes cost.
bool updateInPieces(EVP_CIPHER_CTX *ctx, bool encrypt, std::uint8_t *out, const std::uint8_t *in,
                    std::size_t len) {
    std::size_t done = 0;
    for (const std::size_t unit : {std::size_t{1024}, std::size_t{128}, std::size_t{1}}) {
        const std::size_t take = (len - done) / unit * unit;
        if (take == 0) {
            continue;
        }
        int written = 0;
        const int size = static_cast<int>(take);
        if ((encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, size)
                     : EVP_DecryptUpdate(ctx, out + done, &written, in + done, size)) != 1 ||
            written != size) {
            return false;
        }
        done += take;
    }
    return true;
}

} // namespace

bool AeadSession::seal(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                       std::uint8_t *out) {
    int last = 0;
    const std::size_t size = first.size() + second.size();
    bool ok =
        size <= static_cast<std::size_t>(INT_MAX) &&
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
        updateInPieces(ctx_.get(), true, out, first.data(), first.size()) &&
        updateInPieces(ctx_.get(), true, out + first.size(), second.data(), second.size()) &&
        EVP_EncryptFinal_ex(ctx_.get(), out + size, &last) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out + size) == 1;
    advanceNonce();
    return ok;
}

bool AeadSession::open(std::span<const std::uint8_t> sealed, std::uint8_t *out) {
    if (sealed.size() < kTagSize || sealed.size() - kTagSize > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const std::size_t size = sealed.size() - kTagSize;
    // The tag is copied first because out may overlap the sealed bytes.
    std::array<std::uint8_t, kTagSize> tag;
    std::copy_n(sealed.data() + size, kTagSize, tag.begin());
    int last = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
        updateInPieces(ctx_.get(), false, out, sealed.data(), size) &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx_.get(), out + size, &last) == 1;
    advanceNonce();
    return ok;
}

} // namespace talvexlabfw::shadowsocks
