#include "outbound/shadowsocks/stream.hpp"

#include "common/error.hpp"
#include "common/socket_io.hpp"
#include "outbound/shadowsocks/address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace talvexlabfw::shadowsocks {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkOverhead = ShadowsocksStream::kChunkOverhead;
constexpr std::size_t kSealedCapacity = pooledBlockSize;
// Four whole chunks at most per socket read: what they open to fills a relay buffer exactly, so
// a steady download goes out in 64 KiB sends, not in a 64 KiB send and a lone chunk after it.
constexpr std::size_t kReceiveCapacity = 4 * (kMaxPayload + kChunkOverhead);
static_assert(kReceiveCapacity <= pooledBlockSize);
static_assert(Encoder::sealedSizeBound(ShadowsocksStream::kWriteSlice, kMaxKeySize) <= kSealedCapacity);

// While the server streams full chunks, the socket wakes us once eight of them are there (two
// receive blocks, two 64 KiB relay sends) instead of for each; a server that pauses with fewer
// buffered is held up by at most a millisecond.
constexpr ReceiveBatching::Settings kBatching{
    .piece = kMaxPayload,
    .raiseAfter = kReceiveCapacity,
    .mark = 128 * 1024,
    .hold = std::chrono::milliseconds(1),
};

} // namespace

ShadowsocksStream::ShadowsocksStream(asio::ip::tcp::socket socket, CipherKind kind,
                                     std::span<const std::uint8_t> masterKey,
                                     std::vector<std::uint8_t> addressHeader)
    : socket_(std::move(socket)), batching_(socket_.get_executor(), socket_.native_handle(), kBatching),
      encoder_(kind, masterKey), decoder_(kind, masterKey), header_(std::move(addressHeader)),
      headerDone_(socket_.get_executor()) {}

std::size_t ShadowsocksStream::takePlain(asio::mutable_buffer buffer) {
    const std::size_t size = std::min(buffer.size(), plainEnd_ - plainBegin_);
    std::memcpy(buffer.data(), plain_.get() + plainBegin_, size);
    plainBegin_ += size;
    return size;
}

asio::awaitable<IoResult> ShadowsocksStream::readSome(asio::mutable_buffer buffer) {
    if (buffer.size() == 0) {
        co_return IoResult{error_code{}, 0};
    }
    if (plainBegin_ < plainEnd_) {
        co_return IoResult{error_code{}, takePlain(buffer)};
    }
    if (!headerSent_) {
        // The server answers nothing before it knows the target.
        if (const error_code ec = co_await sendHeaderAlone()) {
            co_return IoResult{ec, 0};
        }
    }
    // Large caller buffers receive the plain text directly; small ones go through plain_.
    const bool direct = buffer.size() >= kMaxPayload;
    if (!direct && !plain_) {
        plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPayload);
    }
    const std::span<std::uint8_t> out =
        direct ? std::span(static_cast<std::uint8_t *>(buffer.data()), buffer.size())
               : std::span(plain_.get(), kMaxPayload);
    for (;;) {
        if (receivedBegin_ < receivedEnd_) {
            const auto result =
                decoder_.decode({received_.get() + receivedBegin_, receivedEnd_ - receivedBegin_}, out);
            receivedBegin_ += result.consumed;
            if (receivedBegin_ == receivedEnd_) {
                receivedBegin_ = receivedEnd_ = 0;
                received_.reset(); // a partial unit stays in the decoder; the block goes back
            }
            if (result.produced > 0) {
                if (direct) {
                    co_return IoResult{error_code{}, result.produced};
                }
                plainBegin_ = 0;
                plainEnd_ = result.produced;
                co_return IoResult{error_code{}, takePlain(buffer)};
            }
            if (result.error) {
                co_return IoResult{result.error, 0};
            }
        }
        if (receiveEnd_) {
            co_return IoResult{receiveEnd_, 0};
        }
        if (!receiveNow()) {
            if (const error_code ec = co_await waitForServer()) {
                co_return IoResult{ec, 0};
            }
        }
    }
}

bool ShadowsocksStream::receiveNow() {
    if (receiveEnd_) {
        return true;
    }
    if (!received_) {
        received_ = acquireBlock();
    }
    if (receivedBegin_ > 0) { // keep the undecoded tail at the front
        std::memmove(received_.get(), received_.get() + receivedBegin_, receivedEnd_ - receivedBegin_);
        receivedEnd_ -= receivedBegin_;
        receivedBegin_ = 0;
    }
    auto [ec, size] = socket_io::tryReceive(
        socket_, asio::buffer(received_.get() + receivedEnd_, kReceiveCapacity - receivedEnd_));
    if (ec == asio::error::would_block) {
        if (receivedEnd_ == 0) {
            received_.reset(); // nothing held while the server is quiet
        }
        return false;
    }
    if (ec == asio::error::eof) {
        if (!anythingReceived_) {
            // Closed without a word: the server refused us (wrong password or cipher) or could
            // not reach the target.
            ec = ProtocolError::upstream_refused;
        } else if (!decoder_.atChunkBoundary()) {
            ec = ProtocolError::malformed; // cut off inside a chunk
        }
    }
    if (ec) {
        receiveEnd_ = ec;
        return true;
    }
    anythingReceived_ = true;
    lastReceiveFilled_ = receivedEnd_ + size == kReceiveCapacity;
    receivedEnd_ += size;
    batching_.received(size);
    return true;
}

