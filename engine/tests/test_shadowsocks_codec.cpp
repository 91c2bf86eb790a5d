// The Shadowsocks AEAD codec: key derivation against OpenSSL's command line, decoding of
// streams captured from ss-local, round trips split at every byte, and damaged input.
#include "common/error.hpp"
#include "outbound/shadowsocks/address.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ss = talvexlabfw::shadowsocks;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads two digits at a time. A trailing odd digit is dropped, and a pair that does not start with
// a hex digit makes std::stoi throw, which fails the test.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Repeatable bytes: the same size and seed give the same data, so a test can call it again for the
// expected value instead of keeping a copy. Arithmetic wraps at 32 bits, and bits 16 to 23 are
// taken because the low bits of such a generator repeat after very few steps.
Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

Bytes asBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The optional is dereferenced unchecked, here and in masterKey, so the name must be one
// findCipher knows.
ss::CipherKind kindOf(std::string_view name) {
    return ss::findCipher(name)->kind;
}

Bytes masterKey(std::string_view cipher, std::string_view password) {
    return ss::deriveMasterKey(password, ss::findCipher(cipher)->keySize);
}

// Sizes the output with sealedSize before sealing and checks that seal fills it exactly. The order
// matters: the first seal of an encoder also writes the salt, so the size has to be asked for in
// the same state.
Bytes seal(ss::Encoder &encoder, const Bytes &plain) {
    Bytes out(encoder.sealedSize(plain.size()));
    EXPECT_EQ(encoder.seal(plain, out), out.size());
    return out;
}

// What came out before the end or the first error; plain text decoded ahead of an error is kept.
struct Decoded {
    Bytes plain;
    boost::system::error_code error;
};

// Feeds `wire` in the given pieces, offering `outSize` bytes of output per call.
Decoded decodeInPieces(ss::Decoder &decoder, const Bytes &wire, const std::vector<std::size_t> &cuts,
                       std::size_t outSize = ss::kMaxPayload) {
    Decoded result;
    Bytes out(outSize);
    Bytes held; // input the decoder did not take yet, offered again with the next piece
    std::size_t start = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the wire closes the last piece. Cuts must ascend and stay within the wire; a cut
    // at 0, at the end or given twice just makes an empty piece, which the decoder has to accept
    // as well.
    ends.push_back(wire.size());
    for (std::size_t end : ends) {
        held.insert(held.end(), wire.begin() + start, wire.begin() + end);
        start = end;
        // One piece may hold several chunks, so the decoder is called again until a call yields no
        // plain text, which is taken as a need for more input. Bytes it did not consume stay at
        // the front of `held`.
        for (;;) {
            const auto r = decoder.decode(held, out);
            EXPECT_LE(r.consumed, held.size());
            result.plain.insert(result.plain.end(), out.begin(), out.begin() + r.produced);
            held.erase(held.begin(), held.begin() + r.consumed);
            if (r.error) {
                result.error = r.error;
                return result;
            }
            if (r.produced == 0) {
                break;
            }
        }
    }
    return result;
}

Decoded decodeAll(ss::Decoder &decoder, const Bytes &wire) {
    return decodeInPieces(decoder, wire, {});
}

const char *const kCiphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

} // namespace

TEST(ShadowsocksCipher, FindsSupportedCiphersByName) {
    // The upper case spelling is accepted too, so a lookup does not depend on case.
    EXPECT_EQ(ss::findCipher("AES-128-GCM")->keySize, 16u);
    EXPECT_EQ(ss::findCipher("aes-256-gcm")->saltSize, 32u);
    EXPECT_EQ(ss::findCipher("chacha20-ietf-poly1305")->keySize, 32u);
    EXPECT_FALSE(ss::findCipher("rc4-md5").has_value());
    EXPECT_FALSE(ss::findCipher("").has_value());
}

