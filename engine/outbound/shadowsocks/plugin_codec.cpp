/*
 * Builds the wire bytes of the plugin transports and takes the server's bytes apart again,
 * touching no socket. The append functions add to the end of out and work out a length before
 * writing the bytes it covers. The readers resume from state held in their fields, so a header or
 * length may arrive in pieces. The caller must offer the bytes a reader left untaken again, in
 * order, before newer ones. Once a reader has met a protocol error it takes nothing more and
 * reports that same error on later calls.
 */
#include "outbound/shadowsocks/plugin_codec.hpp"

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/random.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

namespace talvexlabfw::shadowsocks::plugin {

namespace {

// Big-endian, as both TLS and Mux.Cool want their lengths: 323 becomes 01 43. Bits above the low
// 16 are dropped without notice, so callers must stay below 65536; the caps on records, hello
// payload, host and mux data see to that.
void put16(std::vector<std::uint8_t> &out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void putBytes(std::vector<std::uint8_t> &out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N> std::array<std::uint8_t, N> randomArray() {
    std::array<std::uint8_t, N> bytes{};
    randomBytes(bytes);
    return bytes;
}

boost::system::error_code malformed() {
    return make_error_code(ProtocolError::malformed);
}

} // namespace

// The key is 16 fresh random bytes, which base64 turns into 24 characters. The server's answer to
// the key is not checked later; checkStatusLine looks at the status line alone. Port 8388 adds
// ":8388" to the Host field, port 80 adds nothing.
std::string obfsHttpRequestHead(std::string_view host, std::uint16_t port) {
    const auto key = randomArray<16>();
    std::string head = "GET / HTTP/1.1\r\nHost: ";
    head += host;
    if (port != 80) {
        head += ':' + std::to_string(port);
    }
    head += "\r\nUser-Agent: curl/7.88.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    head += base64Encode(std::string_view(reinterpret_cast<const char *>(key.data()), key.size()));
    head += "\r\n\r\n";
    return head;
}

bool ObfsHttpResponseReader::checkStatusLine() const {
    // "HTTP/1.x 101 ": an upgrade accepted. Anything else (a web server answering for real) is not
    // the plugin's peer.
    return head_.size() >= 13 && head_.compare(0, 7, "HTTP/1.") == 0 && head_.compare(8, 5, " 101 ") == 0;
}

// Goes byte by byte so that it stops exactly behind the empty line: stream bytes that came in the
// same read stay unconsumed, and the caller must pass them on as payload. Later calls consume
// nothing, returning either no error (head done) or the stored one.
DecodeResult ObfsHttpResponseReader::consumeHead(std::span<const std::uint8_t> in) {
    DecodeResult result;
    if (error_ || done_) {
        result.error = error_;
        return result;
    }
    for (const std::uint8_t byte : in) {
        head_.push_back(static_cast<char>(byte));
        ++result.consumed;
        // Tested before the size limit, so a head of exactly kMaxHead bytes is still accepted if
        // its last four bytes are the empty line. Looking at the end of head_ rather than of the
        // input finds a terminator that is split between two reads.
        if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
            if (!checkStatusLine()) {
                error_ = make_error_code(ProtocolError::upstream_refused);
                break;
            }
            done_ = true;
            head_.clear();
            head_.shrink_to_fit();
            break;
        }
        // Bounds what a server that never sends an empty line can make us hold.
        if (head_.size() >= kMaxHead) {
            error_ = make_error_code(ProtocolError::message_too_large);
            break;
        }
    }
    result.error = error_;
    return result;
}

void appendObfsClientHello(std::string_view host, std::span<const std::uint8_t> payload,
                           std::vector<std::uint8_t> &out) {
    // An empty payload is fine here: the ticket extension is then empty and no record follows the
    // hello.
    const std::span<const std::uint8_t> first = payload.first(std::min(payload.size(), kMaxObfsHelloPayload));
    const std::size_t hostSize = std::min<std::size_t>(host.size(), 255);
    // The sizes must match the bytes appended below one for one: 4 is the ticket extension's
    // header, 9 the server name's fixed part, and 66 the constant extensions at the end (8 + 14 +
    // 36 + 8). Changing one of those lists means changing this sum, or the peer misreads the
    // message.
    const std::size_t extensions = 4 + first.size() + 9 + hostSize + 66;
    // In order: version, random, session id length and session id, cipher list length and list,
    // compression, extensions length. A 100-byte payload and an 11-character host give 190 bytes
    // of extensions and a hello of 129 + 190 = 319; the record length adds the 4-byte handshake
    // header, making 323.
    const std::size_t hello = 2 + 32 + 1 + 32 + 2 + 56 + 2 + 2 + extensions;
    // Record and handshake headers: a TLS 1.0 record carrying a TLS 1.2 ClientHello.
    putBytes(out, {0x16, 0x03, 0x01});
    put16(out, hello + 4);
    // The handshake length has three bytes. The top one can stay 0 because the hello is at most
    // 4559 bytes with a full payload and a 255-byte host.
    putBytes(out, {0x01, 0x00});
    put16(out, hello);
    putBytes(out, {0x03, 0x03});
    // Four big-endian bytes of the current time and 28 random ones make up the 32-byte random
    // field.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    putBytes(out, {static_cast<std::uint8_t>(now >> 24), static_cast<std::uint8_t>(now >> 16),
                   static_cast<std::uint8_t>(now >> 8), static_cast<std::uint8_t>(now)});
    const auto random = randomArray<28>();
    out.insert(out.end(), random.begin(), random.end());
    out.push_back(32);
    const auto sessionId = randomArray<32>();
    out.insert(out.end(), sessionId.begin(), sessionId.end());
    // The first two bytes are the length of the list that follows, 0x38 = 56, the same 56 as in
    // the sum above.
    putBytes(out, {0x00, 0x38, 0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0,
                   0x2b, 0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
                   0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00,
                   0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff});
    putBytes(out, {0x01, 0x00}); // compression: null only
    put16(out, extensions);
    // Session ticket (the client's first bytes), server name, then the extensions a browser of
    // the time offered: point formats, groups, signature algorithms, encrypt-then-MAC, EMS.
    putBytes(out, {0x00, 0x23});
    put16(out, first.size());
    out.insert(out.end(), first.begin(), first.end());
    putBytes(out, {0x00, 0x00});
    // Three nested lengths, each counting what comes after it: for an 11-character host the
    // extension holds 16 bytes, the name list 14 and the name itself 11. The 0 between them is the
    // type for a host name.
    put16(out, hostSize + 5);
    put16(out, hostSize + 3);
    out.push_back(0);
    put16(out, hostSize);
    out.insert(out.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(hostSize));
    putBytes(out, {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
    putBytes(out, {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
    putBytes(out, {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
                   0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03,
                   0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03});
    putBytes(out, {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
    // What did not fit in the ticket follows at once as application data, so a 5000-byte payload
    // puts 4096 bytes in the hello and 904 in one record.
    appendObfsRecords(payload.subspan(first.size()), out);
}

// Also called for the tail of the first write, where an empty payload is common; it then adds
// nothing, not even an empty record.
void appendObfsRecords(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out) {
    while (!payload.empty()) {
        const std::size_t size = std::min(payload.size(), kMaxObfsRecord);
        putBytes(out, {0x17, 0x03, 0x03});
        put16(out, size);
        out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
        payload = payload.subspan(size);
    }
}

// Each turn of the loop handles one step of one record, so a single call may cross several
// records. It stops when the input is used up, out is full or a record is refused.
DecodeResult ObfsTlsReader::decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    DecodeResult result;
    while (!error_ && result.consumed < in.size()) {
        const auto rest = in.subspan(result.consumed);
        switch (state_) {
        case State::header: {
            // The header may come in pieces: with 3 bytes seen, filled_ is 3 and the next call
            // takes the other 2 before the type and length are looked at.
            const std::size_t take = std::min(rest.size(), sizeof(header_) - filled_);
            std::memcpy(header_ + filled_, rest.data(), take);
            filled_ += take;
            result.consumed += take;
            if (filled_ < sizeof(header_)) {
                break;
            }
            filled_ = 0;
            left_ = (std::size_t{header_[3]} << 8) | header_[4];
            // 1: ServerHello (a handshake record), 2: ChangeCipherSpec, 3: the handshake record
            // with the first bytes, then application data; all but the first in TLS 1.2 records.
            const std::size_t index = records_ < 4 ? ++records_ : records_;
            const std::uint8_t type = index == 1 || index == 3 ? 0x16 : index == 2 ? 0x14 : 0x17;
            // The first record may carry any minor version up to 3; the later ones must say 3.
            const bool version = header_[1] == 0x03 && (index == 1 ? header_[2] <= 0x03 : header_[2] == 0x03);
            if (header_[0] != type || !version) {
                error_ = malformed();
                break;
            }
            state_ = index <= 2 ? State::skip : State::payload;
            break;
        }
        case State::skip: {
            const std::size_t take = std::min(rest.size(), left_);
            result.consumed += take;
            left_ -= take;
            break;
        }
        case State::payload: {
            const std::size_t take = std::min({rest.size(), left_, out.size() - result.produced});
            // A record of length 0 also gives take == 0, but it must go on to the reset below, or
            // the reader would stay on it forever. For a 300-byte record and room for 200, 200
            // bytes are taken and the next call continues with left_ = 100.
            if (take == 0 && left_ != 0) {
                return result; // the caller's buffer is full
            }
            std::memcpy(out.data() + result.produced, rest.data(), take);
            result.consumed += take;
            result.produced += take;
            left_ -= take;
            break;
        }
        }
        // Shared by skip and payload, and it covers a record whose header has just announced
        // length 0.
        if (!error_ && state_ != State::header && left_ == 0) {
            state_ = State::header;
        }
    }
    result.error = error_;
    return result;
}

// The metadata is built apart because its length goes in front and depends on the address form: 12
// bytes for IPv4, 24 for IPv6, 9 plus the name for a domain. The name is cut at 255 bytes to fit
// its one-byte length.
void appendMuxNew(std::string_view host, std::uint16_t port, std::vector<std::uint8_t> &out) {
    std::vector<std::uint8_t> meta = {0x00, 0x01, 0x01, 0x00, 0x01}; // session 1, New, no data, TCP
    put16(meta, port);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec && address.is_v4()) {
        meta.push_back(0x01);
        const auto bytes = address.to_v4().to_bytes();
        meta.insert(meta.end(), bytes.begin(), bytes.end());
    } else if (!ec) {
        meta.push_back(0x03);
        const auto bytes = address.to_v6().to_bytes();
        meta.insert(meta.end(), bytes.begin(), bytes.end());
    } else {
        const std::size_t size = std::min<std::size_t>(host.size(), 255);
        meta.push_back(0x02);
        meta.push_back(static_cast<std::uint8_t>(size));
        meta.insert(meta.end(), host.begin(), host.begin() + static_cast<std::ptrdiff_t>(size));
    }
    put16(out, meta.size());
    out.insert(out.end(), meta.begin(), meta.end());
}

// Session 1 must have been opened with appendMuxNew first. An empty payload yields no frame.
void appendMuxData(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out) {
    while (!payload.empty()) {
        const std::size_t size = std::min(payload.size(), kMaxMuxData);
        putBytes(out, {0x00, 0x04, 0x00, 0x01, 0x02, 0x01}); // session 1, Keep, with data
        put16(out, size);
        out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size));
        payload = payload.subspan(size);
    }
}

// Data is copied straight from the input to out, while lengths and metadata are first gathered in
// unit_ until need_ bytes are there. Bytes after an End frame are left unconsumed.
DecodeResult MuxReader::decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    DecodeResult result;
    while (!error_ && !ended_ && result.consumed < in.size()) {
        const auto rest = in.subspan(result.consumed);
        if (state_ == State::data) {
            // Skipped data needs no room in out, so it is passed over even when the caller's
            // buffer is full.
            const std::size_t room = keep_ ? out.size() - result.produced : rest.size();
            const std::size_t take = std::min({rest.size(), left_, room});
            if (take == 0) {
                break; // the caller's buffer is full
            }
            if (keep_) {
                std::memcpy(out.data() + result.produced, rest.data(), take);
                result.produced += take;
            }
            result.consumed += take;
            left_ -= take;
            if (left_ == 0) {
                state_ = State::metaLength;
                need_ = 2;
            }
            continue;
        }
        const std::size_t take = std::min(rest.size(), need_ - filled_);
        std::memcpy(unit_ + filled_, rest.data(), take);
        filled_ += take;
        result.consumed += take;
        if (filled_ < need_) {
            break;
        }
        filled_ = 0;
        // Meaningful only in the two length states; in the meta state these bytes are the session
        // id, and value goes unused.
        const std::size_t value = (std::size_t{unit_[0]} << 8) | unit_[1];
        switch (state_) {
        case State::metaLength:
            // The lower bound keeps the reads of unit_[2] and unit_[3] within the metadata, the
            // upper one keeps the copy within unit_.
            if (value < 4 || value > sizeof(unit_)) {
                error_ = malformed();
                break;
            }
            state_ = State::meta;
            need_ = value;
            break;
        case State::meta: {
            const std::uint8_t status = unit_[2];
            const bool hasData = (unit_[3] & 0x01) != 0;
            if (status < 0x01 || status > 0x04) {
                error_ = malformed();
                break;
            }
            // Payload from earlier frames in the same input is already counted in produced, so the
            // caller must deliver that before it acts on ended().
            if (status == 0x03) { // End
                ended_ = true;
                break;
            }
            keep_ = status == 0x02;
            state_ = hasData ? State::dataLength : State::metaLength;
            need_ = 2;
            break;
        }
        case State::dataLength:
            left_ = value;
            // An empty data part goes straight back to the next frame; the data state relies on
            // left_ being above 0, because it takes take == 0 to mean a full buffer.
            state_ = left_ == 0 ? State::metaLength : State::data;
            need_ = 2;
            break;
        case State::data:
            break;
        }
    }
    result.error = error_;
    return result;
}

} // namespace talvexlabfw::shadowsocks::plugin
