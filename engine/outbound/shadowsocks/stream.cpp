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

// While the server streams full chunks, the socket wakes us once 32 of them are there (eight
// receive blocks, eight 64 KiB relay sends) instead of for each; a server that pauses with fewer
// buffered is held up by at most 5 ms. Against ss-server on loopback (150-450 MB/s) this costs
// 0.2-0.4 CPU-s/GiB less than waking per 128 KiB; the hold covers a batch at 100 MB/s and more.
constexpr ReceiveBatching::Settings kBatching{
    .piece = kMaxPayload,
    .raiseAfter = kReceiveCapacity,
    .mark = 512 * 1024,
    .hold = std::chrono::milliseconds(5),
};

} // namespace

ShadowsocksStream::ShadowsocksStream(asio::ip::tcp::socket socket, CipherKind kind,
                                     std::span<const std::uint8_t> masterKey,
                                     std::vector<std::uint8_t> addressHeader)
    : socket_(std::move(socket)), batching_(socket_.get_executor(), socket_.native_handle(), kBatching),
      encoder_(kind, masterKey), decoder_(kind, masterKey), header_(std::move(addressHeader)),
      headerWait_(socket_.get_executor()) {}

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
        if (const error_code ec = co_await sendHeaderForRead()) {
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

void ShadowsocksStream::prepareReceiveBlock() {
    if (!received_) {
        received_ = acquireBlock();
    }
    if (receivedBegin_ > 0) { // keep the undecoded tail at the front
        std::memmove(received_.get(), received_.get() + receivedBegin_, receivedEnd_ - receivedBegin_);
        receivedEnd_ -= receivedBegin_;
        receivedBegin_ = 0;
    }
}

void ShadowsocksStream::tookReceive(error_code ec, std::size_t size) {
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
        return;
    }
    anythingReceived_ = true;
    lastReceiveFilled_ = receivedEnd_ + size == kReceiveCapacity;
    lastReceiveWhole_ = size >= kMaxPayload;
    receivedEnd_ += size;
    batching_.received(size);
}

bool ShadowsocksStream::receiveNow() {
    if (receiveEnd_) {
        return true;
    }
    prepareReceiveBlock();
    auto [ec, size] = socket_io::tryReceive(
        socket_, asio::buffer(received_.get() + receivedEnd_, kReceiveCapacity - receivedEnd_));
    if (ec == asio::error::would_block) {
        if (receivedEnd_ == 0) {
            received_.reset(); // nothing held while the server is quiet
        }
        return false;
    }
    tookReceive(ec, size);
    return true;
}

asio::awaitable<error_code> ShadowsocksStream::waitForServer() {
    batching_.waiting();
    if (batching_.raised() || receivedBegin_ < receivedEnd_) {
        // A receive would end the wait at the first byte; the bare wait lets the kernel hold it
        // until a batch is there. (Undecoded bytes, never there in practice when a wait begins,
        // take the same way.)
        const error_code ec = co_await socket_io::waitReadiness(socket_);
        batching_.woke();
        co_return ec;
    }
    // The wait receives into a small buffer of its own: a short answer is taken with the wakeup
    // (no peek before the receive) and no block is held while the server is quiet.
    std::array<std::uint8_t, socket_io::waitStash> stash;
    auto [ec, size] = co_await socket_.async_receive(asio::buffer(stash), asTuple);
    batching_.woke();
    if (ec == asio::error::operation_aborted) {
        co_return ec; // closed or cancelled meanwhile
    }
    if (ec) {
        tookReceive(ec, 0); // the end (or a failure), for readSome to report
        co_return error_code{};
    }
    prepareReceiveBlock();
    std::memcpy(received_.get() + receivedEnd_, stash.data(), size);
    std::size_t more = 0;
    if (size == stash.size()) {
        // More may be behind it: taken now, and counted with it as one receive.
        auto [moreError, moreSize] =
            socket_io::takeMore(socket_, asio::buffer(received_.get() + receivedEnd_ + size,
                                                      kReceiveCapacity - receivedEnd_ - size));
        if (moreError) {
            receiveEnd_ = moreError; // reported once these bytes are decoded
        }
        more = moreSize;
    }
    tookReceive({}, size + more);
    co_return error_code{};
}

asio::awaitable<error_code> ShadowsocksStream::waitReadable() {
    if (plainBegin_ < plainEnd_ || receivedBegin_ < receivedEnd_) {
        co_return error_code{}; // decoded text or undecoded bytes
    }
    if (!headerSent_) {
        // The server answers nothing before it knows the target.
        if (const error_code ec = co_await sendHeaderForRead()) {
            co_return ec;
        }
    }
    // A steady download usually finds the next bytes already there: they are taken at once,
    // without a trip through the reactor. A short answer emptied the socket, so trying again
    // would find nothing (the wait looks once by itself); in batches, a receive that did not fill
    // the block emptied it, and bytes taken now would be the next batch's start, relayed alone.
    const bool streaming = batching_.raised() ? lastReceiveFilled_ : lastReceiveWhole_;
    if (receiveEnd_ || (streaming && receiveNow())) {
        co_return error_code{}; // the end or an error is readSome's to report
    }
    co_return co_await waitForServer();
}

asio::awaitable<error_code> ShadowsocksStream::sendHeaderForRead() {
    headerHeld_ = true;
    headerWait_.expires_after(kHeaderHold);
    auto [ec] = co_await headerWait_.async_wait(asTuple);
    headerHeld_ = false;
    if (headerSent_) {
        co_return error_code{}; // a write took it along
    }
    if (ec == asio::error::operation_aborted || !socket_.is_open()) {
        co_return asio::error::operation_aborted; // cancelled or closed meanwhile
    }
    co_return co_await sendHeaderAlone();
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
    headerWait_.cancel();
    if (!ec && shutdownAfterHeader_) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
    co_return ec;
}

asio::awaitable<error_code> ShadowsocksStream::writeAll(asio::const_buffer data) {
    if (headerInFlight_) {
        // A read is sending the target address alone; chunks must not interleave with it.
        headerWait_.expires_at(asio::steady_timer::time_point::max());
        co_await headerWait_.async_wait(asTuple);
        if (headerInFlight_) {
            co_return asio::error::operation_aborted; // cancelled or closed meanwhile
        }
    }
    sealed_ = acquireBlock();
    std::span<const std::uint8_t> header;
    if (!headerSent_) {
        headerSent_ = true;
        header = header_; // coalesced with the first data
        if (headerHeld_) {
            headerWait_.cancel(); // the read holding it back goes on to wait for the answer
        }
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
        if (headerHeld_) {
            headerWait_.cancel();
        }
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
    headerWait_.cancel();
}

} // namespace talvexlabfw::shadowsocks