// Expected values from `openssl enc -aes-{128,256}-cbc -k PASSWORD -md md5 -nosalt -P` (its
// EVP_BytesToKey) and `openssl kdf -keylen N -kdfopt digest:SHA1 -kdfopt hexkey:MASTER
// -kdfopt hexsalt:000102... -kdfopt info:ss-subkey HKDF`.
TEST(ShadowsocksCipher, DerivesKeysLikeOpenSsl) {
    EXPECT_EQ(ss::deriveMasterKey("talvex-kat", 16), fromHex("A15D7BC31B2D5E90C9F5F877B33BAF56"));
    // The first 16 bytes equal the 16 byte key above: the derivation appends further MD5 blocks
    // until the key is long enough, so a shorter key is a prefix of a longer one.
    EXPECT_EQ(ss::deriveMasterKey("talvex-kat", 32),
              fromHex("A15D7BC31B2D5E90C9F5F877B33BAF56264DEB8754EB2BCEC74FFC90BC75BA41"));
    EXPECT_EQ(ss::deriveMasterKey("a longer password, over 16 bytes", 32),
              fromHex("C1A12533CBAB7A8F13594B9E6E729653107DF33C019DE9F637F24562CE13925A"));

    Bytes salt32(32), salt16(16), subkey32(32), subkey16(16);
    for (std::size_t i = 0; i < 32; ++i) {
        salt32[i] = static_cast<std::uint8_t>(i);
    }
    std::copy_n(salt32.begin(), 16, salt16.begin());
    // The result is an error code, so false means success. The length of the output buffer selects
    // how many bytes are derived, 32 here and 16 below.
    ASSERT_FALSE(ss::deriveSubkey(ss::deriveMasterKey("talvex-kat", 32), salt32, subkey32));
    EXPECT_EQ(subkey32, fromHex("9FFE390E617EEC5E6DDDEE6D1CD12DAD6E7CAAADAE5AE2C8B1EBFAFF5B209626"));
    ASSERT_FALSE(ss::deriveSubkey(ss::deriveMasterKey("talvex-kat", 16), salt16, subkey16));
    EXPECT_EQ(subkey16, fromHex("7D66645A7E1B8E371E9CEB9C39D5E659"));
}

// Bytes that ss-local 3.3.5 (password "talvex-kat") sent for a SOCKS5 CONNECT to
// origin.test:80 followed by "hello from ss-local".
struct Captured {
    const char *cipher;
    const char *hex;
};

class ShadowsocksCaptured : public testing::TestWithParam<Captured> {};

TEST_P(ShadowsocksCaptured, DecodesWhatSsLocalSent) {
    const Bytes wire = fromHex(GetParam().hex);
    ss::Decoder decoder(kindOf(GetParam().cipher), masterKey(GetParam().cipher, "talvex-kat"));
    const auto decoded = decodeAll(decoder, wire);
    ASSERT_FALSE(decoded.error) << decoded.error.message();
    // A decoder that stops between chunks has no half-read data left, so the capture was used up
    // to its last byte.
    EXPECT_TRUE(decoder.atChunkBoundary());

    const auto address = ss::parseAddress(decoded.plain);
    ASSERT_EQ(address.status, ss::ParsedAddress::Status::complete);
    EXPECT_EQ(address.host, "origin.test");
    EXPECT_EQ(address.port, 80);
    // The address header takes 1 type byte, 1 length byte, 11 bytes of name and 2 of port, so the
    // text starts at offset 15.
    EXPECT_EQ(std::string(decoded.plain.begin() + static_cast<long>(address.size), decoded.plain.end()),
              "hello from ss-local");

    // Any single damaged byte is caught by a tag.
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // A flip in the salt gives another subkey, so the first tag fails; flips in a sealed
        // length, a payload or a tag fail that part's own tag. A fresh decoder is needed for each
        // byte because a failed one keeps its error.
        Bytes damaged = wire;
        damaged[i] ^= 0x01;
        ss::Decoder again(kindOf(GetParam().cipher), masterKey(GetParam().cipher, "talvex-kat"));
        EXPECT_EQ(decodeAll(again, damaged).error, talvexlabfw::ProtocolError::decryption_failed)
            << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ShadowsocksCaptured,
    testing::Values(
        Captured{
            "aes-128-gcm",
            "137fa89a355276f4986fb91f12c3a6d36596e6150fc80f168c85dc4ed46eb4dabfede1ee22fe6b7aaedc1aa42b4b7"
            "c2fae29046c26cbfb7a4e9b7e9b53e10f6a1e22738e95f2afff49e89e8637da7b76b1ba7da05f2d442129c9cfdeeea8"
            "17e90d950e0b1a8c1bbc8c779809f7c1746c86b4de231e7d"},
        Captured{
            "aes-256-gcm",
            "9178bdec4880e0eec8204977ac0aa4b785603aeafae367ecb6d1f1c363da8b3cf5fcbb51a6a8a94383d1fa741ac09c0"
            "7d05950eb8b5351566bb7c89370616c6a54a8f17a100771f1dfc9effb7723c1877b23c6a8532ab05cca03b5f8f0a19d"
            "8f7d61dde96aa352571a125ab2a73bd14445b10626371754059dfec6c1d280269b9066f66081b9"},
        Captured{
            "chacha20-ietf-poly1305",
            "ab8640f8cd5e45854aace700d757a27f994a41c302e65b0bca4be19bf00752e145a6e719ab20c1c4296872bee3d36c"
            "e70ab4582ddaec266d549cf305eb9d02a8bb7997fe666b2ea26b62c01aebdb5efecfffcffa5b427043cde504a006b7"
            "4cc3b4f53c37556752fb270db4cdf05f4ca041e3eaa04fc5e97101d6f3920019159635fdf1ec9054"}),
    [](const auto &info) {
        std::string name = info.param.cipher;
        // GoogleTest allows just letters, digits and underscores in parameter names, so the
        // hyphens have to go.
        std::erase(name, '-');
        return name;
    });

