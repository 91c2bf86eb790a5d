/*
 * Opens a TLS connection to a server, sends one request carrying the password hash and the
 * destination, and then passes plain bytes through the TLS stream. Whatever stays the same for all
 * dials (hash, server name, ALPN list, TLS context) is prepared once in the constructor; dial
 * applies the per-connection settings, which must be in place before the handshake. The request
 * follows only after the handshake succeeds, so the hash never travels outside TLS.
 */
#include "outbound/trojan.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "outbound/shadowsocks/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>

namespace talvexlabfw {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

namespace {

class TrojanStream final : public Stream {
public:
    explicit TrojanStream(ssl::stream<asio::ip::tcp::socket> tls) : tls_(std::move(tls)) {}

    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        auto [ec, size] = co_await tls_.async_read_some(buffer, asTuple);
        // A server that closes without TLS's close_notify has still ended its stream.
        if (ec == ssl::error::stream_truncated) {
            ec = asio::error::eof;
        }
        co_return IoResult{ec, size};
    }

    asio::awaitable<error_code> writeAll(asio::const_buffer data) override {
        auto [ec, written] = co_await asio::async_write(tls_, data, asTuple);
        (void)written;
        co_return ec;
    }

    // Sends nothing and reports success: the server sees the end of our data only when the
    // connection closes, and reading can go on until then.
    error_code shutdownWrite() override { return {}; }

    // Closes the TCP socket directly, without a TLS closing exchange that would have to be
    // awaited; pending operations end with an error.
    void close() override {
        error_code ignored;
        tls_.lowest_layer().close(ignored);
    }

private:
    ssl::stream<asio::ip::tcp::socket> tls_;
};

} // namespace

// SHA-224 gives 28 bytes, so the text is 56 lowercase hex digits; a byte 0xaf becomes "af", high
// half first.
std::string trojanPasswordHash(std::string_view password) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(password.data(), password.size(), digest.data(), &size, EVP_sha224(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

TrojanOutbound::TrojanOutbound(const ProxySettings &settings)
    : Outbound(settings.name, settings.udp), settings_(settings),
      serverName_(settings.sni.empty() ? settings.server : settings.sni),
      passwordHash_(trojanPasswordHash(settings.password)), tls_(ssl::context::tls_client) {
    for (const auto &protocol : settings.alpn) { // length-prefixed names, as TLS carries them
        // For example, "h2" and "http/1.1" become 12 bytes: 2, "h2", 8, "http/1.1".
        alpnWire_.push_back(static_cast<unsigned char>(protocol.size()));
        alpnWire_.insert(alpnWire_.end(), protocol.begin(), protocol.end());
    }
    // With these versions off, TLS 1.2 is the oldest that can be negotiated.
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (settings.skipCertVerify) {
        tls_.set_verify_mode(ssl::verify_none);
    } else {
        error_code ec;
        tls_.set_default_verify_paths(ec);
        if (ec) {
            // Not fatal here, but verification stays on below, so a certificate that leads to no
            // trusted root fails the handshake.
            log::warning("trojan \"", settings.name, "\": no system trust store: ", ec.message());
        }
        tls_.set_verify_mode(ssl::verify_peer);
    }
}

asio::awaitable<DialResult> TrojanOutbound::dial(const Destination &destination) {
    // The request is the hash, CR LF, a byte 1, the encoded address, CR LF. It is built before
    // connecting, so an address that cannot be encoded costs no connection.
    std::vector<std::uint8_t> request(passwordHash_.begin(), passwordHash_.end());
    request.insert(request.end(), {'\r', '\n', 1});
    if (const auto ec = shadowsocks::appendAddress(destination.host, destination.port, request)) {
        co_return DialResult{ec, nullptr};
    }
    request.insert(request.end(), {'\r', '\n'});

    auto [ec, socket] = co_await dialTcp(settings_.server, settings_.port, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), tls_);
    error_code literal;
    asio::ip::make_address(serverName_, literal);
    // An error from make_address means serverName_ is not an IP address, which is the case where
    // it may be sent as SNI.
    if (literal) { // SNI carries names only
        SSL_set_tlsext_host_name(tls.native_handle(), serverName_.c_str());
    }
    if (!alpnWire_.empty()) {
        SSL_set_alpn_protos(tls.native_handle(), alpnWire_.data(), static_cast<unsigned>(alpnWire_.size()));
    }
    if (!settings_.skipCertVerify) {
        // The chain check alone would accept a valid certificate issued for another host; this
        // ties it to serverName_, and has to be set before the handshake.
        tls.set_verify_callback(ssl::host_name_verification(serverName_));
    }
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, asTuple);
    if (!ec) {
        // No reply is awaited, so a dial succeeds once the request is written; a refusal by the
        // server appears on a later read or write.
        std::tie(ec, std::ignore) = co_await asio::async_write(tls, asio::buffer(request), asTuple);
    }
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    co_return DialResult{{}, std::make_unique<TrojanStream>(std::move(tls))};
}

} // namespace talvexlabfw
