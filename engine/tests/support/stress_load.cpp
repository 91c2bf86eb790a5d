/*
 * Puts an engine process under load from many proxy clients at once and checks the bytes of each
 * exchange. runStress starts ss-server, the hashing echo and the engine, warms the engine up, then
 * runs the clients on the calling thread while ControllerLoad's threads switch routes, delete
 * connections and open WebSockets. Clients send random bytes through a SOCKS5 or HTTP CONNECT
 * inbound and compare digests taken at both ends. LiveClients and Tally are shared between the
 * threads, each behind its own mutex: the first tells a requested cut from an unexpected one, the
 * second gathers the report.
 */
#include "support/stress_load.hpp"

#include "support/child_process.hpp"
#include "support/controller_client.hpp"
#include "support/engine_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace talvexlabfw::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Digest = std::array<std::uint8_t, 32>;

namespace {

// Operations return their error as the first tuple element instead of throwing, so a failed read
// or write can be recorded with the stage it happened in.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Bounds what a connection holds per direction, whatever the payload size. Being a multiple of 8,
// it also lets PayloadBytes fill whole chunks without dropping bytes.
constexpr std::size_t chunkSize = 64 * 1024;
// Limits the texts only; the counters in the report go on counting past it.
constexpr std::size_t problemsKept = 20;
// Cipher and password go both to the ss-server command line and into the engine's configuration;
// the two ends can only talk while they agree.
constexpr const char *ssCipher = "chacha20-ietf-poly1305";
constexpr const char *ssPassword = "stress-pass";
// Holds a space, so the configuration has to quote it. The controller calls use the same string to
// select this proxy.
constexpr const char *ssName = "ss stress";

// Hashes a stream piece by piece. One object serves one digest: after finish() the context is
// finalised and update() must not be called again.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const std::uint8_t *data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
    Digest finish() {
        Digest digest{};
        // OpenSSL writes the digest length here, 32 for SHA-256, which is exactly the size of
        // Digest.
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_, digest.data(), &size);
        return digest;
    }

private:
    EVP_MD_CTX *context_;
};

// Random bytes made as they are sent (splitmix64), so a large payload is never held whole.
class PayloadBytes {
public:
    explicit PayloadBytes(std::uint64_t seed) : state_(seed) {}
    // Draws 8 bytes at a time and drops what is left of the last value, so the stream depends on
    // how the calls are cut: a size of 20 takes 8, 8 and 4 bytes, and the next call starts with a
    // new value.
    void fill(std::uint8_t *out, std::size_t size) {
        while (size > 0) {
            const std::uint64_t value = next();
            const std::size_t take = std::min<std::size_t>(size, sizeof value);
            // Copying avoids any alignment demand on `out`.
            std::memcpy(out, &value, take);
            out += take;
            size -= take;
        }
    }

private:
    // The state only moves by a constant, wrapping modulo 2^64, and the mixing works on a copy, so
    // any seed will do, 0 included.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// The far end of every client: reads an 8-byte big-endian length and that many bytes, echoing
// them as they come, then sends the SHA-256 of what it received and ends its side.
class HashingEcho {
public:
    // Port 0 lets the system choose. The port is read before the thread starts, so port() needs no
    // lock, and the accept loop is queued before run(), which would otherwise return at once for
    // lack of work.
    HashingEcho() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return even with exchanges pending. The join comes before the members are
    // destroyed, so no coroutine is running while the acceptor and the io_context go away.
    ~HashingEcho() {
        io_.stop();
        thread_.join();
    }
    HashingEcho(const HashingEcho &) = delete;
    HashingEcho &operator=(const HashingEcho &) = delete;

