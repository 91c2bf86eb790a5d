/*
 * Runs a dnsmasq child on an unused loopback port and reads its query log back from a file to
 * count what reached it. The system's resolver settings and hosts file are switched off, so they
 * cannot change an answer. The constructor only spawns the child; ready() has to return true
 * before queries are sent.
 */
#include "support/dnsmasq.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace talvexlabfw::test {

Dnsmasq::Dnsmasq(std::vector<std::string> options, const std::string &hostsFile)
    : port_(unusedLoopbackPort()), log_(testing::TempDir() + "dnsmasq-" + std::to_string(port_) + ".log") {
    std::vector<std::string> argv = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--pid-file=",
                                     "--local=/test/",
                                     "--local-ttl=60",
                                     "--log-queries",
                                     "--log-facility=-"};
    if (!hostsFile.empty()) {
        hosts_ = testing::TempDir() + "dnsmasq-" + std::to_string(port_) + ".hosts";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // dnsmasq starts.
        std::ofstream(hosts_) << hostsFile;
        argv.push_back("--addn-hosts=" + hosts_);
    }
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv, log_);
}

Dnsmasq::~Dnsmasq() {
    // Stopped first, so that the child no longer uses the files being removed.
    process_->stop();
    std::remove(log_.c_str());
    if (!hosts_.empty()) {
        std::remove(hosts_.c_str());
    }
}

bool Dnsmasq::ready() {
    // If dnsmasq quits early, for example over a bad option, the wait ends without using up the
    // five seconds.
    return process_->started() &&
           waitForListener(port_, std::chrono::seconds(5), [this] { return process_->exited(); });
}

int Dnsmasq::queries(const std::string &type, const std::string &name) const {
    const std::string needle = "query[" + type + "] " + name + " from";
    const std::string text = log();
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

std::string Dnsmasq::log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace talvexlabfw::test
