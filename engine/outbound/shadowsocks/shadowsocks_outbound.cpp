/*
 * Turns a checked configuration entry into an outbound that opens encrypted connections through
 * one server. A dial encodes the destination first, then connects either over plain TCP or through
 * the plugin's transport, and hands the encoded header to the stream that encrypts from there on.
 * Nothing but the cipher, the derived key and the server settings is shared between dials.
 */
#include "outbound/shadowsocks/shadowsocks_outbound.hpp"

#include "outbound/shadowsocks/address.hpp"
#include "outbound/shadowsocks/packet.hpp"
#include "outbound/shadowsocks/plugin_stream.hpp"
#include "outbound/shadowsocks/stream.hpp"

#include <boost/asio/this_coro.hpp>

namespace talvexlabfw {
namespace shadowsocks {

// The key length comes from the cipher, so a password gives a different masterKey_ size under
// ciphers with different key sizes.
ShadowsocksOutbound::ShadowsocksOutbound(std::string name, bool udp, std::string server, std::uint16_t port,
                                         CipherKind cipher, std::string_view password, PluginSettings plugin)
    : Outbound(std::move(name), udp), server_(std::move(server)), port_(port), cipher_(cipher),
      masterKey_(deriveMasterKey(password, cipherInfo(cipher).keySize)), plugin_(std::move(plugin)) {}

boost::asio::awaitable<DialResult> ShadowsocksOutbound::dial(const Destination &destination) {
    std::vector<std::uint8_t> header;
    header.reserve(kMaxAddressSize);
    // Encoding comes before connecting, so a destination that cannot be encoded fails without
    // opening a connection.
    if (const auto ec = appendAddress(destination.host, destination.port, header)) {
        co_return DialResult{ec, nullptr};
    }
    if (plugin_.kind != PluginSettings::Kind::none) {
        auto [ec, transport] = co_await dialPluginTransport(plugin_, server_, port_, resolver());
        if (ec) {
            co_return DialResult{ec, nullptr};
        }
        // Named first: g++ 12 mishandles a co_await inside the initializer of a temporary.
        auto executor = co_await boost::asio::this_coro::executor;
        auto stream = std::make_unique<LayeredShadowsocksStream>(std::move(executor), std::move(transport),
                                                                 cipher_, masterKey_, std::move(header));
        co_return DialResult{{}, std::move(stream)};
    }
    auto [ec, socket] = co_await dialTcp(server_, port_, resolver());
    if (ec) {
        co_return DialResult{ec, nullptr};
    }
    // The header has not been sent yet: it leaves with the first write, or alone after kHeaderHold
    // if a read comes first. A wrong password therefore does not fail the dial; it shows up on a
    // later read.
    co_return DialResult{
        {}, std::make_unique<ShadowsocksStream>(std::move(socket), cipher_, masterKey_, std::move(header))};
}

boost::asio::awaitable<PacketDialResult> ShadowsocksOutbound::dialPackets() {
    if (!udp()) {
        co_return co_await Outbound::dialPackets();
    }
    co_return co_await dialPacketConn(server_, port_, cipher_, masterKey_, resolver());
}

} // namespace shadowsocks

// Returns null with error filled in at the first check that fails; on success error is left
// untouched.
std::unique_ptr<Outbound> makeShadowsocksOutbound(const ProxySettings &settings, std::string &error) {
    const auto cipher = shadowsocks::findCipher(settings.cipher);
    if (!cipher) {
        error = "unsupported cipher: " + settings.cipher;
        return nullptr;
    }
    if (settings.password.empty()) {
        error = "missing password";
        return nullptr;
    }
    // Port 0 counts as not configured.
    if (settings.server.empty() || settings.port == 0) {
        error = "missing server or port";
        return nullptr;
    }
    return std::make_unique<shadowsocks::ShadowsocksOutbound>(settings.name, settings.udp, settings.server,
                                                              settings.port, cipher->kind, settings.password,
                                                              settings.plugin);
}

} // namespace talvexlabfw