class ShadowsocksCodec : public testing::TestWithParam<const char *> {
protected:
    ss::CipherKind kind() const { return kindOf(GetParam()); }
    Bytes key(std::string_view password = "secret") const { return masterKey(GetParam(), password); }
};

TEST_P(ShadowsocksCodec, SameTextWhateverTheSplit) {
    ss::Encoder encoder(kind(), key());
    // The literal is split because "e" is a hex digit: written in one piece, \x0be would be read
    // as a single escape. The bytes are type 3, length 11, the name and port 0x01bb, which is 443.
    const Bytes first = asBytes("\x03\x0b"
                                "example.com\x01\xbb");
    const Bytes second = pattern(90);
    Bytes wire = seal(encoder, first);
    const Bytes more = seal(encoder, second);
    wire.insert(wire.end(), more.begin(), more.end());
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());

    // Both ends are included, so the first or the last piece is empty once. The wire is the salt,
    // 15 + 34 bytes of first chunk and 90 + 34 of second, so the cuts reach the inside of each
    // part and the borders between them.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        ss::Decoder decoder(kind(), key());
        const auto decoded = decodeInPieces(decoder, wire, {cut});
        ASSERT_FALSE(decoded.error) << "cut at " << cut;
        ASSERT_EQ(decoded.plain, expected) << "cut at " << cut;
    }
    // Byte by byte, with a two-way split at every pair of points for the first chunk.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < wire.size(); ++i) {
        everyByte.push_back(i);
    }
    ss::Decoder decoder(kind(), key());
    EXPECT_EQ(decodeInPieces(decoder, wire, everyByte).plain, expected);
    // Offsets below 60 cover the salt, the sealed length with its tag and the start of the
    // payload. Where a equals b the middle piece is empty.
    for (std::size_t a = 1; a < 60; ++a) {
        for (std::size_t b = a; b < 60; b += 3) {
            ss::Decoder pairwise(kind(), key());
            ASSERT_EQ(decodeInPieces(pairwise, wire, {a, b}).plain, expected) << a << "," << b;
        }
    }
}

TEST_P(ShadowsocksCodec, LargeWritesBecomeFullChunks) {
    // The sizes sit around the border of one full payload, 0x3FFF or 16383 bytes, where an error
    // of one in the splitting would show.
    const std::size_t sizes[] = {
        1, ss::kMaxPayload - 1, ss::kMaxPayload, ss::kMaxPayload + 1, 3 * ss::kMaxPayload, 200000};
    for (std::size_t size : sizes) {
        ss::Encoder encoder(kind(), key());
        const Bytes plain = pattern(size, static_cast<unsigned>(size));
        const Bytes wire = seal(encoder, plain);
        // Rounds up: 16383 bytes make 1 chunk, 16384 make 2 and 200000 make 13. A chunk costs 34
        // bytes on top of its text, a 2 byte length and two 16 byte tags, so 200000 bytes grow by
        // 442 and the salt.
        const std::size_t chunks = (size + ss::kMaxPayload - 1) / ss::kMaxPayload;
        EXPECT_EQ(wire.size(), ss::cipherInfo(kind()).saltSize + size + chunks * 34);

        // An output buffer of exactly one chunk, and input offered in odd-sized pieces.
        std::vector<std::size_t> cuts;
        // The step does not divide the chunk size, so the cuts drift through the chunks instead of
        // hitting the same offset in each.
        for (std::size_t at = 7; at < wire.size(); at += 4099) {
            cuts.push_back(at);
        }
        ss::Decoder decoder(kind(), key());
        const auto decoded = decodeInPieces(decoder, wire, cuts, ss::kMaxPayload);
        ASSERT_FALSE(decoded.error);
        EXPECT_EQ(decoded.plain, plain) << size;
        EXPECT_TRUE(decoder.atChunkBoundary());
    }
}

