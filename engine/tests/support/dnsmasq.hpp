#pragma once

#include "support/child_process.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvexlabfw::test {

// dnsmasq as a real DNS server on a loopback port (UDP and TCP), answering only from what the
// test gives it: `--address=`, `--host-record=`, `--cname=` options and a hosts file. Names
// under .test that it does not know get NXDOMAIN. Answers carry a TTL of 60 s. Every query is
// logged, so a test can count what reached the server.
class Dnsmasq {
public:
    explicit Dnsmasq(std::vector<std::string> options, const std::string &hostsFile = {});
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    bool ready(); // waits until it listens
    std::uint16_t port() const { return port_; }
    // How many queries of `type` (e.g. "A", "AAAA") for `name` the server has logged so far.
    int queries(const std::string &type, const std::string &name) const;
    std::string log() const;

private:
    std::uint16_t port_;
    std::string log_;
    std::string hosts_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace talvexlabfw::test
