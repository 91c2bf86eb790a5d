// Fetching a rule set over the core's DIRECT path from real local servers: a plain and a chunked
// reply, redirects, refusals (status, size, silence, not HTTP), each within the time limit.

#include "outbound/direct.hpp"
#include "runtime/rule_refresh.hpp"
#include "support/http_origin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace talvexlabfw;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Answers every connection on 127.0.0.1 with `reply` after the request head (nothing at all when
// `reply` is empty), then closes it.
class CannedServer {
public:
    explicit CannedServer(asio::io_context &io, std::string reply)
        : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
        // The coroutine runs on the test's io context, so it moves on only while fetch() turns
        // that context. An exception from accept, read or write ends it, and the empty completion
        // handler drops the exception.
        asio::co_spawn(
            io,
            [this, reply]() -> asio::awaitable<void> {
                for (;;) {
                    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
                    std::string head;
                    co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                    asio::use_awaitable);
                    if (reply.empty()) {
                        held_.push_back(std::move(socket)); // says nothing, keeps the connection
                        continue;
                    }
                    // The socket is local to the loop body and closes once the reply is out. For
                    // the reply without a Content-Length that close is what marks the end of the
                    // body.
                    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
                }
            },
            [](std::exception_ptr) {});
    }
    std::string url(const std::string &path = "/set") const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    tcp::acceptor acceptor_;
    // Keeps silent connections open. Letting the socket go would close it, and the client would
    // see an end of stream where the test needs silence.
    std::vector<tcp::socket> held_;
};

// Starts the fetch and turns the io context on this thread until the outcome is in, so the server
// coroutine on the same context gets its turns too. The 1024 byte default refuses the 2000 byte
// body of the table and lets the others through.
runtime::Fetched fetch(asio::io_context &io, const std::string &url, std::size_t maxBytes = 1024) {
    std::optional<runtime::Fetched> result;
    asio::co_spawn(io, runtime::fetchText(std::make_shared<DirectOutbound>(), url, 1500ms, maxBytes),
                   [&](std::exception_ptr, runtime::Fetched fetched) { result = std::move(fetched); });
    // A context that ran out of work stays stopped until it is restarted. Without this a second
    // fetch on the same context would run nothing.
    io.restart();
    // A cap well above the 1500 ms given to the fetch: a fetch that does not finish becomes a
    // failed expectation instead of a hanging test.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !result && std::chrono::steady_clock::now() < end;)
        io.run_one_for(100ms);
    EXPECT_TRUE(result.has_value()) << url;
    return result.value_or(runtime::Fetched{{}, "no answer"});
}

struct FetchCase {
    std::string name;
    std::string reply;
    std::string body;  // expected on success
    std::string error; // expected part of the error otherwise
};

class FetchText : public testing::TestWithParam<FetchCase> {};

TEST_P(FetchText, AnswersTheBodyOrWhy) {
    asio::io_context io;
    CannedServer server(io, GetParam().reply);
    auto fetched = fetch(io, server.url());
    if (GetParam().error.empty()) {
        EXPECT_EQ(fetched.error, "");
        EXPECT_EQ(fetched.body, GetParam().body);
    } else {
        EXPECT_NE(fetched.error.find(GetParam().error), std::string::npos) << fetched.error;
        EXPECT_EQ(fetched.body, "");
    }
}

// The chunked reply carries 5 bytes "hello", then 1 byte "\n", then the zero chunk, so the body is
// "hello\n". The redirect loop points back at the same canned reply, so following it cannot
// succeed and the last status, 302, has to be what is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, FetchText,
    testing::Values(
        FetchCase{"plain", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n+.example.com\n", "+.example.com\n",
                  ""},
        FetchCase{"chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n\n\r\n0\r\n\r\n",
                  "hello\n", ""},
        FetchCase{"until_close", "HTTP/1.0 200 OK\r\n\r\n10.0.0.0/8\n", "10.0.0.0/8\n", ""},
        FetchCase{"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", "HTTP status 404"},
        FetchCase{"too_large", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'), "",
                  "larger than"},
        FetchCase{"redirect_loop", "HTTP/1.1 302 Found\r\nLocation: /set\r\nContent-Length: 0\r\n\r\n", "",
                  "HTTP status 302"},
        FetchCase{"not_http", "SSH-2.0-OpenSSH\r\n\r\n", "", "bad"},
        FetchCase{"silent", "", "", "timed out"}),
    [](const auto &info) { return info.param.name; });

TEST(FetchText, FollowsARedirectToAnotherServer) {
    asio::io_context io;
    test::HttpOrigin origin;
    origin.serve("/moved.txt", "+.moved.test\n");
    // The two servers listen on different ports, so the fetch has to open a new connection for the
    // absolute Location rather than ask the first server again.
    CannedServer server(io, "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:" +
                                std::to_string(origin.httpPort()) +
                                "/moved.txt\r\nContent-Length: 0\r\n\r\n");
    auto fetched = fetch(io, server.url());
    EXPECT_EQ(fetched.error, "");
    EXPECT_EQ(fetched.body, "+.moved.test\n");
}

TEST(FetchText, RefusesWhatIsNoUrlAndAClosedPort) {
    asio::io_context io;
    EXPECT_NE(fetch(io, "ftp://127.0.0.1/set").error.find("not a usable"), std::string::npos);
    // Binding and closing again yields a port that had no other owner a moment ago. The number is
    // read before the close, since a closed acceptor has no local endpoint.
    tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    EXPECT_NE(fetch(io, "http://127.0.0.1:" + std::to_string(port) + "/set").error, "");
}

} // namespace