TEST_P(ShadowsocksCodec, HeaderAndDataSealTogetherAsOneStream) {
    const Bytes header = asBytes("\x01\x7f\x00\x00\x01\x00\x50");
    const Bytes data = pattern(2 * ss::kMaxPayload);
    ss::Encoder encoder(kind(), key());
    Bytes wire(encoder.sealedSize(header.size() + data.size()));
    // Sealing from two buffers has to yield as many bytes as sealedSize promises for their sum,
    // and below it has to decode to the header followed directly by the data.
    ASSERT_EQ(encoder.seal(header, data, wire), wire.size());

    ss::Decoder decoder(kind(), key());
    Bytes expected = header;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(decodeAll(decoder, wire).plain, expected);
}

TEST_P(ShadowsocksCodec, PayloadWaitsForRoomInTheOutput) {
    ss::Encoder encoder(kind(), key());
    const Bytes wire = seal(encoder, pattern(1000));
    ss::Decoder decoder(kind(), key());
    // One byte short of the payload. The decoder does not hand out part of a chunk: it produces
    // nothing and reports no error, so a caller has to offer more room. An output of kMaxPayload
    // bytes fits any legal chunk.
    Bytes small(999);
    auto r = decoder.decode(wire, small);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.produced, 0u);
    EXPECT_LT(r.consumed, wire.size()); // the payload stays with the caller
    Bytes room(1000);
    // The decoder already took in the consumed bytes and keeps what it learned from them. The
    // caller must go on right behind them; offering them again would shift the stream.
    const auto rest = std::span(wire).subspan(r.consumed);
    r = decoder.decode(rest, room);
    EXPECT_EQ(r.consumed, rest.size());
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<long>(r.produced)), pattern(1000));
}

// The password affects the master key alone, and the salt travels in the clear, so the mismatch
// first shows at the tag of the first sealed length, before any plain text is given out.
TEST_P(ShadowsocksCodec, WrongPasswordFailsAtTheFirstTag) {
    ss::Encoder encoder(kind(), key("right"));
    const Bytes wire = seal(encoder, pattern(100));
    ss::Decoder decoder(kind(), key("wrong"));
    const auto decoded = decodeAll(decoder, wire);
    EXPECT_EQ(decoded.error, talvexlabfw::ProtocolError::decryption_failed);
    EXPECT_TRUE(decoded.plain.empty());
    // The error stays: the stream is over.
    Bytes out(ss::kMaxPayload);
    EXPECT_EQ(decoder.decode(wire, out).error, talvexlabfw::ProtocolError::decryption_failed);
}

TEST_P(ShadowsocksCodec, RejectsLengthAboveTheLimit) {
    // A well-authenticated length of 0x4000 (one over the limit), sealed by hand.
    const Bytes salt = pattern(ss::cipherInfo(kind()).saltSize);
    // For these ciphers the subkey is as long as the salt, 16 or 32 bytes. It has to come from the
    // same key and salt that the decoder uses, or the length would fail its tag before its value
    // is looked at.
    Bytes subkey(salt.size());
    ASSERT_FALSE(ss::deriveSubkey(key(), salt, subkey));
    ss::AeadSession session;
    ASSERT_FALSE(session.init(kind(), subkey, true));
    const std::uint8_t length[2] = {0x40, 0x00};
    Bytes wire = salt;
    wire.resize(salt.size() + 2 + ss::kTagSize);
    ASSERT_TRUE(session.seal(length, wire.data() + salt.size()));
    // Zero bytes stand in for the payload and its tag, so the decoder cannot just be waiting for
    // input. Had it accepted the length, these bytes would fail as decryption_failed, so the
    // expected error shows that the length itself was refused.
    wire.resize(wire.size() + 0x4000 + ss::kTagSize);

    ss::Decoder decoder(kind(), key());
    EXPECT_EQ(decodeAll(decoder, wire).error, talvexlabfw::ProtocolError::message_too_large);
}

// Running out of input is no error for the decoder, as more may follow. Whoever sees the
// connection end has to ask atChunkBoundary to tell a finished stream from a cut one.
TEST_P(ShadowsocksCodec, TruncatedStreamIsNotAtABoundary) {
    ss::Encoder encoder(kind(), key());
    const Bytes wire = seal(encoder, pattern(50));
    // Nothing at all, a cut inside the salt, a last tag short of one byte, and the whole stream.
    // Nothing received counts as a boundary.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, wire.size() - 1, wire.size()}) {
        ss::Decoder decoder(kind(), key());
        const auto decoded = decodeAll(decoder, Bytes(wire.begin(), wire.begin() + static_cast<long>(size)));
        EXPECT_FALSE(decoded.error);
        const bool complete = size == 0 || size == wire.size();
        EXPECT_EQ(decoder.atChunkBoundary(), complete) << size;
    }
}

