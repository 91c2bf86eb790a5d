#pragma once

#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/codec.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

// Shadowsocks through a plugin transport (simple-obfs, v2ray-plugin): the transport is a Stream
// to the server, and the encrypted Shadowsocks stream runs inside it.
namespace talvexlabfw::shadowsocks {

// Connects to the server and opens the plugin's transport over it: TCP (and TLS) connect plus,
// for websocket, the upgrade handshake. simple-obfs sends its disguise with the first bytes.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::unique_ptr<Stream>>>
dialPluginTransport(const PluginSettings &plugin, const std::string &server, std::uint16_t port,
                    const route::Resolver &resolver);

// The Shadowsocks AEAD stream over any transport Stream. The target address goes out with the
// first write; a read before any write sends it alone after kHeaderHold (see ShadowsocksStream).
class LayeredShadowsocksStream final : public Stream {
public:
    LayeredShadowsocksStream(boost::asio::any_io_executor executor, std::unique_ptr<Stream> transport,
                             CipherKind kind, std::span<const std::uint8_t> masterKey,
                             std::vector<std::uint8_t> addressHeader);

    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer data) override;
    boost::system::error_code shutdownWrite() override;
    void close() override;

    static constexpr std::chrono::milliseconds kHeaderHold{10};

private:
    enum class Header { pending, sending, sent };
    boost::asio::awaitable<boost::system::error_code> sendHeaderForRead();

    std::unique_ptr<Stream> transport_;
    Encoder encoder_;
    Decoder decoder_;
    std::vector<std::uint8_t> header_;
    Header headerState_ = Header::pending;
    boost::asio::steady_timer headerWait_;
    std::vector<std::uint8_t> sealed_;
    std::vector<std::uint8_t> received_; // transport bytes not yet decoded: [receivedBegin_, end)
    std::size_t receivedBegin_ = 0;
    std::vector<std::uint8_t> plain_; // decoded text not yet read: [plainBegin_, plainEnd_)
    std::size_t plainBegin_ = 0;
    std::size_t plainEnd_ = 0;
};

} // namespace talvexlabfw::shadowsocks
