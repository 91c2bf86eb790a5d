// The trojan outbound against the trojan server (trojan-gfw) on loopback, with a certificate made
// for the test: traffic through it, and every reason a connection must not be made (an untrusted
// certificate, another name, a wrong password).

#include "outbound/trojan.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/http_origin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace talvexlabfw;
using namespace talvexlabfw::test;
using namespace std::chrono_literals;

namespace {

// A SHA-224 digest is 28 bytes, so its hex form is 56 characters, the fixed length a trojan
// request opens with. The empty password is hashed like any other and keeps that length.
TEST(TrojanPassword, IsSentAsHexSha224) {
    EXPECT_EQ(trojanPasswordHash("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
    EXPECT_EQ(trojanPasswordHash("").size(), 56u);
}

// A trojan server for trojan.test with a fresh self-signed certificate; a request without the
// right password goes to its fallback, the HTTP origin.
class TrojanServer {
public:
    // The port is chosen before anything else because the folder name and the server's
    // configuration are both built from it.
    explicit TrojanServer(std::uint16_t fallbackPort) : port_(unusedLoopbackPort()) {
        dir_ = std::filesystem::path(testing::TempDir()) / ("trojan-" + std::to_string(port_));
        std::filesystem::create_directories(dir_);
        certificate_ = (dir_ / "cert.pem").string();
        const std::string key = (dir_ / "key.pem").string();
        // The key is written without a passphrase (-nodes) so the server can load it unattended.
        // The name is also given as a subjectAltName, since that is where TLS clients look for the
        // host name. Any exit code but 0 leaves made_ false.
        made_ = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", certificate_,
                            "-days", "2", "-subj", "/CN=trojan.test", "-addext",
                            "subjectAltName=DNS:trojan.test"})
                    .exitCode == 0;
        const std::string config = (dir_ / "server.json").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server is started with it.
        std::ofstream(config) << "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": "
                              << port_
                              << ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " << fallbackPort
                              << ", \"password\": [\"trojan-pass\"], \"log_level\": 1, \"ssl\": {\"cert\": \""
                              << certificate_ << "\", \"key\": \"" << key
                              << "\", \"alpn\": [\"http/1.1\"]}, \"mysql\": {\"enabled\": false}}";
        // Without a certificate process_ stays null, which is why ready() tests made_ before it
        // touches the process.
        if (made_) {
            process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"trojan", "-c", config},
                                                      (dir_ / "server.log").string());
        }
    }
    ~TrojanServer() {
        // The process object goes first, while the folder with its log, key and certificate still
        // exists. The error_code overload keeps a failed removal from throwing out of the
        // destructor.
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ready() {
        // The order of the tests matters: process_ may only be dereferenced once made_ is true.
        // The callback tells the wait whether the server has already exited, within the limit of
        // five seconds.
        return made_ && process_->started() &&
               waitForListener(port_, 5s, [this] { return process_->exited(); });
    }
    std::uint16_t port() const { return port_; }
    const std::string &certificate() const { return certificate_; }

private:
    std::uint16_t port_;
    std::filesystem::path dir_;
    std::string certificate_;
    bool made_ = false;
    std::unique_ptr<ChildProcess> process_;
};

class TrojanOutboundTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.ready()); }

    // Must be declared before the server, whose initialiser takes the origin's port as its
    // fallback.
    HttpOrigin origin;
    TrojanServer server{origin.httpPort()};
};

TEST_F(TrojanOutboundTest, CarriesTrafficOnlyToTheRightServer) {
    struct Case {
        std::string label;
        std::string fields; // added to the proxy entry
        bool trusted;       // the engine trusts the test's certificate
        bool carries;
    };
    // Trust and name are varied separately, so a refusal points to one check. "checks skipped" has
    // neither a trusted certificate nor a matching name, so it passes only if skip-cert-verify
    // lifts both.
    const std::vector<Case> cases = {
        {"trusted certificate", "password: trojan-pass, sni: trojan.test", true, true},
        {"certificate nobody vouches for", "password: trojan-pass, sni: trojan.test", false, false},
        {"certificate for another name", "password: trojan-pass, sni: other.test", true, false},
        {"server name as the sni", "password: trojan-pass", true,
         false}, // the certificate is not for 127.0.0.1
        {"checks skipped", "password: trojan-pass, skip-cert-verify: true", false, true},
        {"wrong password", "password: nope, sni: trojan.test", true, false},
    };
    // At 200000 bytes the body needs at least 13 TLS records of 16 KiB, so carrying it takes more
    // than one read and write.
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.httpPort()) + "/bytes/200000";
    for (const auto &c : cases) {
        if (c.trusted) {
            // OpenSSL takes its trusted certificates from this variable, and the engine inherits
            // it from the test's environment, so it has to be set before start().
            setenv("SSL_CERT_FILE", server.certificate().c_str(), 1);
        }
        EngineProcess engine("port: ${HTTP}\nsocks-port: ${SOCKS}\nproxies:\n"
                             "  - {name: T, type: trojan, server: 127.0.0.1, port: " +
                             std::to_string(server.port()) + ", " + c.fields + "}\nrules:\n  - MATCH,T\n");
        const bool started = engine.start();
        // Cleared before the assertion can leave the test, so the setting never reaches a later
        // case that expects an untrusted certificate.
        unsetenv("SSL_CERT_FILE");
        ASSERT_TRUE(started) << engine.log();
        // The three ways in are a plain HTTP proxy request, a CONNECT tunnel (-p) and SOCKS5.
        for (const std::vector<std::string> &proxy :
             {std::vector<std::string>{"-x", "http://127.0.0.1:" + std::to_string(engine.httpPort())},
              std::vector<std::string>{"-p", "-x", "http://127.0.0.1:" + std::to_string(engine.httpPort())},
              std::vector<std::string>{"--socks5", "127.0.0.1:" + std::to_string(engine.socksPort())}}) {
            std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
            argv.insert(argv.end(), proxy.begin(), proxy.end());
            argv.push_back(url);
            const auto result = runCommand(argv);
            // The whole body is compared, so an empty answer, an error page and a cut-off transfer
            // all count as not carried. The element before the last is the option in front of the
            // address, -x or --socks5.
            EXPECT_EQ(result.output == originPattern(200000), c.carries)
                << c.label << " via " << proxy[proxy.size() - 2];
        }
        // A wrong password is left out because the TLS connection itself succeeds and the server
        // hands the request to its fallback, so the engine has no failed connection to log.
        if (!c.carries && c.label != "wrong password") {
            EXPECT_NE(engine.log().find("via T failed"), std::string::npos) << c.label << "\n"
                                                                            << engine.log();
        }
    }
}

} // namespace