    std::uint16_t port() const { return port_; }

private:
    asio::awaitable<void> acceptLoop() {
        asio::steady_timer pause(io_);
        while (true) {
            auto [error, socket] = co_await acceptor_.async_accept(asTuple);
            // The accept was cancelled, as when the acceptor is closed: there is nothing left to
            // wait for.
            if (error == asio::error::operation_aborted)
                co_return;
            if (error) { // out of descriptors and the like
                // Such an error would come straight back on the next accept, so the loop waits a
                // little instead of spinning.
                pause.expires_after(10ms);
                co_await pause.async_wait(asTuple);
                continue;
            }
            // Each connection becomes a coroutine of its own on the one io_ thread, so a slow
            // client does not hold up the accepts, and no locking is needed between exchanges.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Takes the socket by value so that it lives in this coroutine's frame and closes when the
    // frame ends. Whichever of the exchange and the 180 s timer ends first cancels the other, so a
    // silent client cannot keep its socket for good.
    static asio::awaitable<void> serve(tcp::socket socket) {
        asio::steady_timer cap(socket.get_executor(), 180s);
        co_await (exchange(socket) || cap.async_wait(asTuple));
    }

    static asio::awaitable<void> exchange(tcp::socket &socket) {
        std::array<std::uint8_t, 8> head{};
        auto [headError, headSize] = co_await asio::async_read(socket, asio::buffer(head), asTuple);
        if (headError)
            co_return;
        // Most significant byte first: a head ending in 1, 2 with zeros before it gives 1 * 256 +
        // 2 = 258.
        std::uint64_t remaining = 0;
        for (const auto byte : head)
            remaining = remaining << 8 | byte;
        Sha256 received;
        std::vector<std::uint8_t> buffer(chunkSize);
        while (remaining > 0) {
            // Never asks for more than the announced length still owes, so `remaining` cannot go
            // below zero.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
            auto [readError, got] =
                co_await socket.async_read_some(asio::buffer(buffer.data(), want), asTuple);
            if (readError)
                co_return;
            received.update(buffer.data(), got);
            remaining -= got;
            // The piece is written back before the next one is read. A client therefore has to
            // read while it sends: with a large payload, sending everything first would fill the
            // buffers and stall both ends.
            auto [writeError, written] =
                co_await asio::async_write(socket, asio::buffer(buffer.data(), got), asTuple);
            if (writeError)
                co_return;
        }
        // A length of 0 skips the loop and yields the digest of empty input, so the client gets 32
        // bytes in that case too.
        const Digest digest = received.finish();
        auto [digestError, digestSize] = co_await asio::async_write(socket, asio::buffer(digest), asTuple);
        if (digestError)
            co_return;
        error_code ignored;
        // Gives the client its end of stream right behind the digest; receiveEcho does not finish
        // without it.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::uint8_t byte = 0; // the client ends its side once it has everything
        co_await socket.async_read_some(asio::buffer(&byte, 1), asTuple);
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A client as the engine lists it: its inbound type and its source port.
using ClientKey = std::pair<std::string, std::uint16_t>;

// Owned jointly by the LiveClients map and the client's Exchange. The size is set before the entry
// is shared; the flag is atomic because a controller thread sets it while the client's thread
// reads it without the map's lock.
struct LiveClient {
    std::uint64_t size = 0; // its payload
    std::atomic<bool> deleteRequested{false};
};

// The clients connected now, so that a DELETE can be told apart from a cut nobody asked for.
class LiveClients {
public:
    // Replaces an entry already under this key. The peak is taken here because the map only grows
    // in this method.
    std::shared_ptr<LiveClient> add(const ClientKey &key, std::uint64_t size) {
        auto client = std::make_shared<LiveClient>();
        client->size = size;
        std::lock_guard lock(mutex_);
        clients_[key] = client;
        peak_ = std::max(peak_, clients_.size());
        return client;
    }
    // Drops only the map's share: the client still holds its LiveClient and can read
    // deleteRequested afterwards. An unknown key is ignored.
    void remove(const ClientKey &key) {
        std::lock_guard lock(mutex_);
        clients_.erase(key);
    }
    // Called before the DELETE is sent, so the client knows it by the time its connection ends.
    // False when no such client is connected (it ended since the engine listed it).
    bool markDeleted(const ClientKey &key) {
        std::lock_guard lock(mutex_);
        auto found = clients_.find(key);
        if (found == clients_.end())
            return false;
        found->second->deleteRequested = true;
        return true;
    }

    // The payload of a connected client, 0 when none is connected under that key.
    std::uint64_t payloadOf(const ClientKey &key) {
        std::lock_guard lock(mutex_);
        auto found = clients_.find(key);
        return found == clients_.end() ? 0 : found->second->size;
    }
    // The most clients connected at once.
    std::size_t peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    std::mutex mutex_;
    std::map<ClientKey, std::shared_ptr<LiveClient>> clients_;
    std::size_t peak_ = 0;
};

// The report, filled from the client thread and the controller threads.
class Tally {
public:
    // Runs `change` with the lock held, so it must not call the tally again: the mutex is not
    // recursive and the thread would block on itself. That is why callers count first and add the
    // problem text in a second call.
    template <class Change> void update(Change change) {
        std::lock_guard lock(mutex_);
        change(report_);
    }
    void problem(std::string text) {
        std::lock_guard lock(mutex_);
        if (report_.problems.size() < problemsKept)
            report_.problems.push_back(std::move(text));
    }
    // Moves the report out, so it belongs at the very end, once nothing else writes to the tally.
    StressReport take() {
        std::lock_guard lock(mutex_);
        return std::move(report_);
    }

private:
    std::mutex mutex_;
    StressReport report_;
};

enum class Inbound { socks5, httpConnect };

// runStress fills this by position, so the order of the fields matters: three ports of the same
// type would swap without a compile error.
struct ClientSetup {
    std::uint16_t socksPort = 0;
    std::uint16_t httpPort = 0;
    std::uint16_t echoPort = 0;
    // The time one client has from connecting to the end of its stream.
    std::chrono::seconds cap{60};
};

// complete: both digests match what was sent. corrupted: the stream ended in order but carried
// wrong or extra bytes. cut: an error came first.
enum class Outcome { complete, corrupted, cut };

// One client's exchange as far as it got.
struct Exchange {
    // Starts as a cut, so each early return after an error already has the right outcome.
    Outcome outcome = Outcome::cut;
    // Moved on before each step, so a problem text names the step that was under way.
    std::string stage = "connect";
    error_code error;
    // Preferred over the error's own message in problem texts. After the transfer, a text here
    // also means that surplus bytes came back.
    std::string detail;
    // Stays 0 when the connect failed, which tells oneClient that nothing was registered.
    std::uint16_t localPort = 0;
    std::shared_ptr<LiveClient> live;
};

// These strings have to equal the "type" the engine lists in a connection's metadata, since the
// deleter builds its ClientKey from that. They are also the keys of the report's byInbound.
std::string inboundType(Inbound inbound) {
    return inbound == Inbound::socks5 ? "Socks5" : "HTTP Connect";
}

// Reports failure through exchange.error alone; a refusal is turned into connection_refused so
// that the caller has one thing to test. `early` receives bytes read past the HTTP head and stays
// empty for SOCKS5.
asio::awaitable<void> proxyHandshake(tcp::socket &socket, Inbound inbound, std::uint16_t echoPort,
                                     std::string &early, Exchange &exchange) {
    if (inbound == Inbound::socks5) {
        exchange.stage = "SOCKS5 handshake";
        const std::array<std::uint8_t, 13> hello = {5,
                                                    1,
                                                    0,
                                                    5,
                                                    1,
                                                    0,
                                                    1,
                                                    127,
                                                    0,
                                                    0,
                                                    1,
                                                    static_cast<std::uint8_t>(echoPort >> 8),
                                                    static_cast<std::uint8_t>(echoPort & 0xff)};
        auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(hello), asTuple);
        // Two bytes of method answer and ten of CONNECT reply, the length of a reply with an IPv4
        // address. Reading exactly that many leaves the echo's bytes in the socket.
        std::array<std::uint8_t, 12> reply{};
        auto [readError, got] = co_await asio::async_read(socket, asio::buffer(reply), asTuple);
        // The write error goes first, because a read after a failed write says little about the
        // cause.
        exchange.error = writeError ? writeError : readError;
        // Bytes 0 and 1 answer the greeting, bytes 2 and 3 begin the CONNECT reply, so a refused
        // method and a refused connection both end here.
        if (!exchange.error && (reply[0] != 5 || reply[1] != 0 || reply[2] != 5 || reply[3] != 0)) {
            exchange.detail = "refused with reply " + std::to_string(reply[3]);
            exchange.error = asio::error::connection_refused;
        }
        co_return;
    }
    exchange.stage = "HTTP CONNECT";
    const std::string target = "127.0.0.1:" + std::to_string(echoPort);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), asTuple);
    if (writeError) {
        exchange.error = writeError;
        co_return;
    }
    // May read beyond the blank line, and headEnd marks where the head stops. A head that does not
    // end within 4096 bytes is an error.
    auto [readError, headEnd] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(early, 4096), "\r\n\r\n", asTuple);
    if (readError) {
        exchange.error = readError;
        co_return;
    }
    if (!early.starts_with("HTTP/1.1 200")) {
        // Keeps the status line only, up to the first carriage return.
        exchange.detail = "answered " + early.substr(0, early.find('\r'));
        exchange.error = asio::error::connection_refused;
        co_return;
    }
    early.erase(0, headEnd); // bytes behind the head are the echo's first
}

// Sends the length and the payload, hashing what goes out.
asio::awaitable<error_code> sendPayload(tcp::socket &socket, std::uint64_t size, std::uint64_t seed,
                                        Digest &sent) {
    std::array<std::uint8_t, 8> head{};
    // Most significant byte first, as the echo reads it: for a size of 258, index 6 shifts by 8
    // and gives 1, index 7 shifts by 0 and gives 2.
    for (int i = 0; i < 8; ++i)
        head[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    auto [headError, headWritten] = co_await asio::async_write(socket, asio::buffer(head), asTuple);
    if (headError)
        co_return headError;
    PayloadBytes bytes(seed);
    Sha256 hash;
    std::vector<std::uint8_t> chunk(chunkSize);
    for (std::uint64_t left = size; left > 0;) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        bytes.fill(chunk.data(), take);
        // Hashes the bytes before they are handed to the socket, so the digest stands for what was
        // meant to go out.
        hash.update(chunk.data(), take);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), take), asTuple);
        if (error)
            co_return error;
        left -= take;
    }
    // Set only after the last chunk is written; on an error `sent` keeps its old value and must
    // not be compared.
    sent = hash.finish();
    co_return error_code{};
}

