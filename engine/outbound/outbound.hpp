#pragma once

#include "common/address_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

// Outbounds: the ways the engine reaches a destination (DIRECT, REJECT, upstream proxies such as ss,
// socks5 and http). Every connection coroutine dials one outbound and relays between the inbound
// socket and the Stream it gets back.
namespace talvexlabfw {

namespace route {
class Resolver;
}

// Where a connection wants to go. `host` is a domain or an IP literal (no brackets); `ip` is set when
// the host is an IP literal or the router already resolved the domain (dialers may reuse it).
struct Destination {
    std::string host;
    std::uint16_t port = 0;
    std::optional<boost::asio::ip::address> ip;

    bool isIp() const { return ip.has_value() && host == addressText(*ip); }
};

// A destination as a client names it: an IP literal (any text form) gets `ip` and its canonical
// text, anything else stays a domain.
Destination makeDestination(const std::string &host, std::uint16_t port);
// "host:port", "[v6]:port" for logs and keys.
std::string describe(const Destination &destination);

// Result of a read: (error, bytes). End of stream is boost::asio::error::eof with 0 bytes.
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// A bidirectional byte stream to the destination. Used by one connection coroutine: at most one
// readSome and one writeAll are in flight at a time (one per relay direction), never two of a kind.
// All operations honour asio per-operation cancellation (the caller's deadlines cancel them).
class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte into `buffer`, or reports an error (eof at the orderly end).
    virtual boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) = 0;
    // Writes all of `data` (after any protocol framing); an error leaves the stream unusable.
    virtual boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer data) = 0;
    // Half-close: nothing more will be written (TCP FIN toward the peer after pending data).
    virtual boost::system::error_code shutdownWrite() = 0;
    // Closes at once and cancels pending operations. Safe to call more than once.
    virtual void close() = 0;
    // Completes when readSome would find something without waiting for the network (or with an
    // error), so that a caller can leave its buffer unallocated while the stream is quiet. Streams
    // that cannot tell complete at once.
    virtual boost::asio::awaitable<boost::system::error_code> waitReadable() {
        co_return boost::system::error_code{};
    }
    // The plain TCP socket when bytes pass through unchanged (DIRECT, socks5/http after their
    // handshake), so the relay can move them without copying through user space; else nullptr.
    virtual boost::asio::ip::tcp::socket *plainSocket() { return nullptr; }
};

