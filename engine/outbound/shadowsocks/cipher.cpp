#include "outbound/shadowsocks/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace talvexlabfw::shadowsocks {
namespace {

constexpr std::array<CipherInfo, 3> kCiphers{{
    {CipherKind::aes_128_gcm, "aes-128-gcm", 16, 16},
    {CipherKind::aes_256_gcm, "aes-256-gcm", 32, 32},
    {CipherKind::chacha20_ietf_poly1305, "chacha20-ietf-poly1305", 32, 32},
}};

const EVP_CIPHER *evpCipher(CipherKind kind) {
    switch (kind) {
    case CipherKind::aes_128_gcm:
        return EVP_aes_128_gcm();
    case CipherKind::aes_256_gcm:
        return EVP_aes_256_gcm();
    case CipherKind::chacha20_ietf_poly1305:
        return EVP_chacha20_poly1305();
    }
    return nullptr;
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

boost::system::error_code deriveSubkey(std::span<const std::uint8_t> masterKey,
                                       std::span<const std::uint8_t> salt, std::span<std::uint8_t> subkey) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) {
        return cipherUnavailable();
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    static constexpr char kInfo[] = "ss-subkey";
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(masterKey.data()),
                                          masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(kInfo), sizeof(kInfo) - 1),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_KDF_derive(ctx.get(), subkey.data(), subkey.size(), params) != 1) {
        return cipherUnavailable();
    }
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

bool AeadSession::seal(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                       std::uint8_t *out) {
    int written = 0;
    int more = 0;
    int last = 0;
    const std::size_t size = first.size() + second.size();
    bool ok =
        size <= static_cast<std::size_t>(INT_MAX) &&
        EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
        (first.empty() ||
         EVP_EncryptUpdate(ctx_.get(), out, &written, first.data(), static_cast<int>(first.size())) == 1) &&
        (second.empty() || EVP_EncryptUpdate(ctx_.get(), out + written, &more, second.data(),
                                             static_cast<int>(second.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx_.get(), out + written + more, &last) == 1 &&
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
    int written = 0;
    int last = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
        (size == 0 ||
         EVP_DecryptUpdate(ctx_.get(), out, &written, sealed.data(), static_cast<int>(size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx_.get(), out + written, &last) == 1;
    advanceNonce();
    return ok;
}

} // namespace talvexlabfw::shadowsocks
