#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The byte formats of the Shadowsocks plugin transports we speak, apart from any socket:
// simple-obfs (http and tls) and v2ray-plugin's Mux.Cool framing inside its WebSocket. Readers are
// state machines over incoming bytes: they never look past the input they are given, keep partial
// units between calls and give the same output however the input is split.
namespace talvexlabfw::shadowsocks::plugin {

// What a reader did with one piece of input.
struct DecodeResult {
    std::size_t consumed = 0;        // input bytes used; the caller offers the rest again
    std::size_t produced = 0;        // payload bytes written to out
    boost::system::error_code error; // a protocol error ends the stream for good
};

// simple-obfs http: the request head that goes in front of the client's first bytes. `host` is
// sent as "host:port" unless the port is 80, as obfs-local does.
std::string obfsHttpRequestHead(std::string_view host, std::uint16_t port);

// simple-obfs http: the server's answer starts with an HTTP head ("HTTP/1.1 101 ...") that ends at
// the first empty line; everything after it is the stream. The head may be at most kMaxHead bytes.
class ObfsHttpResponseReader {
public:
    static constexpr std::size_t kMaxHead = 4096;
    // Consumes head bytes; once the head is complete (done()), consumes nothing more.
    DecodeResult consumeHead(std::span<const std::uint8_t> in);
    bool done() const { return done_; }

private:
    bool checkStatusLine() const;
    std::string head_;
    bool done_ = false;
    boost::system::error_code error_;
};

// simple-obfs tls: the client's first bytes travel in the session ticket extension of a TLS 1.2
// ClientHello naming `host`; later bytes in application data records of kMaxObfsRecord bytes at
// most. The hello carries kMaxObfsHelloPayload bytes at most and the rest follows in records:
// obfs-server reads the whole hello into one 16 KiB buffer and waits forever for a larger one.
inline constexpr std::size_t kMaxObfsRecord = 16 * 1024;
inline constexpr std::size_t kMaxObfsHelloPayload = 4 * 1024;
void appendObfsClientHello(std::string_view host, std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t> &out);
void appendObfsRecords(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out);

// simple-obfs tls: the server answers with a ServerHello record, a ChangeCipherSpec record and a
// handshake record that holds its first bytes, then application data records (17 03 03 length
// payload). Records of another type or version in those places are a protocol error.
class ObfsTlsReader {
public:
    DecodeResult decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

private:
    enum class State { header, skip, payload };
    State state_ = State::header;
    std::uint8_t header_[5]{};
    std::size_t filled_ = 0;  // header bytes seen so far
    std::size_t left_ = 0;    // bytes left in the current record
    std::size_t records_ = 0; // records begun so far
    boost::system::error_code error_;
};

// Mux.Cool, v2ray's multiplexing, with one session: a frame is a 2-byte metadata length, the
// metadata (session id, status, option, and for a new session its network and target) and, when
// the option has bit 0x01, a 2-byte data length and the data.
inline constexpr std::size_t kMaxMuxData = 16 * 1024;
// The frame that opens session 1 toward `host`:`port` (an IP literal or a domain), no data.
void appendMuxNew(std::string_view host, std::uint16_t port, std::vector<std::uint8_t> &out);
// Frames that carry `payload` on session 1, kMaxMuxData bytes at most each.
void appendMuxData(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out);

// Reads the server's frames: data of Keep frames is the stream; data of other frames is skipped;
// an End frame ends the stream (eof, reported as `ended()`).
class MuxReader {
public:
    DecodeResult decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    bool ended() const { return ended_; }

private:
    enum class State { metaLength, meta, dataLength, data };
    State state_ = State::metaLength;
    std::uint8_t unit_[512]{}; // metadata (v2ray caps it at 512 bytes) or a length
    std::size_t need_ = 2;
    std::size_t filled_ = 0;
    std::size_t left_ = 0; // data bytes left in the current frame
    bool keep_ = false;    // the current frame's data belongs to the stream
    bool ended_ = false;
    boost::system::error_code error_;
};

} // namespace talvexlabfw::shadowsocks::plugin
