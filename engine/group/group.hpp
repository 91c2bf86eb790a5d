#pragma once

#include "config/config.hpp"
#include "outbound/outbound.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Proxy groups: outbounds that pick one of their members. A connection resolves the group down
// to the member actually used (see resolveChain) and dials that member itself.
namespace talvexlabfw::group {

class ProxyGroup : public Outbound {
public:
    ProxyGroup(std::string name, std::vector<std::shared_ptr<Outbound>> members);

    bool isGroup() const override { return true; }
    // The member in use now.
    virtual std::shared_ptr<Outbound> current() const = 0;
    const std::vector<std::shared_ptr<Outbound>> &members() const { return members_; }
    std::vector<std::string> memberNames() const;
    // Dials through the current member.
    boost::asio::awaitable<DialResult> dial(const Destination &destination) override;

    // Marks the group as used (lazy health checks run only for groups in use).
    void touch() { used_.store(true, std::memory_order_relaxed); }
    bool takeUsed() { return used_.exchange(false, std::memory_order_relaxed); }

protected:
    std::vector<std::shared_ptr<Outbound>> members_;
    std::atomic<bool> used_{false};
};

// "select" and the built-in GLOBAL: starts on the first member; changed by select().
class SelectGroup final : public ProxyGroup {
public:
    SelectGroup(std::string name, std::vector<std::shared_ptr<Outbound>> members);
    std::string_view typeName() const override { return "Selector"; }
    std::shared_ptr<Outbound> current() const override;
    // Makes the member named `member` current; false when it is not a member.
    bool select(std::string_view member);

private:
    std::atomic<std::size_t> index_{0};
};

// Groups that measure their members: url-test and fallback.
class CheckedGroup : public ProxyGroup {
public:
    CheckedGroup(const config::GroupSettings &settings, std::vector<std::shared_ptr<Outbound>> members);
    const std::string &url() const { return url_; }
    std::chrono::seconds interval() const { return interval_; }
    bool lazy() const { return lazy_; }
    std::shared_ptr<Outbound> current() const override;
    // Re-chooses the current member from the members' latest measurements.
    virtual void update() = 0;

protected:
    std::string url_;
    std::chrono::seconds interval_;
    bool lazy_;
    std::atomic<std::size_t> index_{0};
};

// "url-test": the alive member with the lowest delay; switches only when the current one is slower
// than the best by more than `tolerance` ms (or dead).
class UrlTestGroup final : public CheckedGroup {
public:
    UrlTestGroup(const config::GroupSettings &settings, std::vector<std::shared_ptr<Outbound>> members);
    std::string_view typeName() const override { return "URLTest"; }
    void update() override;

private:
    std::uint32_t toleranceMs_;
};

// "fallback": the first alive member in list order.
class FallbackGroup final : public CheckedGroup {
public:
    using CheckedGroup::CheckedGroup;
    std::string_view typeName() const override { return "Fallback"; }
    void update() override;
};

// The member a connection really uses, and the chain of names for the connection list: the
// proxy actually used first, then each group around it (outermost last).
struct Chain {
    std::shared_ptr<Outbound> leaf;
    std::vector<std::string> names;
};
Chain resolveChain(const std::shared_ptr<Outbound> &outbound);

// Measures one request to `url` (http:// or https://) through `outbound`: the time until the
// response's status line arrived, in ms (at least 1). An error when the request failed; a
// timeout becomes ProtocolError::timeout. Records the result in the outbound's history.
boost::asio::awaitable<std::tuple<boost::system::error_code, std::uint32_t>>
measureDelay(std::shared_ptr<Outbound> outbound, std::string url, std::chrono::milliseconds timeout);

// Tests every member of `group` (at most 10 at once, 5 s each) and updates its choice.
boost::asio::awaitable<void> checkGroup(std::shared_ptr<CheckedGroup> group);

// Runs checkGroup now and every interval (skipping idle lazy groups) until cancelled.
boost::asio::awaitable<void> runHealthChecks(std::shared_ptr<CheckedGroup> group);

} // namespace talvexlabfw::group
