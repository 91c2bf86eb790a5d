#pragma once

#include "common/buffer_pool.hpp"
#include "common/receive_batching.hpp"
#include "outbound/outbound.hpp"
#include "outbound/shadowsocks/codec.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace talvexlabfw::shadowsocks {

// A connection to a Shadowsocks server as a plain byte stream: writes are sealed into AEAD
// chunks, reads are opened. The target address header goes out with the first written data
// (one chunk, one packet); if the caller reads before writing anything, the header is sent
// on its own after a short hold (kHeaderHold) in which a first write may still take it along,
// so that server-speaks-first protocols work.
//
// Like every Stream it is used by one connection coroutine (one executor, no parallel calls):
// at most one readSome and one writeAll at a time.
class ShadowsocksStream final : public Stream {
public:
    ShadowsocksStream(boost::asio::ip::tcp::socket socket, CipherKind kind,
                      std::span<const std::uint8_t> masterKey, std::vector<std::uint8_t> addressHeader);

    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<boost::system::error_code> writeAll(boost::asio::const_buffer data) override;
    boost::system::error_code shutdownWrite() override;
    void close() override;
    boost::asio::awaitable<boost::system::error_code> waitReadable() override;

    // Plain text sealed per batch: as much as fits one pooled block with the salt and the framing
    // of five chunks (a 64 KiB relay read goes out as one batch, one send).
    static constexpr std::size_t kChunkOverhead = 2 + 2 * kTagSize;
    static constexpr std::size_t kWriteSlice = pooledBlockSize - kMaxKeySize - 5 * kChunkOverhead;
    static_assert(kWriteSlice <= 5 * kMaxPayload && kWriteSlice >= 64 * 1024);

    // How long a read before any write leaves the target address for the first write to carry.
    // A relay reads from the server as soon as it starts, while the client is still about to
    // send its request: sent at once, the address would wake the server (and its connect to the
    // target) just when the client needs the CPU, and cost it a second chunk and wakeup. A
    // server that speaks first is heard this much later.
    static constexpr std::chrono::milliseconds kHeaderHold{10};

private:
    // For a read before any write: holds the header back for kHeaderHold, then sends it alone
    // unless a write took it along meanwhile.
    boost::asio::awaitable<boost::system::error_code> sendHeaderForRead();
    boost::asio::awaitable<boost::system::error_code> sendHeaderAlone();
    std::size_t takePlain(boost::asio::mutable_buffer buffer);
    // One non-blocking read into the receive block. True when bytes came or the stream's end (or
    // an error) is now known, kept in receiveEnd_ for readSome; false when nothing is there.
    bool receiveNow();
    // Makes room in the receive block behind any undecoded bytes.
    void prepareReceiveBlock();
    // Books one receive of `size` bytes into the block, or the end of the server's side.
    void tookReceive(boost::system::error_code ec, std::size_t size);
    // Waits for the server's bytes, woken for batches of chunks while it streams in bulk.
    boost::asio::awaitable<boost::system::error_code> waitForServer();

    boost::asio::ip::tcp::socket socket_;
    ReceiveBatching batching_;
    Encoder encoder_;
    Decoder decoder_;

    std::vector<std::uint8_t> header_; // the target address until it is sent
    bool headerSent_ = false;          // claimed by the first write (or a read before any write)
    bool headerInFlight_ = false;      // sent alone by a read, not yet on the wire
    bool shutdownAfterHeader_ = false;
    bool headerHeld_ = false; // a read holds the header back for the first write
    // Wakes the side that waits on the other about the header: a read holding it back for the
    // first write, or a write waiting for the lone header to be on the wire.
    boost::asio::steady_timer headerWait_;

    // Pooled blocks, held only while bytes are in them: idle connections hold none.
    PooledBlock sealed_;   // outgoing chunks, during a write
    PooledBlock received_; // incoming bytes not yet decoded
    std::size_t receivedBegin_ = 0;
    std::size_t receivedEnd_ = 0;
    boost::system::error_code receiveEnd_;  // how the server's side ended (eof or an error), once seen
    std::unique_ptr<std::uint8_t[]> plain_; // decoded text for callers with buffers under one chunk
    std::size_t plainBegin_ = 0;
    std::size_t plainEnd_ = 0;
    bool anythingReceived_ = false;
    bool lastReceiveFilled_ = false; // the last receive filled the block: more may be waiting
    // The last receive brought at least a whole chunk: the server is streaming and the next
    // bytes are tried for before a wait. False until the server first answered.
    bool lastReceiveWhole_ = false;
};

} // namespace talvexlabfw::shadowsocks
