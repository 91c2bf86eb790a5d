/*
 * Carries datagrams to and from a Shadowsocks server, each sealed under its own subkey.
 * encodePacket() and decodePacket() do the work on one packet and share a per-thread cipher
 * session, which they key afresh every time. The connection class wraps them around a connected
 * UDP socket: sendTo() seals into a reused buffer, while receiveFrom() waits for readability,
 * drains the socket and skips replies that do not open. dialPacketConn() turns a server name or
 * address into such a connection.
 */
#include "outbound/shadowsocks/packet.hpp"

#include "common/address_text.hpp"
#include "common/buffer_pool.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "outbound/shadowsocks/address.hpp"
#include "route/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace talvexlabfw::shadowsocks {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error as a value instead of throwing, so each call site
// can inspect it.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Keys the thread's session for one packet with the subkey of `salt`. Every packet has a key of
// its own, so one context per thread serves them all: no allocation per packet, and nothing
// suspends between keying it and using it.
error_code keySession(AeadSession &session, CipherKind kind, std::span<const std::uint8_t> masterKey,
                      std::span<const std::uint8_t> salt, bool encrypt) {
    std::array<std::uint8_t, kMaxKeySize> subkey;
    const std::span<std::uint8_t> key(subkey.data(), cipherInfo(kind).keySize);
    error_code ec = deriveSubkey(masterKey, salt, key);
    if (!ec) {
        ec = session.init(kind, key, encrypt);
    }
    // The whole array is wiped, whether keying worked or not. OPENSSL_cleanse is used because a
    // plain memset on a dying local may be optimised away.
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return ec;
}

// Sealing and opening share this one object, so its key and direction are whatever the last
// keySession() on the thread set. It must be keyed again before each packet and not be held across
// a co_await, where another coroutine could rekey it.
AeadSession &threadSession() {
    thread_local AeadSession session;
    return session;
}

} // namespace

error_code encodePacket(CipherKind kind, std::span<const std::uint8_t> masterKey, std::string_view host,
                        std::uint16_t port, std::span<const std::uint8_t> payload,
                        std::vector<std::uint8_t> &out) {
    const std::size_t saltSize = cipherInfo(kind).saltSize;
    out.clear();
    // Leaves room for the salt first, so that the address header is appended right behind it and
    // the packet needs no shifting later.
    out.resize(saltSize);
    if (const error_code ec = appendAddress(host, port, out)) {
        out.clear();
        return ec;
    }
    const std::size_t headerSize = out.size() - saltSize;
    // Compares with the room that is left. A 32-byte salt, a 7-byte header and the 16-byte tag,
    // for instance, take 55 bytes away from kMaxDatagram.
    if (payload.size() > kMaxDatagram - (saltSize + headerSize + kTagSize)) {
        out.clear();
        return ProtocolError::message_too_large;
    }
    // This may move the vector's storage, so the pointers into it are taken only afterwards.
    out.resize(saltSize + headerSize + payload.size() + kTagSize);
    const std::span<std::uint8_t> salt(out.data(), saltSize);
    AeadSession &session = threadSession();
    error_code ec =
        randomBytes(salt) ? keySession(session, kind, masterKey, salt, true) : cipherUnavailable();
    // The header is sealed where it stands; the payload is read from the caller's memory.
    std::uint8_t *const plain = out.data() + saltSize;
    if (!ec && !session.seal({plain, headerSize}, payload, plain)) {
        ec = cipherUnavailable();
    }
    if (ec) {
        out.clear();
    }
    return ec;
}

DecodedPacket decodePacket(CipherKind kind, std::span<const std::uint8_t> masterKey,
                           std::span<std::uint8_t> packet) {
    DecodedPacket result;
    const std::size_t saltSize = cipherInfo(kind).saltSize;
    // Guards both the salt split and the later subtraction of kTagSize from underflow. A packet of
    // exactly this size passes and is left to the address check.
    if (packet.size() < saltSize + kTagSize) {
        result.error = ProtocolError::malformed;
        return result;
    }
    AeadSession &session = threadSession();
    if (const error_code ec = keySession(session, kind, masterKey, packet.first(saltSize), false)) {
        result.error = ec;
        return result;
    }
    const auto sealed = packet.subspan(saltSize);
    if (!session.open(sealed, sealed.data())) {
        result.error = ProtocolError::decryption_failed;
        return result;
    }
    const std::span<const std::uint8_t> plain(sealed.data(), sealed.size() - kTagSize);
    auto address = parseAddress(plain);
    // A header that is merely cut short is also malformed, since no further bytes of a datagram
    // can follow.
    if (address.status != ParsedAddress::Status::complete) {
        result.error = ProtocolError::malformed;
        return result;
    }
    result.host = std::move(address.host);
    result.port = address.port;
    // Still a view into packet, unlike the host, so the caller must use it before reusing that
    // memory.
    result.payload = plain.subspan(address.size);
    return result;
}

ShadowsocksPacketConn::ShadowsocksPacketConn(udp::socket socket, CipherKind kind,
                                             std::span<const std::uint8_t> masterKey)
    : socket_(std::move(socket)), kind_(kind), masterKey_(masterKey.begin(), masterKey.end()) {}

