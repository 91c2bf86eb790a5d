/*
 * Reaches a destination through a SOCKS5 or HTTP proxy and returns the connected socket as a
 * stream, or a datagram conn for a SOCKS5 relay. Both protocols dial the configured server, send a
 * request on that socket and read the reply to its exact end, because bytes after it already
 * belong to the tunnel. The SOCKS5 handshake is shared: a stream dial and a UDP association differ
 * in the command byte and in whether the bound address in the reply is used. Failures come back as
 * an error code beside a null conn.
 */
#include "outbound/upstream_proxy.hpp"

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "outbound/shadowsocks/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

namespace talvexlabfw {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string hostForRequest(const Destination &destination) {
    // A host with a colon is taken as an IPv6 literal and bracketed, so that its own colons cannot
    // be confused with the port's: 2001:db8::1 with port 443 becomes [2001:db8::1]:443.
    if (destination.host.find(':') != std::string::npos) {
        return "[" + destination.host + "]:" + std::to_string(destination.port);
    }
    return destination.host + ":" + std::to_string(destination.port);
}

} // namespace

std::vector<std::uint8_t> encodeSocks5Connect(const Destination &destination) {
    std::vector<std::uint8_t> out = {5, 1, 0};
    error_code ec;
    // Parsing doubles as the test for a literal: a host that make_address rejects is sent as a
    // domain name, for the proxy to resolve.
    auto address = asio::ip::make_address(destination.host, ec);
    if (!ec && address.is_v4()) {
        out.push_back(1);
        auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (!ec) {
        out.push_back(4);
        auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(3);
        // The length field is one byte, so a name is cut at 255 bytes. The insert below takes its
        // count from out.back(), which keeps the length and the copied bytes equal.
        out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(destination.host.size(), 255)));
        out.insert(out.end(), destination.host.begin(), destination.host.begin() + out.back());
    }
    // Network byte order: port 443 is 0x01BB, so 1 then 187.
    out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
    out.push_back(static_cast<std::uint8_t>(destination.port & 0xff));
    return out;
}

std::string encodeHttpConnect(const Destination &destination, const ProxySettings &settings) {
    std::string target = hostForRequest(destination);
    std::string head = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!settings.username.empty() || !settings.password.empty()) {
        head += "Proxy-Authorization: Basic " + base64Encode(settings.username + ":" + settings.password) +
                "\r\n";
    }
    for (const auto &[name, value] : settings.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue; // a header that would split the request is dropped
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    return head;
}

int parseHttpStatus(std::string_view head) {
    // "HTTP/1.1 200" is the shortest head accepted: eight bytes of version, the space at index 8,
    // the digits at 9 to 11. The size test runs before head[8] is read. A code such as "20x" stops
    // the number at index 11 and gives -1.
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
        return -1;
    }
    int status = 0;
    auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (ec != std::errc() || end != head.data() + 12) {
        return -1;
    }
    return status;
}

Socks5Outbound::Socks5Outbound(const ProxySettings &settings)
    : Outbound(settings.name, settings.udp), settings_(settings) {}

