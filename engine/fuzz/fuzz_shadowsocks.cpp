// Shadowsocks codec under libFuzzer. The first byte picks the cipher and the mode, the second how
// the input is cut into pieces (or, for packets, the destination):
//   modes 0-2: the rest is a stream from a server (password "fuzz"); the decoder must never read
//              past its input nor produce more than it was given, and the plain text's address
//              header is parsed as a server would;
//   modes 3-5: the rest is plain text; sealing and opening it must give it back unchanged;
//   modes 6-8: the rest is a UDP datagram from a server, opened in a copy of exactly its size;
//              what it yields must lie inside it;
//   modes 9-11: the rest is a datagram's payload; sealed as a packet to one of a few destinations
//              and opened again, it must come back unchanged with its destination.
#include "outbound/shadowsocks/address.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/shadowsocks/codec.hpp"
#include "outbound/shadowsocks/packet.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ss = talvexlabfw::shadowsocks;

namespace {

const std::vector<std::uint8_t> &masterKey(ss::CipherKind kind) {
    static const std::vector<std::uint8_t> keys[] = {
        ss::deriveMasterKey("fuzz", 16), ss::deriveMasterKey("fuzz", 32), ss::deriveMasterKey("fuzz", 32)};
    return keys[static_cast<int>(kind)];
}

std::vector<std::uint8_t> decodeInPieces(ss::Decoder &decoder, const std::uint8_t *data, std::size_t size,
                                         std::size_t piece, bool &failed) {
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> out(ss::kMaxPayload);
    std::vector<std::uint8_t> held;
    std::size_t offset = 0;
    failed = false;
    while (offset < size || !held.empty()) {
        const std::size_t take = std::min(piece, size - offset);
        held.insert(held.end(), data + offset, data + offset + take);
        offset += take;
        const auto r = decoder.decode(held, out);
        if (r.consumed > held.size() || r.produced > out.size()) {
            std::abort();
        }
        plain.insert(plain.end(), out.begin(), out.begin() + static_cast<long>(r.produced));
        held.erase(held.begin(), held.begin() + static_cast<long>(r.consumed));
        if (r.error) {
            failed = true;
            break;
        }
        if (take == 0 && r.produced == 0) {
            break; // input exhausted and nothing more comes out
        }
    }
    return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int mode = data[0] % 12;
    const auto kind = static_cast<ss::CipherKind>(mode % 3);
    const std::uint8_t selector = data[1];
    const std::size_t piece = std::size_t{selector} * 67 + 1;
    data += 2;
    size -= 2;

    if (mode >= 6 && mode < 9) {
        std::vector<std::uint8_t> packet(data, data + size);
        const auto decoded = ss::decodePacket(kind, masterKey(kind), packet);
        if (!decoded.error) {
            const auto *begin = packet.data();
            const auto *end = packet.data() + packet.size();
            if (size < ss::packetOverhead(kind) || decoded.host.empty() ||
                decoded.payload.size() > size - ss::packetOverhead(kind) ||
                (!decoded.payload.empty() &&
                 (decoded.payload.data() < begin || decoded.payload.data() + decoded.payload.size() > end))) {
                std::abort();
            }
        }
        return 0;
    }
    if (mode >= 9) {
        struct Target {
            const char *host;
            std::uint16_t port;
        };
        static constexpr Target targets[] = {{"192.0.2.1", 53}, {"2001:db8::1", 443}, {"dns.example", 5353}};
        const Target &target = targets[selector % 3];
        std::vector<std::uint8_t> packet;
        if (ss::encodePacket(kind, masterKey(kind), target.host, target.port, {data, size}, packet)) {
            if (size + ss::packetOverhead(kind) + ss::kMaxAddressSize <= talvexlabfw::kMaxDatagram) {
                std::abort(); // it fits a datagram: nothing may refuse it
            }
            return 0;
        }
        const auto decoded = ss::decodePacket(kind, masterKey(kind), packet);
        if (decoded.error || decoded.host != target.host || decoded.port != target.port ||
            decoded.payload.size() != size ||
            (size > 0 && std::memcmp(decoded.payload.data(), data, size) != 0)) {
            std::abort();
        }
        return 0;
    }

    if (mode < 3) {
        ss::Decoder decoder(kind, masterKey(kind));
        bool failed = false;
        const auto plain = decodeInPieces(decoder, data, size, piece, failed);
        if (plain.size() > size) {
            std::abort();
        }
        const auto address = ss::parseAddress(plain);
        if (address.status == ss::ParsedAddress::Status::complete && address.size > plain.size()) {
            std::abort();
        }
        return 0;
    }

    ss::Encoder encoder(kind, masterKey(kind));
    const std::size_t cut = std::min(size, piece);
    std::vector<std::uint8_t> wire(encoder.sealedSize(size));
    const std::size_t sealed = encoder.seal({data, cut}, {data + cut, size - cut}, wire);
    if (sealed != wire.size()) {
        std::abort();
    }
    ss::Decoder decoder(kind, masterKey(kind));
    bool failed = false;
    const auto plain = decodeInPieces(decoder, wire.data(), wire.size(), piece, failed);
    if (failed || plain.size() != size || (size > 0 && std::memcmp(plain.data(), data, size) != 0)) {
        std::abort();
    }
    return 0;
}
