#pragma once

#include "outbound/outbound.hpp"
#include "route/rule_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// Keeping `http` rule providers fresh: fetched through the core's own DIRECT path, the last good
// copy kept in the provider's file, a failed fetch leaving the set as it was.
namespace talvexlabfw::runtime {

// How long one fetch may take, redirects included.
inline constexpr std::chrono::seconds ruleSetFetchTimeout{30};
// The largest rule set taken (public sets stay well below).
inline constexpr std::size_t maxRuleSetBytes = 32 * 1024 * 1024;

struct Fetched {
    std::string body;
    std::string error; // empty on success: why nothing was fetched, e.g. "HTTP status 404", "timed out"
};

// GETs an http:// or https:// URL through `outbound` (certificates checked) and answers the body of
// its 200 reply; follows up to three redirects; everything within `timeout`.
boost::asio::awaitable<Fetched> fetchText(std::shared_ptr<Outbound> outbound, std::string url,
                                          std::chrono::milliseconds timeout,
                                          std::size_t maxBytes = maxRuleSetBytes);

// Fetches the provider's set once: on success writes the copy to its file and makes it the
// provider's content (and nothing is answered); otherwise the content stays as it was and the
// answer says why. Logs one line either way.
boost::asio::awaitable<std::optional<std::string>>
refreshRuleProvider(std::shared_ptr<route::RuleProvider> provider, std::shared_ptr<Outbound> direct,
                    std::chrono::milliseconds timeout);

// Keeps an http provider fresh until cancelled: fetched at once when it has no copy or its copy is
// older than its interval, then every interval (an interval of 0: only when there is no copy).
boost::asio::awaitable<void> runRuleProviderRefresh(std::shared_ptr<route::RuleProvider> provider,
                                                    std::shared_ptr<Outbound> direct,
                                                    std::chrono::milliseconds timeout);

} // namespace talvexlabfw::runtime