asio::awaitable<error_code> ShadowsocksStream::waitForServer() {
    batching_.waiting();
    error_code ec;
    if (batching_.raised()) {
        // A peek would end the wait at the first byte; the bare wait lets the kernel hold it
        // until a batch is there.
        ec = co_await socket_io::waitReadiness(socket_);
    } else {
        ec = co_await socket_io::waitReadable(socket_);
    }
    batching_.woke();
    co_return ec;
}

asio::awaitable<error_code> ShadowsocksStream::waitReadable() {
    if (plainBegin_ < plainEnd_ || receivedBegin_ < receivedEnd_) {
        co_return error_code{}; // decoded text or undecoded bytes
    }
    if (!headerSent_) {
        // The server answers nothing before it knows the target.
        if (const error_code ec = co_await sendHeaderAlone()) {
            co_return ec;
        }
    }
    // A steady download usually finds the next bytes already there: they are taken at once,
    // without a peek and a trip through the reactor.
    // While the server streams in batches, a receive that came up short emptied the socket: the
    // wait comes next, as bytes taken now would be the start of the next batch, relayed alone.
    if ((!batching_.raised() || lastReceiveFilled_) && receiveNow()) {
        co_return error_code{};
    }
    co_return co_await waitForServer();
}

asio::awaitable<error_code> ShadowsocksStream::sendHeaderAlone() {
    headerSent_ = true;
    headerInFlight_ = true;
    std::array<std::uint8_t, kMaxKeySize + kMaxAddressSize + kChunkOverhead> sealed;
    const std::size_t size = encoder_.seal(header_, sealed);
    header_ = {};
    error_code ec = size == 0 ? cipherUnavailable() : error_code{};
    if (!ec) {
        auto [writeError, written] =
            co_await asio::async_write(socket_, asio::buffer(sealed.data(), size), asTuple);
        (void)written;
        ec = writeError;
    }
    headerInFlight_ = false;
    headerDone_.cancel();
    if (!ec && shutdownAfterHeader_) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    co_return ec;
}

asio::awaitable<error_code> ShadowsocksStream::writeAll(asio::const_buffer data) {
    if (headerInFlight_) {
        // A read is sending the target address alone; chunks must not interleave with it.
        headerDone_.expires_at(asio::steady_timer::time_point::max());
        co_await headerDone_.async_wait(asTuple);
        if (headerInFlight_) {
            co_return asio::error::operation_aborted; // cancelled or closed meanwhile
        }
    }
    sealed_ = acquireBlock();
    std::span<const std::uint8_t> header;
    if (!headerSent_) {
        headerSent_ = true;
        header = header_; // coalesced with the first data
    }
    std::span<const std::uint8_t> plain(static_cast<const std::uint8_t *>(data.data()), data.size());
    error_code ec;
    while (!ec && (!header.empty() || !plain.empty())) {
        const std::size_t take = std::min(plain.size(), kWriteSlice - header.size());
        const std::size_t size = encoder_.seal(header, plain.first(take), {sealed_.get(), kSealedCapacity});
        if (size == 0) {
            ec = cipherUnavailable();
            break;
        }
        header = {};
        plain = plain.subspan(take);
        ec = co_await socket_io::sendAll(socket_, asio::buffer(sealed_.get(), size));
    }
    sealed_.reset();
    if (!header_.empty()) {
        header_ = {};
    }
    co_return ec;
}

error_code ShadowsocksStream::shutdownWrite() {
    error_code ec;
    if (headerInFlight_) {
        shutdownAfterHeader_ = true;
        return ec;
    }
    if (!headerSent_) {
        // Nothing was ever written: the server still needs the target before our end of stream.
        headerSent_ = true;
        std::array<std::uint8_t, kMaxKeySize + kMaxAddressSize + kChunkOverhead> sealed;
        const std::size_t size = encoder_.seal(header_, sealed);
        header_ = {};
        if (size == 0) {
            return cipherUnavailable();
        }
        asio::write(socket_, asio::buffer(sealed.data(), size), ec);
        if (ec) {
            return ec;
        }
    }
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    return ec;
}

void ShadowsocksStream::close() {
    batching_.stop();
    error_code ignored;
    socket_.close(ignored);
    headerDone_.cancel();
}

} // namespace talvexlabfw::shadowsocks