// Reads the echo of `size` bytes, then the echo's digest, then the end of the stream.
asio::awaitable<error_code> receiveEcho(tcp::socket &socket, std::uint64_t size, std::string early,
                                        Digest &echoed, Digest &reported, std::string &detail) {
    Sha256 hash;
    std::string tail; // bytes behind the echo
    // Splits each read at the end of the echo. With 100 bytes still owed and 130 arriving, 100 are
    // hashed, `left` drops to 0 and 30 go to the tail, where the digest collects.
    const auto take = [&](const std::uint8_t *data, std::size_t n, std::uint64_t &left) {
        const auto echo = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
        hash.update(data, echo);
        left -= echo;
        tail.append(reinterpret_cast<const char *>(data) + echo, n - echo);
    };
    std::uint64_t left = size;
    // These bytes came in ahead of everything still in the socket, so they have to be counted and
    // hashed first.
    take(reinterpret_cast<const std::uint8_t *>(early.data()), early.size(), left);
    std::vector<std::uint8_t> chunk(chunkSize);
    while (true) {
        auto [error, got] = co_await socket.async_read_some(asio::buffer(chunk), asTuple);
        // The end of the stream is a proper end only with the whole echo and a full digest in
        // hand. Otherwise it falls through and is returned as an error, so a shortened stream
        // counts as a cut and not as wrong bytes.
        if (error == asio::error::eof && left == 0 && tail.size() >= reported.size())
            break;
        if (error)
            co_return error;
        take(chunk.data(), got, left);
    }
    echoed = hash.finish();
    // The loop leaves only with at least 32 bytes in the tail, so the subtraction cannot wrap: a
    // tail of 40 bytes reports 8 too many.
    if (tail.size() != reported.size())
        detail = std::to_string(tail.size() - reported.size()) + " bytes more than were sent came back";
    std::memcpy(reported.data(), tail.data(), reported.size());
    co_return error_code{};
}

