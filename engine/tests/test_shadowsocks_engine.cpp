// Black box: the built talvexlabfw with an `ss` proxy to a real ss-server, reached by curl through
// the core's SOCKS5 and HTTP ports, for every cipher.
#include "support/child_process.hpp"
#include "support/http_origin.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using talvexlabfw::test::ChildProcess;
using talvexlabfw::test::unusedLoopbackPort;
using talvexlabfw::test::waitForListener;

namespace {

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each cipher gets its own ss-server and engine process. A fatal failure in SetUp skips the test
// body, while TearDown still runs, with engine_ possibly unset.
class ShadowsocksEngine : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::path(testing::TempDir()) / ("talvex-ss-engine-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        ssPort_ = unusedLoopbackPort();
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"ss-server", "-s", "127.0.0.1",
                                                                          "-p", std::to_string(ssPort_), "-k",
                                                                          "engine-pass", "-m", GetParam()});
        ASSERT_TRUE(server_->started() && waitForListener(ssPort_, 5s)) << "ss-server did not start";

        socksPort_ = unusedLoopbackPort();
        httpPort_ = unusedLoopbackPort();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the engine is started on it. The single MATCH rule sends all traffic
        // to the group and so to the ss proxy.
        std::ofstream(dir_ / "config.yaml")
            << "socks-port: " << socksPort_ << "\nport: " << httpPort_
            << "\nallow-lan: false\nmode: rule\nlog-level: warning\n"
            << "proxies:\n  - {name: \"ss one\", type: ss, server: 127.0.0.1, port: " << ssPort_
            << ", cipher: " << GetParam() << ", password: \"engine-pass\", udp: false}\n"
            << "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"ss one\"]}\n"
            << "rules:\n  - MATCH,Proxy\n";
        engine_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{TALVEXLABFW_BINARY, "-d", dir_.string(),
                                                                    "-f", (dir_ / "config.yaml").string()},
                                           (dir_ / "engine.log").string());
        ASSERT_TRUE(engine_->started() && waitForListener(socksPort_, 5s) && waitForListener(httpPort_, 5s))
            << "the engine did not start: " << readFile(dir_ / "engine.log");
    }

    void TearDown() override {
        // The engine goes before the server it talks to, and both go before the directory that
        // holds the engine's configuration and log.
        engine_.reset();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Runs curl with `proxyArgs` for `path` on the origin; returns its exit status and the body file.
    std::pair<int, std::string> curl(std::vector<std::string> proxyArgs, const std::string &path,
                                     const std::string &upload = {}) {
        const auto body = dir_ / "body";
        // A curl that fails before writing would otherwise leave the body of the previous transfer
        // to be taken for its own.
        std::filesystem::remove(body);
        std::vector<std::string> args{"curl", "-s", "--max-time", "30", "-o", body.string()};
        args.insert(args.end(), proxyArgs.begin(), proxyArgs.end());
        if (!upload.empty()) {
            std::ofstream(dir_ / "upload", std::ios::binary) << upload;
            // --data-binary turns the request into a POST and sends the file unchanged; plain -d
            // would strip line breaks.
            args.insert(args.end(), {"--data-binary", "@" + (dir_ / "upload").string()});
        }
        args.push_back("http://127.0.0.1:" + std::to_string(origin_.httpPort()) + path);
        ChildProcess process(args);
        // Longer than curl's own limit of 30 s, so a stalled transfer normally ends with curl's
        // timeout status and not with the process being stopped from here.
        const auto deadline = std::chrono::steady_clock::now() + 40s;
        while (!process.exited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        const int status = process.stop();
        // An end by signal has no exit status and is reported as -1, which cannot be mistaken for
        // success.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(body)};
    }

    talvexlabfw::test::HttpOrigin origin_;
    std::filesystem::path dir_;
    std::uint16_t ssPort_ = 0, socksPort_ = 0, httpPort_ = 0;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> engine_;
};

TEST_P(ShadowsocksEngine, CurlThroughSocksAndHttpPorts) {
    const std::string socks = "127.0.0.1:" + std::to_string(socksPort_);
    const std::string http = "http://127.0.0.1:" + std::to_string(httpPort_);
    // Four ways in: SOCKS5 with the name resolved by curl, SOCKS5 with the name passed on, a plain
    // HTTP proxy request, and with -p a CONNECT tunnel through the same HTTP port.
    const std::vector<std::vector<std::string>> proxies = {
        {"--socks5", socks}, {"--socks5-hostname", socks}, {"-x", http}, {"-p", "-x", http}};
    for (const auto &proxy : proxies) {
        auto [status, body] = curl(proxy, "/bytes/5000000");
        EXPECT_EQ(status, 0) << proxy[0];
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
        // body.
        EXPECT_TRUE(body == talvexlabfw::test::originPattern(5000000))
            << proxy[0] << ": " << body.size() << " bytes";
    }
    // Cutting off the first 7 bytes leaves 2999993 bytes to upload, a size that is no multiple of
    // a full chunk.
    const std::string upload = talvexlabfw::test::originPattern(3000000).substr(7);
    auto [status, echoed] = curl({"--socks5", socks}, "/echo", upload);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(echoed == upload) << echoed.size() << " bytes echoed";
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksEngine,
                         testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto &info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