// The subkey is derived from the master key and the salt, so two sessions with the same password
// must differ in the salt or they would encrypt under the same key.
TEST_P(ShadowsocksCodec, EverySessionHasItsOwnSalt) {
    ss::Encoder a(kind(), key());
    ss::Encoder b(kind(), key());
    EXPECT_NE(Bytes(a.salt().begin(), a.salt().end()), Bytes(b.salt().begin(), b.salt().end()));
    EXPECT_NE(seal(a, pattern(10)), seal(b, pattern(10)));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksCodec, testing::ValuesIn(kCiphers), [](const auto &info) {
    std::string name = info.param;
    std::erase(name, '-');
    return name;
});

// One row for both directions. parsedHost is kept apart from host because the text may change on
// the way: an IPv6 address given in brackets comes back without them.
struct AddressCase {
    const char *host;
    std::uint16_t port;
    const char *expectedHex; // empty: rejected
    const char *parsedHost;
};

class ShadowsocksAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ShadowsocksAddress, EncodesAndParsesBack) {
    const auto &c = GetParam();
    Bytes header;
    const auto ec = ss::appendAddress(c.host, c.port, header);
    if (std::string_view(c.expectedHex).empty()) {
        EXPECT_EQ(ec, talvexlabfw::ProtocolError::unsupported_address);
        return;
    }
    ASSERT_FALSE(ec);
    EXPECT_EQ(header, fromHex(c.expectedHex));
    // A strict prefix, the empty one included, must ask for more bytes and not be called invalid,
    // since a header can arrive split over several reads.
    for (std::size_t size = 0; size < header.size(); ++size) {
        EXPECT_EQ(ss::parseAddress(std::span(header).first(size)).status,
                  ss::ParsedAddress::Status::incomplete);
    }
    header.push_back(0xAA); // data after the header is not part of it
    const auto parsed = ss::parseAddress(header);
    ASSERT_EQ(parsed.status, ss::ParsedAddress::Status::complete);
    EXPECT_EQ(parsed.host, c.parsedHost);
    EXPECT_EQ(parsed.port, c.port);
    // The size leaves out the added byte, and callers rely on it to find where the payload starts.
    EXPECT_EQ(parsed.size, header.size() - 1);
}

// The ports are in network byte order: 443 is 01bb and 8080 is 1f90. An empty host has no encoding
// and is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ShadowsocksAddress,
                         testing::Values(AddressCase{"127.0.0.1", 80, "017f0000010050", "127.0.0.1"},
                                         AddressCase{"::1", 443,
                                                     "0400000000000000000000000000000001"
                                                     "01bb",
                                                     "::1"},
                                         AddressCase{"[2001:db8::5]", 8080,
                                                     "0420010db8000000000000000000000005"
                                                     "1f90",
                                                     "2001:db8::5"},
                                         AddressCase{"example.com", 443, "030b6578616d706c652e636f6d01bb",
                                                     "example.com"},
                                         AddressCase{"", 80, "", ""}));

TEST(ShadowsocksAddress, NameLengthLimits) {
    Bytes header;
    EXPECT_FALSE(ss::appendAddress(std::string(255, 'a'), 1, header));
    // The type and length bytes, the name and the port make 259 bytes. The length is a single
    // byte, so 255 is the longest name and 256 cannot be expressed.
    EXPECT_EQ(header.size(), 2u + 255u + 2u);
    EXPECT_EQ(ss::parseAddress(header).host, std::string(255, 'a'));
    EXPECT_EQ(ss::appendAddress(std::string(256, 'a'), 1, header),
              talvexlabfw::ProtocolError::unsupported_address);
}

TEST(ShadowsocksAddress, RejectsMalformedHeaders) {
    // Unknown types 00, 05 and ff are refused at the first byte, without waiting for more. 0300 is
    // a name of length zero, refused although its port has not arrived.
    const Bytes cases[] = {fromHex("00"), fromHex("05"), fromHex("0300"), fromHex("ff0102")};
    for (const auto &header : cases) {
        EXPECT_EQ(ss::parseAddress(header).status, ss::ParsedAddress::Status::invalid);
    }
}