namespace {

// What a SOCKS5 server answered to a request: the bound address (its relay, for UDP ASSOCIATE).
struct Socks5Reply {
    error_code error;
    asio::ip::tcp::socket socket;
    std::optional<asio::ip::address> boundAddress; // nothing when the server named a host
    std::uint16_t boundPort = 0;
};

// Greets the server, authenticates when the entry has credentials and sends one request
// (`command` 1 CONNECT or 3 UDP ASSOCIATE) for `destination`.
asio::awaitable<Socks5Reply> socks5Request(const ProxySettings &settings, const route::Resolver &resolver,
                                           std::uint8_t command, const Destination &destination,
                                           const std::string &name) {
    // The socket moves into the result whether or not the dial worked, so each return hands the
    // caller one object, and dropping it closes the connection.
    auto [ec, socket] = co_await dialTcp(settings.server, settings.port, resolver);
    Socks5Reply result{ec, std::move(socket), std::nullopt, 0};
    if (ec) {
        co_return result;
    }
    auto &control = result.socket;
    bool withPassword = !settings.username.empty() || !settings.password.empty();
    // One method is offered, username/password (2) with credentials and none (0) without, so the
    // only acceptable choice in the answer is greeting[2]. The fourth byte is filler: the write
    // sends three.
    std::array<std::uint8_t, 4> greeting = {5, 1, withPassword ? std::uint8_t{2} : std::uint8_t{0}, 0};
    std::tie(ec, std::ignore) =
        co_await asio::async_write(control, asio::buffer(greeting.data(), 3), tuple_awaitable);
    std::array<std::uint8_t, 2> choice{};
    if (!ec) {
        std::tie(ec, std::ignore) = co_await asio::async_read(control, asio::buffer(choice), tuple_awaitable);
    }
    if (!ec && choice[0] != 5) {
        ec = ProtocolError::unsupported_version;
    } else if (!ec && (choice[1] == 0xff || choice[1] != greeting[2])) {
        ec = ProtocolError::no_acceptable_method;
    }
    if (!ec && withPassword) {
        std::vector<std::uint8_t> auth = {1};
        // Each length travels in one byte, hence the cut at 255. "user" and "pass" make 11 bytes:
        // 1, 4, the name, 4, the password.
        auto user = settings.username.substr(0, 255), password = settings.password.substr(0, 255);
        auth.push_back(static_cast<std::uint8_t>(user.size()));
        auth.insert(auth.end(), user.begin(), user.end());
        auth.push_back(static_cast<std::uint8_t>(password.size()));
        auth.insert(auth.end(), password.begin(), password.end());
        std::tie(ec, std::ignore) = co_await asio::async_write(control, asio::buffer(auth), tuple_awaitable);
        std::array<std::uint8_t, 2> status{};
        if (!ec) {
            std::tie(ec, std::ignore) =
                co_await asio::async_read(control, asio::buffer(status), tuple_awaitable);
        }
        if (!ec && status[1] != 0) {
            ec = ProtocolError::authentication_failed;
        }
    }
    if (ec) {
        result.error = ec;
        co_return result;
    }
    auto request = encodeSocks5Connect(destination);
    // encodeSocks5Connect has put CONNECT here. UDP ASSOCIATE uses the same layout, so replacing
    // this byte is enough.
    request[1] = command;
    std::tie(ec, std::ignore) = co_await asio::async_write(control, asio::buffer(request), tuple_awaitable);
    // Reply: VER REP RSV ATYP, then the bound address (length by type) and port.
    std::array<std::uint8_t, 262> reply{};
    // Five bytes exist in each reply form: the four-byte header and the first address byte, which
    // for a name is its length and so tells how much is left to read.
    if (!ec) {
        std::tie(ec, std::ignore) =
            co_await asio::async_read(control, asio::buffer(reply.data(), 5), tuple_awaitable);
    }
    if (!ec && reply[0] != 5) {
        ec = ProtocolError::unsupported_version;
    } else if (!ec && reply[1] != 0) {
        log::debug("socks5 upstream ", name, " refused ", destination.host, ": reply ", int(reply[1]));
        ec = ProtocolError::upstream_refused;
    }
    std::size_t rest = 0; // bytes after the first five
    if (!ec) {
        switch (reply[3]) {
        case 1:
            // One address byte is among the first five already, which leaves three of address and
            // two of port.
            rest = 4 - 1 + 2;
            break;
        case 4:
            rest = 16 - 1 + 2;
            break;
        case 3:
            // The name's length is at most 255, so rest is at most 257, and 5 + 257 exactly fills
            // the 262-byte buffer.
            rest = reply[4] + 2;
            break;
        default:
            ec = ProtocolError::unsupported_address;
        }
    }
    if (!ec) {
        std::tie(ec, std::ignore) =
            co_await asio::async_read(control, asio::buffer(reply.data() + 5, rest), tuple_awaitable);
    }
    if (ec) {
        result.error = ec;
        co_return result;
    }
    // The port is the last two bytes read. For IPv4 rest is 5 and portAt is 8, just after the
    // address in bytes 4 to 7; for an 11-byte name rest is 13 and portAt is 16.
    const std::size_t portAt = 5 + rest - 2;
    result.boundPort = static_cast<std::uint16_t>(reply[portAt] << 8 | reply[portAt + 1]);
    if (reply[3] == 1) {
        result.boundAddress = asio::ip::address_v4({reply[4], reply[5], reply[6], reply[7]});
    } else if (reply[3] == 4) {
        asio::ip::address_v6::bytes_type bytes{};
        std::copy_n(reply.begin() + 4, 16, bytes.begin());
        result.boundAddress = asio::ip::address_v6(bytes);
    }
    co_return result;
}

// Datagrams through a SOCKS5 server's UDP relay: each one behind the SOCKS5 UDP header, sent to
// the relay the server named. The association lives as long as its control connection, which
// is held here; when the server closes it, the conn ends.
class Socks5PacketConn final : public PacketConn {
public:
    // Takes over both sockets. The UDP one must already be connected to the relay, because sendTo
    // passes no endpoint.
    Socks5PacketConn(asio::ip::tcp::socket control, asio::ip::udp::socket socket)
        : control_(std::move(control)), socket_(std::move(socket)) {
        error_code ignored;
        socket_.non_blocking(true, ignored); // receives follow a readiness wait
    }