// Writes its progress into `exchange` as it goes instead of returning a result, because oneClient
// also reads it when the time cap has cancelled this coroutine halfway.
asio::awaitable<void> exchangeOnce(const ClientSetup &setup, LiveClients &live, Inbound inbound,
                                   std::uint64_t size, std::uint64_t seed, tcp::socket &socket,
                                   Exchange &exchange) {
    const std::uint16_t proxyPort = inbound == Inbound::socks5 ? setup.socksPort : setup.httpPort;
    auto [connectError] =
        co_await socket.async_connect({asio::ip::address_v4::loopback(), proxyPort}, asTuple);
    if (connectError) {
        exchange.error = connectError;
        co_return;
    }
    error_code ec;
    // The port of this end of the proxy connection, by which the engine's list identifies the
    // client. On an error the endpoint is empty and the port 0.
    exchange.localPort = socket.local_endpoint(ec).port();
    // Registered before the handshake, so the deleter can find the client as soon as the engine
    // lists its connection.
    exchange.live = live.add({inboundType(inbound), exchange.localPort}, size);

    std::string early;
    co_await proxyHandshake(socket, inbound, setup.echoPort, early, exchange);
    if (exchange.error)
        co_return;

    exchange.stage = "transfer";
    Digest sent{}, echoed{}, reported{};
    error_code sendError, receiveError;
    // An error on either side closes the socket, so the other side ends too.
    auto send = [&]() -> asio::awaitable<void> {
        sendError = co_await sendPayload(socket, size, seed, sent);
        if (sendError)
            socket.close(ec);
    };
    auto receive = [&]() -> asio::awaitable<void> {
        receiveError =
            co_await receiveEcho(socket, size, std::move(early), echoed, reported, exchange.detail);
        if (receiveError)
            socket.close(ec);
    };
    // Runs both directions at once, as the echo answers while it is still receiving. The &&
    // operator cancels the other side only on an exception, and these report errors as values,
    // hence the closing of the socket above.
    co_await (send() && receive());
    exchange.error = receiveError ? receiveError : sendError;
    if (exchange.error)
        co_return;
    // `reported` checks the way to the far end, `echoed` the way there and back. Surplus bytes
    // have already left their text in detail and count as corruption even if both digests match.
    if (!exchange.detail.empty() || echoed != sent || reported != sent) {
        if (exchange.detail.empty())
            exchange.detail = echoed != sent ? "the echoed bytes differ from those sent"
                                             : "the far end received other bytes than were sent";
        exchange.outcome = Outcome::corrupted;
        co_return;
    }
    exchange.outcome = Outcome::complete;
}

// Mostly small payloads, some large: uniform over the logarithm of the size.
std::uint64_t payloadSize(std::mt19937_64 &random, std::size_t largest) {
    // With a largest size of 65536, half the draws fall below 256, its square root. `largest` must
    // be at least 1, or the upper bound would lie below the lower one.
    std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(largest)));
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::exp(exponent(random))));
}

// One client from connect to close; its outcome goes to the tally.
asio::awaitable<void> oneClient(const ClientSetup &setup, std::size_t largest, LiveClients &live,
                                Tally &tally, std::mt19937_64 &random) {
    const Inbound inbound = random() % 2 ? Inbound::socks5 : Inbound::httpConnect;
    const std::string type = inboundType(inbound);
    const std::uint64_t size = payloadSize(random, largest);
    const std::uint64_t seed = random();
    // The socket and the exchange live here, outside the race below, so they are still there to
    // inspect after exchangeOnce has been cancelled.
    tcp::socket socket(co_await asio::this_coro::executor);
    Exchange exchange;
    asio::steady_timer cap(socket.get_executor(), setup.cap);
    // The index tells who ended first: 0 for the exchange, 1 for the timer. The loser is cancelled
    // and has finished before this line goes on.
    const auto ended = co_await (exchangeOnce(setup, live, inbound, size, seed, socket, exchange) ||
                                 cap.async_wait(asTuple));
    // Done while the socket is still in scope: after an orderly end its port cannot yet belong to
    // a newer client, whose entry this would otherwise erase.
    if (exchange.localPort)
        live.remove({type, exchange.localPort});
    // Readable after the removal, since the exchange holds its own share of the entry.
    const bool deleted = exchange.live && exchange.live->deleteRequested;
    const auto describe = [&](std::string_view what) {
        return type + " client from port " + std::to_string(exchange.localPort) + " (" +
               std::to_string(size) + " bytes) " + std::string(what) + " at " + exchange.stage + ": " +
               (exchange.detail.empty() ? exchange.error.message() : exchange.detail);
    };
    // Has to come before the switch: a timed-out exchange still carries the default outcome and
    // would be counted as a cut, or even excused by a DELETE.
    if (ended.index() == 1) {
        tally.update([](StressReport &report) { ++report.unfinished; });
        tally.problem(describe("did not end within " + std::to_string(setup.cap.count()) + " s"));
        co_return;
    }
    switch (exchange.outcome) {
    case Outcome::complete:
        tally.update([&](StressReport &report) {
            ++report.completed;
            report.bytes += size;
            ++report.byInbound[type];
        });
        break;
    case Outcome::corrupted:
        tally.update([](StressReport &report) { ++report.corrupted; });
        tally.problem(describe("got wrong bytes"));
        break;
    case Outcome::cut:
        // A DELETE excuses only a cut. Wrong bytes and timeouts count against the run whether or
        // not one was requested.
        if (deleted) {
            tally.update([](StressReport &report) { ++report.deletedCut; });
        } else {
            tally.update([](StressReport &report) { ++report.cut; });
            tally.problem(describe("was cut"));
        }
        break;
    }
}