// A Stream over a plain TCP socket.
class TcpStream final : public Stream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer data) override;
    boost::system::error_code shutdownWrite() override;
    void close() override;
    boost::asio::ip::tcp::socket *plainSocket() override { return &socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

struct DialResult {
    boost::system::error_code error;
    std::unique_ptr<Stream> stream; // set exactly when !error
};

// Datagrams between one UDP association (a SOCKS5 UDP ASSOCIATE) and its destinations through
// one outbound. Used by one association: at most one sendTo and one receiveFrom in flight at a
// time. Both honour asio per-operation cancellation.
class PacketConn {
public:
    virtual ~PacketConn() = default;
    // Sends one datagram to `destination` (a domain or an IP literal; `ip` when already known).
    virtual boost::asio::awaitable<boost::system::error_code>
    sendTo(const Destination &destination, std::span<const std::uint8_t> payload) = 0;
    // Waits for the next datagram from any destination: its payload goes to `buffer` (a longer
    // one is cut to its size), `from` says who sent it (host as an IP literal or as the proxy
    // server reported it). Datagrams that fail their checks (a wrong tag, a bad header) are
    // dropped and the wait goes on; an error means the conn is unusable.
    virtual boost::asio::awaitable<IoResult> receiveFrom(std::span<std::uint8_t> buffer,
                                                         Destination &from) = 0;
    // Closes at once and cancels pending operations. Safe to call more than once.
    virtual void close() = 0;
};

struct PacketDialResult {
    boost::system::error_code error;
    std::unique_ptr<PacketConn> conn; // set exactly when !error
};

// The largest datagram payload an association carries (a UDP datagram's limit).
inline constexpr std::size_t kMaxDatagram = 65'507;

// A Shadowsocks plugin: the transport that carries the encrypted stream to the server.
struct PluginSettings {
    enum class Kind {
        none,
        obfsHttp,  // simple-obfs, obfs=http: an HTTP upgrade request before the first bytes
        obfsTls,   // simple-obfs, obfs=tls: a TLS look-alike (ClientHello, application records)
        websocket, // v2ray-plugin, mode=websocket: WebSocket (optionally over TLS)
    };
    Kind kind = Kind::none;
    std::string host;                           // obfs: Host / SNI; websocket: Host header and SNI
    std::string path = "/";                     // websocket: request path
    bool tls = false;                           // websocket: TLS under the WebSocket
    bool skipCertVerify = false;                // websocket with TLS: accept any certificate
    bool mux = true;                            // websocket: Mux.Cool framing (as the server expects)
    std::map<std::string, std::string> headers; // websocket: extra upgrade request headers
};

// One proxy entry of the configuration, as parsed (fields a type does not use stay empty).
struct ProxySettings {
    std::string name;
    std::string type; // "ss", "socks5", "http", "trojan"
    std::string server;
    std::uint16_t port = 0;
    bool udp = false;
    std::string cipher;                         // ss
    std::string password;                       // ss, socks5, http, trojan
    std::string username;                       // socks5, http
    std::map<std::string, std::string> headers; // http: extra CONNECT request headers
    std::string sni;                            // trojan: the TLS server name (default: server)
    bool skipCertVerify = false;                // trojan: accept any certificate
    std::vector<std::string> alpn;              // trojan: ALPN protocols offered, in order
    PluginSettings plugin;                      // ss: the plugin transport, if any
};

// A delay measurement kept for the controller (`history`, `alive`).
struct DelaySample {
    std::chrono::system_clock::time_point time;
    std::uint32_t delayMs = 0; // 0 = the test failed
};

class Outbound {
public:
    Outbound(std::string name, bool udp) : name_(std::move(name)), udp_(udp) {}
    virtual ~Outbound() = default;
    Outbound(const Outbound &) = delete;
    Outbound &operator=(const Outbound &) = delete;

    const std::string &name() const { return name_; }
    bool udp() const { return udp_; }
    // The controller's type name: "Direct", "Reject", "Shadowsocks", "Socks5", "Http", or a group's.
    virtual std::string_view typeName() const = 0;
    // True for select / url-test / fallback / GLOBAL.
    virtual bool isGroup() const { return false; }

    // Opens a stream to `destination` through this outbound. The caller puts a deadline on it by
    // cancelling; implementations must stop promptly when cancelled and must not throw for network
    // or protocol failures (they report them in DialResult::error).
    virtual boost::asio::awaitable<DialResult> dial(const Destination &destination) = 0;
    // Opens a datagram path through this outbound for one UDP association. Outbounds that carry
    // no UDP (or whose entry says `udp: false`) answer ProtocolError::unsupported_command.
    virtual boost::asio::awaitable<PacketDialResult> dialPackets();

    // The resolver for the names this outbound dials (its server, or DIRECT's destinations); the
    // system resolver until the model sets the configuration's, once, before the first dial.
    void setResolver(std::shared_ptr<const route::Resolver> resolver) { resolver_ = std::move(resolver); }
    const route::Resolver &resolver() const;

    // Delay history (last 10 tests) and liveness; thread-safe, not on the relay path.
    void recordDelay(std::uint32_t delayMs); // 0 records a failure
    std::vector<DelaySample> history() const;
    bool alive() const;
    std::optional<std::uint32_t> lastDelay() const; // nullopt: never tested or last test failed

private:
    std::string name_;
    bool udp_;
    mutable std::mutex historyMutex_;
    std::vector<DelaySample> history_;
    bool alive_ = true;
    std::shared_ptr<const route::Resolver> resolver_;
};

// Resolves `host` (domain or IP literal) through `resolver` and connects to the first address that
// answers, with TCP_NODELAY set. Honours cancellation. Used by DIRECT and by every proxy to reach
// its server.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
dialTcp(std::string host, std::uint16_t port, const route::Resolver &resolver);

// The Shadowsocks outbound (implemented in outbound/shadowsocks/): creates it for an "ss" entry.
// Returns nullptr and fills `error` (e.g. "unsupported cipher: x") when the settings are unusable.
std::unique_ptr<Outbound> makeShadowsocksOutbound(const ProxySettings &settings, std::string &error);

} // namespace talvexlabfw