    asio::awaitable<error_code> sendTo(const Destination &destination,
                                       std::span<const std::uint8_t> payload) override {
        // Two reserved bytes, then fragment number 0 for a whole datagram. The send reads out_
        // until it completes, so one sendTo must finish before the next begins.
        out_.assign({0, 0, 0});
        if (const auto ec = shadowsocks::appendAddress(destination.host, destination.port, out_)) {
            co_return ec;
        }
        std::array<asio::const_buffer, 2> datagram = {asio::buffer(out_),
                                                      asio::buffer(payload.data(), payload.size())};
        auto [ec, sent] = co_await socket_.async_send(datagram, tuple_awaitable);
        (void)sent;
        co_return ec;
    }

    asio::awaitable<IoResult> receiveFrom(std::span<std::uint8_t> buffer, Destination &from) override {
        // 262 is the longest header: three bytes of prefix, the address type, the name's length,
        // 255 bytes of name and two of port.
        in_.resize(kMaxDatagram + 262);
        while (true) {
            // Whichever wait finishes first cancels the other, so a closed association is noticed
            // even while no datagram arrives.
            auto ready = co_await (socket_.async_wait(asio::ip::udp::socket::wait_read, tuple_awaitable) ||
                                   control_.async_wait(asio::ip::tcp::socket::wait_read, tuple_awaitable));
            // Readability of the control connection counts as its end without a read, so a byte
            // sent there ends the conn just as a close does.
            if (ready.index() == 1) {
                co_return IoResult{asio::error::eof, 0}; // the server ended the association
            }
            if (auto [waitError] = std::get<0>(ready); waitError) {
                co_return IoResult{waitError, 0};
            }
            error_code ec;
            const std::size_t size = socket_.receive(asio::buffer(in_), 0, ec);
            // would_block means the wake-up brought no datagram; connection_refused is the ICMP
            // answer to an earlier send, reported on a connected UDP socket. Neither ends the
            // association.
            if (ec == asio::error::would_block || ec == asio::error::connection_refused) {
                continue;
            }
            if (ec) {
                co_return IoResult{ec, 0};
            }
            // RSV RSV FRAG, then the sender's address; fragments and damage are dropped.
            if (size < 4 || in_[0] != 0 || in_[1] != 0 || in_[2] != 0) {
                continue;
            }
            auto sender = shadowsocks::parseAddress(std::span<const std::uint8_t>(in_.data() + 3, size - 3));
            if (sender.status != shadowsocks::ParsedAddress::Status::complete) {
                continue;
            }
            const std::size_t start = 3 + sender.size;
            // A buffer shorter than the payload receives its beginning, and the remainder of the
            // datagram is lost.
            const std::size_t taken = std::min(buffer.size(), size - start);
            std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(start), taken, buffer.begin());
            error_code notIp;
            const auto ip = asio::ip::make_address(sender.host, notIp);
            from = Destination{std::move(sender.host), sender.port, notIp ? std::nullopt : std::optional(ip)};
            co_return IoResult{error_code{}, taken};
        }
    }

    void close() override {
        error_code ignored;
        socket_.close(ignored);
        control_.close(ignored);
    }

private:
    asio::ip::tcp::socket control_;
    asio::ip::udp::socket socket_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_;
};

} // namespace

asio::awaitable<DialResult> Socks5Outbound::dial(const Destination &destination) {
    auto reply = co_await socks5Request(settings_, resolver(), 1, destination, name());
    if (reply.error) {
        co_return DialResult{reply.error, nullptr};
    }
    co_return DialResult{{}, std::make_unique<TcpStream>(std::move(reply.socket))};
}