asio::awaitable<void> clientLoop(const ClientSetup &setup, std::size_t largest, Clock::time_point endAt,
                                 LiveClients &live, Tally &tally, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    // The time is checked after the exchange, so a client runs once even if endAt has passed
    // already; warmUp relies on this.
    do {
        co_await oneClient(setup, largest, live, tally, random);
    } while (Clock::now() < endAt);
}

// Runs `count` clients at once on one thread, each starting connections one after the other (at
// least one) until `endAt`; answers how many had not ended when `cap` passed after that.
int runClients(const ClientSetup &setup, std::size_t largest, int count, Clock::time_point endAt,
               std::chrono::seconds cap, LiveClients &live, Tally &tally) {
    // Everything here runs on the calling thread, so `running` and the generators need no lock.
    asio::io_context io(1);
    int running = count;
    std::mt19937_64 seeds(std::random_device{}());
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(io, clientLoop(setup, largest, endAt, live, tally, seeds()),
                       [&](std::exception_ptr failure) {
                           --running;
                           if (!failure)
                               return;
                           // Rethrown only to get at the message. The exception must not leave
                           // this handler, or it would pass out of run_for and end the run for the
                           // other clients.
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception &e) {
                               tally.problem(std::string("a client failed: ") + e.what());
                           }
                       });
    }
    // Time left until endAt plus the grace period: with endAt 20 s ahead and a cap of 70 s, at
    // most 90 s. It returns earlier once all clients have ended.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(endAt - Clock::now()) + cap);
    // Clients still suspended are destroyed with `io` on return, without reporting an outcome, so
    // the caller has to account for this number.
    return running;
}

// Controller clients beside the load, each on its own thread with blocking, time-capped calls.
class ControllerLoad {
public:
    // Keeps references to the options, the live clients and the tally, which therefore have to
    // outlive this object.
    ControllerLoad(std::uint16_t port, const StressOptions &options, LiveClients &live, Tally &tally)
        : port_(port), options_(options), live_(live), tally_(tally) {}
    ~ControllerLoad() { stop(); }
    ControllerLoad(const ControllerLoad &) = delete;
    ControllerLoad &operator=(const ControllerLoad &) = delete;

