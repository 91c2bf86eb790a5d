#pragma once

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct MMDB_s;

namespace talvexlabfw::route {

// True for private, loopback, link-local and unspecified addresses (the GEOIP codes "LAN" and "private").
bool isLan(const boost::asio::ip::address &address);

// A country database (Country.mmdb) read through libmaxminddb. Understands MaxMind's layout
// (country.iso_code) and the flat one (country_code). Lookups are thread-safe.
class GeoIp {
public:
    // Opens the database; throws std::runtime_error naming the file when it is missing or damaged.
    explicit GeoIp(const std::filesystem::path &path);
    ~GeoIp();
    GeoIp(const GeoIp &) = delete;
    GeoIp &operator=(const GeoIp &) = delete;

    // The upper-case ISO code of the address's country, or nothing when the database has none.
    std::optional<std::string> country(const boost::asio::ip::address &address) const;

private:
    std::unique_ptr<MMDB_s> db_;
};

} // namespace talvexlabfw::route