asio::awaitable<PacketDialResult> Socks5Outbound::dialPackets() {
    if (!udp()) {
        co_return PacketDialResult{ProtocolError::unsupported_command, nullptr};
    }
    // The client's own address is not known before its first datagram: zeros, as RFC 1928 allows.
    const Destination any{"0.0.0.0", 0, asio::ip::address_v4::any()};
    auto reply = co_await socks5Request(settings_, resolver(), 3, any, name());
    if (reply.error) {
        co_return PacketDialResult{reply.error, nullptr};
    }
    error_code ec;
    // An error here is not returned at once: ec stays set, the open and connect below are skipped,
    // and the check after them returns it.
    const auto server = reply.socket.remote_endpoint(ec);
    // A relay at "any address" means the server's own address.
    asio::ip::address relayAddress = reply.boundAddress ? *reply.boundAddress : server.address();
    if (relayAddress.is_unspecified()) {
        relayAddress = server.address();
    }
    const asio::ip::udp::endpoint relay(relayAddress, reply.boundPort);
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    if (!ec) {
        socket.open(relay.protocol(), ec);
    }
    if (!ec) {
        // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only
        // the relay's datagrams and sends need no address.
        socket.connect(relay, ec);
    }
    if (ec) {
        co_return PacketDialResult{ec, nullptr};
    }
    // The control socket moves into the conn because closing it would end the association on the
    // server.
    co_return PacketDialResult{
        {}, std::make_unique<Socks5PacketConn>(std::move(reply.socket), std::move(socket))};
}

HttpOutbound::HttpOutbound(const ProxySettings &settings)
    : Outbound(settings.name, settings.udp), settings_(settings) {}

asio::awaitable<DialResult> HttpOutbound::dial(const Destination &destination) {
    auto [ec, socket] = co_await dialTcp(settings_.server, settings_.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    std::string request = encodeHttpConnect(destination, settings_);
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    // Read the response head without consuming bytes past it: peek, find the blank line, then
    // take exactly the head. Whatever follows belongs to the tunnel.
    constexpr std::size_t maxHead = 16 * 1024;
    // Both the peek window and the limit: a head that fills all 16384 bytes without a blank line
    // is refused as too large.
    std::string head(maxHead, '\0');
    std::size_t seen = 0;
    while (true) {
        std::tie(ec) = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, tuple_awaitable);
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        std::size_t peeked = socket.receive(asio::buffer(head), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block) {
            continue; // woken with nothing there yet (the socket is non-blocking)
        }
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        if (peeked == 0) {
            co_return DialResult{asio::error::eof, nullptr};
        }
        // Each peek returns the earlier bytes again with the new ones behind them, so the search
        // covers the whole window and finds a blank line that arrived in two pieces.
        auto end = std::string_view(head.data(), peeked).find("\r\n\r\n");
        if (end != std::string_view::npos) {
            // The extra 4 covers the CRLF CRLF itself. The peek has shown that these bytes are
            // present, and reading exactly this many leaves the tunnel's first bytes in the socket
            // for TcpStream.
            std::size_t length = end + 4;
            std::tie(ec, std::ignore) =
                co_await asio::async_read(socket, asio::buffer(head.data(), length), tuple_awaitable);
            if (ec) {
                co_return DialResult{ec, nullptr};
            }
            int status = parseHttpStatus(std::string_view(head.data(), length));
            if (status < 0) {
                co_return DialResult{ProtocolError::malformed, nullptr};
            }
            if (status == 407) {
                co_return DialResult{ProtocolError::authentication_required, nullptr};
            }
            // Integer division accepts 200 to 299. 407 is tested earlier because here it would
            // count as a plain refusal.
            if (status / 100 != 2) {
                log::debug("http upstream ", name(), " answered ", status, " for ", destination.host);
                co_return DialResult{ProtocolError::upstream_refused, nullptr};
            }
            co_return DialResult{{}, std::make_unique<TcpStream>(std::move(socket))};
        }
        if (peeked >= maxHead) {
            co_return DialResult{ProtocolError::message_too_large, nullptr};
        }
        if (peeked == seen) {
            // Nothing new arrived since the last peek (spurious wake-up): wait for more.
            asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(1));
            // Peeked bytes stay in the receive buffer, so the next wait_read completes at once
            // even if nothing was added. Without this pause the loop would spin until the rest of
            // the head arrives.
            co_await pause.async_wait(tuple_awaitable);
        }
        seen = peeked;
    }
}

} // namespace talvexlabfw