    // Every thread gets a generator seeded for it alone, since a shared one would need a lock.
    void start() {
        std::mt19937_64 seeds(std::random_device{}());
        threads_.emplace_back([this, seed = seeds()] { switcher(seed); });
        threads_.emplace_back([this, seed = seeds()] { deleter(seed); });
        for (int i = 0; i < options_.watchers; ++i)
            threads_.emplace_back([this, seed = seeds()] { watcher(seed); });
    }
    // Can be called twice: the threads are cleared after the join, so the destructor finds nothing
    // left to do. A thread busy in a call notices the flag only when that call returns.
    void stop() {
        stopping_ = true;
        for (auto &thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    // Succeeds only on exactly the expected status; anything else is counted and described here,
    // so callers need not report it. `reply` is filled in either case.
    bool call(std::string method, std::string target, std::string body, int expected,
              HttpReply *reply = nullptr) {
        HttpCall request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.body = std::move(body);
        request.timeout = 10s;
        HttpReply answer = httpRequest(port_, request);
        const bool ok = answer.ok && answer.status == expected;
        if (!ok) {
            tally_.update([](StressReport &report) { ++report.controllerErrors; });
            tally_.problem("controller: " + request.method + " " + request.target + " answered " +
                           (answer.ok ? std::to_string(answer.status) + " " + answer.body : answer.error));
        }
        // Moved only now, because the problem text above still reads the answer.
        if (reply)
            *reply = std::move(answer);
        return ok;
    }

    // Sleeps in slices of at most 10 ms so that stop() is noticed soon: 25 ms become about 10, 10
    // and 5.
    void pause(std::chrono::milliseconds duration) {
        const auto until = Clock::now() + duration;
        while (!stopping_ && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(10ms, until - Clock::now()));
    }

    // The routing mode and the selections of the two selectors, at random (never REJECT: that
    // refuses new connections, which the clients would count as cuts).
    void switcher(std::uint64_t seed) {
        std::mt19937_64 random(seed);
        static const char *const modes[] = {"rule", "global", "direct"};
        // The members given to the Proxy group in engineConfiguration; the two lists have to
        // change together. GLOBAL can also pick the group itself.
        static const char *const proxyMembers[] = {"DIRECT", ssName};
        static const char *const globalMembers[] = {"DIRECT", ssName, "Proxy"};
        while (!stopping_) {
            switch (random() % 3) {
            case 0:
                if (call("PATCH", "/configs", json{{"mode", modes[random() % 3]}}.dump(), 204))
                    tally_.update([](StressReport &report) { ++report.modeChanges; });
                break;
            case 1:
                if (call("PUT", "/proxies/Proxy", json{{"name", proxyMembers[random() % 2]}}.dump(), 204))
                    tally_.update([](StressReport &report) { ++report.selections; });
                break;
            default:
                if (call("PUT", "/proxies/GLOBAL", json{{"name", globalMembers[random() % 3]}}.dump(), 204))
                    tally_.update([](StressReport &report) { ++report.selections; });
                break;
            }
            pause(options_.switchEvery);
        }
    }

    // Closes one listed connection at a time. The client is marked first, so a cut it then sees
    // counts as asked for. (Should that client have ended meanwhile and a new one have taken its
    // source port, the new one is marked instead: rare, and it can only excuse, never cause, a
    // failure.)
    void deleter(std::uint64_t seed) {
        std::mt19937_64 random(seed);
        // The same connection turns up in several snapshots; remembering the ids counts it once
        // per proxy.
        std::set<std::string> seen;
        while (!stopping_) {
            HttpReply reply;
            if (call("GET", "/connections", {}, 200, &reply)) {
                // Parsing without exceptions yields a discarded value for bad input, which is
                // tested next; a throw would end the thread and with it the process.
                const json snapshot = json::parse(reply.body, nullptr, false);
                if (snapshot.is_discarded() || !snapshot.contains("connections") ||
                    !snapshot["connections"].is_array()) {
                    tally_.update([](StressReport &report) { ++report.controllerErrors; });
                    tally_.problem("controller: GET /connections answered " + reply.body.substr(0, 200));
                } else {
                    const json &connections = snapshot["connections"];
                    for (const auto &connection : connections) {
                        const std::string id = connection.value("id", "");
                        const auto &chains = connection["chains"];
                        // The insert runs first, so an id is used up even when its chains are
                        // empty. The count goes to the first entry of the chain.
                        if (seen.insert(id).second && chains.is_array() && !chains.empty())
                            tally_.update([&](StressReport &report) {
                                ++report.byProxy[chains[0].get<std::string>()];
                            });
                    }
                    if (!connections.empty()) {
                        // A client with a large payload, if one is listed: a small exchange is
                        // often over before the DELETE arrives.
                        const auto keyOf = [](const json &connection) {
                            // Has to produce the same key as exchangeOnce does. The port is listed
                            // as text; a missing one becomes 0.
                            const auto &metadata = connection["metadata"];
                            return ClientKey{metadata.value("type", ""),
                                             static_cast<std::uint16_t>(
                                                 std::stoul(metadata.value("sourcePort", std::string("0"))))};
                        };
                        // Starts at a random place and walks once around the list: with 5
                        // connections and a pick of 3 it looks at 3, 4, 0, 1, 2. If none is large
                        // enough, the first pick stands.
                        std::size_t pick = random() % connections.size();
                        for (std::size_t i = 0; i < connections.size(); ++i) {
                            const std::size_t at = (pick + i) % connections.size();
                            if (live_.payloadOf(keyOf(connections[at])) >= 128 * 1024) {
                                pick = at;
                                break;
                            }
                        }
                        const json &victim = connections[pick];
                        // Kept for the report only: the DELETE is sent even if the client has gone
                        // in the meantime.
                        const bool connected = live_.markDeleted(keyOf(victim));
                        if (call("DELETE", "/connections/" + victim.value("id", ""), {}, 204))
                            tally_.update([&](StressReport &report) {
                                ++report.deleteRequests;
                                report.deletesOfConnected += connected ? 1 : 0;
                            });
                    }
                }
            }
            pause(options_.deleteEvery);
        }
    }

    // Opens the /connections and /traffic WebSockets, reads from each and closes it, now with a
    // close handshake, now by dropping the connection.
    void watcher(std::uint64_t seed) {
        std::mt19937_64 random(seed);
        while (!stopping_) {
            const bool connections = random() % 2;
            const std::string target = connections ? "/connections?interval=200" : "/traffic";
            WsClient socket(port_, target, {}, 10s);
            std::optional<std::string> message;
            if (socket.open())
                message = socket.read(10s);
            // Without a message this is a null value, which fails both shape checks below and so
            // counts as an error.
            const json value = message ? json::parse(*message, nullptr, false) : json();
            const bool valid =
                connections
                    ? value.is_object() && value.contains("connections") && value["connections"].is_array()
                    : value.is_object() && value.contains("up") && value.contains("down");
            if (!valid) {
                tally_.update([](StressReport &report) { ++report.controllerErrors; });
                tally_.problem("controller: WebSocket " + target + ": " +
                               (message ? "unexpected message " + message->substr(0, 200) : socket.error()));
            } else {
                if (random() % 2)
                    socket.close(5s);
                tally_.update([](StressReport &report) { ++report.webSockets; });
            }
            // Between 0 and 199 ms, so the watchers do not open their sockets in step.
            pause(std::chrono::milliseconds(random() % 200));
        }
    }

    std::uint16_t port_;
    const StressOptions &options_;
    LiveClients &live_;
    Tally &tally_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

ProcessFootprint footprint(int pid) {
    return {openDescriptors(pid), residentKiB(pid)};
}

// Samples the engine's footprint until stopped, keeping the largest figures.
class FootprintSampler {
public:
    explicit FootprintSampler(int pid) : thread_([this, pid] { run(pid); }) {}
    ~FootprintSampler() { stop(); }
    FootprintSampler(const FootprintSampler &) = delete;
    FootprintSampler &operator=(const FootprintSampler &) = delete;

    // Joins before reading the peak, which has no lock of its own. A second call, as from the
    // destructor, skips the join and answers the same figures.
    ProcessFootprint stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        return peak_;
    }

private:
    // Only this thread writes the peak. A spike shorter than the 100 ms between two samples can go
    // unseen.
    void run(int pid) {
        while (!stopping_) {
            const auto now = footprint(pid);
            peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
            peak_.residentKiB = std::max(peak_.residentKiB, now.residentKiB);
            std::this_thread::sleep_for(100ms);
        }
    }
    // The flag and the peak stay declared ahead of the thread: members are initialised in this
    // order, and the thread uses both as soon as it starts.
    std::atomic<bool> stopping_{false};
    ProcessFootprint peak_;
    std::thread thread_;
};

// Only the ss port is filled in here; the ${...} markers stay in the text handed to EngineProcess.
// In rule mode the single MATCH rule sends all traffic to the Proxy group, so the group's
// selection decides the path.
std::string engineConfiguration(std::uint16_t ssPort) {
    return "socks-port: ${SOCKS}\n"
           "port: ${HTTP}\n"
           "allow-lan: false\n"
           "mode: rule\n"
           "log-level: warning\n"
           "external-controller: 127.0.0.1:${CONTROLLER}\n"
           "proxies:\n"
           "  - {name: \"" +
           std::string(ssName) + "\", type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
           ", cipher: " + ssCipher + ", password: \"" + ssPassword +
           "\"}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [DIRECT, \"" +
           ssName +
           "\"]}\n"
           "rules:\n"
           "  - MATCH,Proxy\n";
}

// A few clients through each inbound and each path, one after the other, so that what the engine
// makes on first use counts as idle. False if one of them failed.
bool warmUp(const ClientSetup &setup, std::uint16_t controllerPort, std::string &why) {
    // Separate from those of the run, so the warm-up clients do not appear in its report or its
    // peak.
    LiveClients live;
    Tally tally;
    // The ss proxy comes last and so is still selected when the load begins.
    for (const char *member : {"DIRECT", ssName}) {
        HttpCall select;
        select.method = "PUT";
        select.target = "/proxies/Proxy";
        select.body = json{{"name", member}}.dump();
        if (auto reply = httpRequest(controllerPort, select); reply.status != 204) {
            why = "selecting " + std::string(member) + " answered " + std::to_string(reply.status);
            return false;
        }
        // An end time of now makes each of the 4 clients do one exchange; over the two members
        // that gives the 8 checked below.
        runClients(setup, 64 * 1024, 4, Clock::now(), 30s, live, tally);
    }
    for (const char *target : {"/connections", "/traffic"}) {
        WsClient socket(controllerPort, target, {}, 10s);
        socket.read(10s);
    }
    StressReport report = tally.take();
    if (report.completed != 8) {
        why = std::to_string(report.completed) + " of 8 clients completed" +
              (report.problems.empty() ? std::string() : ": " + report.problems.front());
        return false;
    }
    return true;
}

// Waits until `done` answers true or the time is up; answers the last result.
template <class Done> bool waitUntil(std::chrono::milliseconds timeout, Done done) {
    const auto deadline = Clock::now() + timeout;
    // Tests `done` before the clock, so it is called at least once, even with a timeout of zero.
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Falls back when the variable is unset, empty, zero or followed by other characters: "30" gives
// 30, while "30s" and "0" give the fallback.
std::size_t readSize(const char *name, std::size_t fallback) {
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : fallback;
}

} // namespace

// Each variable replaces one field; fields without a usable variable keep the caller's value.
StressOptions StressOptions::fromEnvironment(StressOptions defaults) {
    defaults.duration = std::chrono::seconds(
        readSize("TALVEX_STRESS_SECONDS", static_cast<std::size_t>(defaults.duration.count())));
    defaults.connections = static_cast<int>(
        readSize("TALVEX_STRESS_CONNECTIONS", static_cast<std::size_t>(defaults.connections)));
    defaults.largestPayload = readSize("TALVEX_STRESS_LARGEST", defaults.largestPayload);
    return defaults;
}

// The locals are destroyed in reverse order, so the engine goes before the echo and ss-server it
// connects to. `started` is set only at the end, so a report from failed() does not have it set
// here.
StressReport runStress(const StressOptions &options) {
    Tally tally;
    const auto failed = [&](std::string why) {
        StressReport report = tally.take();
        report.startError = std::move(why);
        return report;
    };
    const std::uint16_t ssPort = unusedLoopbackPort();
    ChildProcess ssServer(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", ssPassword, "-m", ssCipher});
    if (!ssServer.started() || !waitForListener(ssPort, 10s, [&] { return ssServer.exited(); }))
        return failed("ss-server did not start");
    HashingEcho echo;
    EngineProcess engine(engineConfiguration(ssPort), false);
    if (!engine.start(20s))
        return failed("the engine did not start: " + engine.log());
    const int pid = engine.process().pid();
    const std::uint16_t controllerPort = engine.controllerPort();
    const ClientSetup setup{engine.socksPort(), engine.httpPort(), echo.port(), options.connectionCap};
    if (std::string why; !warmUp(setup, controllerPort, why))
        return failed("warming up: " + why + "\n" + engine.log());
    // Lets the warm-up connections close first. Descriptors still open here would raise the idle
    // figure, against which the end of the run is measured.
    std::this_thread::sleep_for(300ms);
    const ProcessFootprint idle = footprint(pid);

    LiveClients live;
    int unended = 0;
    const auto began = Clock::now();
    ProcessFootprint peak;
    {
        // Started before the controller threads and stopped after them, so the peak covers the
        // whole load.
        FootprintSampler sampler(pid);
        ControllerLoad controller(controllerPort, options, live, tally);
        controller.start();
        // The 10 s on top let a client that starts just before the end reach its own cap and
        // report itself: with a cap of 60 s it ends by 60 s after endAt, while the loop would run
        // until 70 s.
        unended = runClients(setup, options.largestPayload, options.connections, began + options.duration,
                             options.connectionCap + 10s, live, tally);
        controller.stop();
        peak = sampler.stop();
    }
    // Includes the last exchanges after the planned duration and the stopping of the threads, so
    // it is longer than options.duration.
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (unended > 0)
        tally.problem(std::to_string(unended) + " clients were still running when the time was up");

    std::uint64_t tracked = 0;
    waitUntil(10s, [&] {
        HttpCall list;
        list.target = "/connections";
        const json snapshot = json::parse(httpRequest(controllerPort, list).body, nullptr, false);
        // An unusable answer becomes the largest possible number, so it cannot pass for an empty
        // list: the wait goes on, and the report shows the odd value.
        tracked = snapshot.is_object() && snapshot["connections"].is_array() ? snapshot["connections"].size()
                                                                             : ~std::uint64_t{0};
        return tracked == 0;
    });
    // The result is not needed: if the descriptors do not come down within 10 s, the `after`
    // figures below show it.
    waitUntil(10s, [&] { return openDescriptors(pid) <= idle.descriptors; });

    StressReport report = tally.take();
    report.started = true;
    report.seconds = seconds;
    // Adds the clients the loop had to abandon to those that reached their own cap; no client is
    // in both numbers.
    report.unfinished += static_cast<std::uint64_t>(unended);
    report.idle = idle;
    report.peak = peak;
    report.after = footprint(pid);
    report.trackedAfter = tracked;
    report.peakClients = live.peak();
    // Appended directly to the report, so this text is kept even when the tally has already
    // reached its limit.
    if (engine.process().exited())
        report.problems.push_back("the engine ended during the run:\n" + engine.log());
    return report;
}

std::string StressReport::text() const {
    std::ostringstream out;
    // Decimal megabytes of completed exchanges only: 50,000,000 bytes in 10 s read as 5 MB/s. The
    // rate is given as 0 when no time was measured.
    const auto mb = static_cast<double>(bytes) / 1e6;
    out << "connections completed: " << completed << " (at most " << peakClients << " at once)";
    for (const auto &[type, count] : byInbound)
        out << ", " << type << " " << count;
    out << "\nconnections seen per proxy:";
    for (const auto &[proxy, count] : byProxy)
        out << " " << proxy << " " << count << ";";
    out << "\npayload: " << bytes << " bytes each way in " << seconds
        << " s = " << (seconds > 0 ? mb / seconds : 0) << " MB/s each way\n"
        << "cut without a DELETE: " << cut << ", cut after a DELETE: " << deletedCut << " (of "
        << deleteRequests << " DELETE requests, " << deletesOfConnected
        << " while the client was connected), wrong bytes: " << corrupted << ", stuck: " << unfinished << "\n"
        << "controller: " << modeChanges << " mode changes, " << selections << " selections, " << webSockets
        << " WebSockets, " << controllerErrors << " errors; still listed at the end: " << trackedAfter << "\n"
        << "engine descriptors idle / peak / after: " << idle.descriptors << " / " << peak.descriptors
        << " / " << after.descriptors << "\n"
        << "engine RSS KiB idle / peak / after: " << idle.residentKiB << " / " << peak.residentKiB << " / "
        << after.residentKiB << "\n";
    if (!startError.empty())
        out << "did not start: " << startError << "\n";
    for (const auto &problem : problems)
        out << "problem: " << problem << "\n";
    return out.str();
}

} // namespace talvexlabfw::test
