#pragma once

#include <boost/system/error_code.hpp>

#include "outbound/shadowsocks/cipher.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talvexlabfw::shadowsocks {

// The sending half of a Shadowsocks AEAD stream: the salt once, then each piece of plain
// text as chunks of [sealed 2-byte big-endian length][sealed payload], at most 0x3FFF bytes
// of payload per chunk.
class Encoder {
public:
    // A fresh random salt.
    Encoder(CipherKind kind, std::span<const std::uint8_t> masterKey);
    // A given salt (known-answer tests); salt.size() must be the cipher's salt size.
    Encoder(CipherKind kind, std::span<const std::uint8_t> masterKey, std::span<const std::uint8_t> salt);

    // Set up failed (OpenSSL refused the cipher); nothing can be sealed then.
    boost::system::error_code error() const { return error_; }

    // Bytes that seal() writes for plainSize bytes of plain text, salt included while unsent.
    std::size_t sealedSize(std::size_t plainSize) const;
    static constexpr std::size_t sealedSizeBound(std::size_t plainSize, std::size_t saltSize) {
        const std::size_t chunks = (plainSize + kMaxPayload - 1) / kMaxPayload;
        return saltSize + plainSize + chunks * (2 + 2 * kTagSize);
    }

    // Seals plain into out, which must hold sealedSize(plain.size()) bytes; returns the bytes
    // written. Two spans are sealed as one stream, as if they were concatenated.
    std::size_t seal(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
    std::size_t seal(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                     std::span<std::uint8_t> out);

    std::span<const std::uint8_t> salt() const { return {salt_.data(), saltSize_}; }

private:
    void setUp(CipherKind kind, std::span<const std::uint8_t> masterKey);

    AeadSession session_;
    std::array<std::uint8_t, kMaxKeySize> salt_{};
    std::size_t saltSize_ = 0;
    bool saltSent_ = false;
    boost::system::error_code error_;
};

// The receiving half: a state machine over incoming bytes. It never looks past the input it
// is given, keeps a partial unit (salt, length or payload) between calls, and produces the
// same plain text however the input is split.
class Decoder {
public:
    Decoder(CipherKind kind, std::span<const std::uint8_t> masterKey);

    struct Result {
        std::size_t consumed = 0;        // input bytes used; the caller offers the rest again
        std::size_t produced = 0;        // plain bytes written to out
        boost::system::error_code error; // a protocol error ends the stream for good
    };

    // Consumes input and writes plain text to out. A payload is written only when all of it
    // fits, so out should offer at least kMaxPayload bytes to guarantee progress. After an
    // error every further call reports the same error.
    Result decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // True when no partial unit is held (a clean place for the stream to end).
    bool atChunkBoundary() const { return filled_ == 0 && state_ != State::payload; }
    bool saltReceived() const { return state_ != State::salt; }

private:
    enum class State { salt, length, payload };
    std::size_t needed() const;

    CipherKind kind_;
    std::vector<std::uint8_t> masterKey_;
    AeadSession session_;
    State state_ = State::salt;
    std::size_t payloadSize_ = 0;
    // A unit that arrived in pieces; allocated when the first one does, uninitialised.
    std::unique_ptr<std::uint8_t[]> pending_;
    std::size_t filled_ = 0;
    boost::system::error_code error_;
};

} // namespace talvexlabfw::shadowsocks
