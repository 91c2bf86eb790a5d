/*
 * Turns plain text into the Shadowsocks AEAD byte stream and back. The encoder keys its session
 * from a salt at construction, emits that salt ahead of its first output, and then seals a length
 * and a payload per chunk. The decoder cannot key its session until the peer's salt has arrived,
 * so it walks from salt to length to payload and then alternates between the last two. Both sides
 * run two AEAD operations per chunk in the same order, which keeps their nonce counters in step.
 * An error is kept in error_ and stops all later work.
 */
#include "outbound/shadowsocks/codec.hpp"

#include "common/error.hpp"
#include "common/random.hpp"

#include <algorithm>
#include <cstring>

namespace talvexlabfw::shadowsocks {
namespace {

constexpr std::size_t kLengthSize = 2;
// 2 + 16 = 18 bytes, so a whole chunk costs 18 + 16 = 34 bytes beyond its payload.
// sealedSizeBound() uses the same sum, and seal() relies on the two agreeing for its room check.
constexpr std::size_t kSealedLengthSize = kLengthSize + kTagSize;
constexpr std::size_t kChunkOverhead = kSealedLengthSize + kTagSize;

} // namespace

Encoder::Encoder(CipherKind kind, std::span<const std::uint8_t> masterKey) {
    saltSize_ = cipherInfo(kind).saltSize;
    if (!randomBytes(std::span(salt_.data(), saltSize_))) {
        error_ = cipherUnavailable();
        return;
    }
    setUp(kind, masterKey);
}

Encoder::Encoder(CipherKind kind, std::span<const std::uint8_t> masterKey,
                 std::span<const std::uint8_t> salt) {
    saltSize_ = cipherInfo(kind).saltSize;
    if (salt.size() != saltSize_) {
        error_ = cipherUnavailable();
        return;
    }
    std::copy(salt.begin(), salt.end(), salt_.begin());
    setUp(kind, masterKey);
}

// salt_ and saltSize_ must be set before this runs, because the subkey is derived from salt().
void Encoder::setUp(CipherKind kind, std::span<const std::uint8_t> masterKey) {
    std::array<std::uint8_t, kMaxKeySize> subkey{};
    const std::span<std::uint8_t> key(subkey.data(), cipherInfo(kind).keySize);
    error_ = deriveSubkey(masterKey, salt(), key);
    if (!error_) {
        error_ = session_.init(kind, key, true);
    }
}

std::size_t Encoder::sealedSize(std::size_t plainSize) const {
    return sealedSizeBound(plainSize, saltSent_ ? 0 : saltSize_);
}

std::size_t Encoder::seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
    return seal(plain, {}, out);
}

std::size_t Encoder::seal(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                          std::span<std::uint8_t> out) {
    // Room is checked for the whole call up front, so the loop below writes without further
    // checks. A result of 0 can also mean empty input once the salt is out; error() tells the
    // cases apart.
    if (error_ || out.size() < sealedSize(first.size() + second.size())) {
        return 0;
    }
    std::uint8_t *cursor = out.data();
    if (!saltSent_) {
        cursor = std::copy_n(salt_.data(), saltSize_, cursor);
        saltSent_ = true;
    }
    while (!first.empty() || !second.empty()) {
        // The first span is drained before the second, and one chunk may straddle both. With 10
        // and 20000 bytes, the first chunk takes 10 + 16373 = 16383 and the second takes the
        // remaining 3627.
        const std::size_t fromFirst = std::min(first.size(), kMaxPayload);
        const std::size_t fromSecond = std::min(second.size(), kMaxPayload - fromFirst);
        const std::size_t size = fromFirst + fromSecond;
        const std::uint8_t length[kLengthSize] = {static_cast<std::uint8_t>(size >> 8),
                                                  static_cast<std::uint8_t>(size & 0xFF)};
        // The length must be sealed before the payload, since each seal uses up one nonce and the
        // decoder opens them in this order.
        if (!session_.seal(length, cursor) ||
            !session_.seal(first.first(fromFirst), second.first(fromSecond), cursor + kSealedLengthSize)) {
            error_ = cipherUnavailable();
            return 0;
        }
        cursor += kChunkOverhead + size;
        first = first.subspan(fromFirst);
        second = second.subspan(fromSecond);
    }
    return static_cast<std::size_t>(cursor - out.data());
}

// The key is copied because the subkey is derived later, when decode() has a full salt.
Decoder::Decoder(CipherKind kind, std::span<const std::uint8_t> masterKey)
    : kind_(kind), masterKey_(masterKey.begin(), masterKey.end()) {}

std::size_t Decoder::needed() const {
    switch (state_) {
    case State::salt:
        return cipherInfo(kind_).saltSize;
    case State::length:
        return kSealedLengthSize;
    case State::payload:
        return payloadSize_ + kTagSize;
    }
    return 0;
}

Decoder::Result Decoder::decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    Result result;
    while (!error_) {
        // Checked before any input is taken, so a payload that does not fit stays with the caller
        // or in pending_ until a later call offers more room.
        if (state_ == State::payload && out.size() - result.produced < payloadSize_) {
            break; // no room for the whole payload yet
        }
        const std::size_t need = needed();
        const std::size_t available = in.size() - result.consumed;
        const std::uint8_t *unit = nullptr;
        // The shortcut applies only with nothing pending; otherwise the bytes already held would
        // be skipped.
        if (filled_ == 0 && available >= need) {
            unit = in.data() + result.consumed; // whole unit in the input: no copy
            result.consumed += need;
        } else {
            const std::size_t take = std::min(need - filled_, available);
            if (take == 0) {
                break;
            }
            if (!pending_) {
                // Sized for the largest unit, a full payload with its tag, so salts and lengths
                // fit as well and the buffer is never regrown.
                pending_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPayload + kTagSize);
            }
            std::memcpy(pending_.get() + filled_, in.data() + result.consumed, take);
            filled_ += take;
            result.consumed += take;
            if (filled_ < need) {
                break;
            }
            unit = pending_.get();
            // Reset before the unit is opened; the bytes stay readable through unit, as nothing is
            // copied into pending_ until the next round.
            filled_ = 0;
        }

        switch (state_) {
        case State::salt: {
            std::array<std::uint8_t, kMaxKeySize> subkey{};
            const std::span<std::uint8_t> key(subkey.data(), cipherInfo(kind_).keySize);
            error_ = deriveSubkey(masterKey_, {unit, need}, key);
            if (!error_) {
                error_ = session_.init(kind_, key, false);
            }
            state_ = State::length;
            break;
        }
        case State::length: {
            std::uint8_t length[kSealedLengthSize];
            if (!session_.open({unit, need}, length)) {
                error_ = ProtocolError::decryption_failed;
                break;
            }
            // Big-endian: 0x01 0x2C gives 300, so the next unit is 300 + 16 = 316 bytes.
            payloadSize_ = (std::size_t{length[0]} << 8) | length[1];
            // Two bytes can express up to 65535; this limit is what keeps every payload unit
            // within pending_.
            if (payloadSize_ > kMaxPayload) {
                error_ = ProtocolError::message_too_large;
                break;
            }
            state_ = State::payload;
            break;
        }
        case State::payload:
            if (!session_.open({unit, need}, out.data() + result.produced)) {
                error_ = ProtocolError::decryption_failed;
                break;
            }
            // Counted only after the tag has verified, so the caller never takes bytes from a
            // failed chunk as output.
            result.produced += payloadSize_;
            state_ = State::length;
            break;
        }
    }
    result.error = error_;
    return result;
}

} // namespace talvexlabfw::shadowsocks