// The packet is sealed into sealed_ before the first suspension and must stay unchanged until the
// send completes, so calls on one connection must not overlap.
asio::awaitable<error_code> ShadowsocksPacketConn::sendTo(const Destination &destination,
                                                          std::span<const std::uint8_t> payload) {
    // The destination goes to the server as it was asked for: a name is resolved by the server.
    if (const error_code ec =
            encodePacket(kind_, masterKey_, destination.host, destination.port, payload, sealed_)) {
        co_return ec;
    }
    // Sends the same sealed bytes at most twice; a second refusal is returned to the caller.
    for (bool retried = false;; retried = true) {
        auto [ec, sent] = co_await socket_.async_send(asio::buffer(sealed_), asTuple);
        (void)sent;
        // A refusal reported here was left on the socket by an earlier datagram (the server's port
        // was closed then); this one was not sent and may well arrive now.
        if (ec == asio::error::connection_refused && !retried) {
            continue;
        }
        co_return ec;
    }
}

asio::awaitable<IoResult> ShadowsocksPacketConn::receiveFrom(std::span<std::uint8_t> buffer,
                                                             Destination &from) {
    for (;;) {
        // No block is held while the server is quiet; once it is readable, every datagram that
        // waits is taken before the next wait.
        auto [waitError] = co_await socket_.async_wait(udp::socket::wait_read, asTuple);
        // Closing the socket or cancelling the operation ends the wait with an error, and that is
        // how a quiet receive finishes.
        if (waitError) {
            co_return IoResult{waitError, 0};
        }
        // Scoped to one pass of the outer loop: once the socket is drained, the inner break
        // releases the block before the next wait.
        const PooledBlock block = acquireBlock();
        for (;;) {
            // MSG_TRUNC: the datagram's real length, so that a cut one is known as such.
            const ssize_t n =
                ::recv(socket_.native_handle(), block.get(), pooledBlockSize, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if (errno == ECONNREFUSED) {
                    // An earlier datagram found the server's port closed; later ones may not.
                    log::debug("ss udp: the server refused a datagram");
                    continue;
                }
                co_return IoResult{error_code(errno, asio::error::get_system_category()), 0};
            }
            const auto size = static_cast<std::size_t>(n);
            DecodedPacket decoded;
            // With MSG_TRUNC, n can exceed what was stored, so the size must be tested before a
            // span of that length is formed over the block. A zero-length datagram takes the other
            // branch and is dropped as malformed rather than read as end of stream.
            if (size > pooledBlockSize) {
                decoded.error = ProtocolError::message_too_large;
            } else {
                decoded = decodePacket(kind_, masterKey_, {block.get(), size});
            }
            if (decoded.error) {
                // Only the first drop is logged, so a stream of bad datagrams cannot flood the
                // log.
                if (!dropLogged_) {
                    dropLogged_ = true;
                    log::debug("ss udp: dropped a datagram of ", size,
                               " bytes from the server: ", decoded.error.message());
                }
                continue;
            }
            // The payload lies in the pooled block, which is released on return, hence the copy.
            // Bytes beyond the caller's buffer are discarded, as with an ordinary datagram read: a
            // 1500-byte payload into a 1000-byte buffer yields 1000.
            const std::size_t taken = std::min(buffer.size(), decoded.payload.size());
            if (taken > 0) {
                std::memcpy(buffer.data(), decoded.payload.data(), taken);
            }
            error_code notIp;
            // Parsed before the host is moved away. A server may answer with a name, in which case
            // from.ip is left empty and only from.host identifies the sender.
            const auto ip = asio::ip::make_address(decoded.host, notIp);
            from.host = std::move(decoded.host);
            from.port = decoded.port;
            from.ip = notIp ? std::nullopt : std::optional(ip);
            co_return IoResult{error_code{}, taken};
        }
    }
}

void ShadowsocksPacketConn::close() {
    error_code ignored;
    socket_.close(ignored);
}

// server is taken by value so that it lives in the coroutine frame; masterKey and resolver are
// only referred to and must outlive the whole dial.
asio::awaitable<PacketDialResult> dialPacketConn(std::string server, std::uint16_t port, CipherKind kind,
                                                 std::span<const std::uint8_t> masterKey,
                                                 const route::Resolver &resolver) {
    error_code ec;
    auto address = asio::ip::make_address(server, ec);
    if (ec) {
        // Reached only when server is not an IP literal; the string is moved from here and not
        // used again.
        auto [resolveError, addresses] = co_await resolver.resolveAll(std::move(server));
        if (resolveError) {
            co_return PacketDialResult{resolveError, nullptr};
        }
        if (addresses.empty()) {
            co_return PacketDialResult{asio::error::host_not_found, nullptr};
        }
        address = addresses.front();
        ec = {};
    }
    const udp::endpoint endpoint(address, port);
    udp::socket socket(co_await asio::this_coro::executor);
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
        // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only
        // the server's datagrams and reports port refusals, which sendTo() and receiveFrom()
        // handle.
        socket.connect(endpoint, ec);
    }
    if (ec) {
        co_return PacketDialResult{ec, nullptr};
    }
    co_return PacketDialResult{{},
                               std::make_unique<ShadowsocksPacketConn>(std::move(socket), kind, masterKey)};
}

} // namespace talvexlabfw::shadowsocks
