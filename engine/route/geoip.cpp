/*
 * Classifies an address as local by its leading bytes, or finds its country code in a
 * memory-mapped MaxMind database. The two paths are independent: the local test needs no database.
 * Both treat an IPv4-mapped IPv6 address as the IPv4 address inside it, so the two spellings give
 * the same answer.
 */
#include "route/geoip.hpp"

#include <maxminddb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <netinet/in.h>

namespace talvexlabfw::route {

bool isLan(const boost::asio::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return isLan(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        // The masks pick ranges inside the second byte: 172.20 passes because 20 & 0xf0 is 16,
        // while 172.32 gives 32; 100.100 passes because 100 & 0xc0 is 64, while 100.128 gives 128.
        return bytes[0] == 0 || bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254) ||
               (bytes[0] == 172 && (bytes[1] & 0xf0) == 16) || (bytes[0] == 192 && bytes[1] == 168) ||
               (bytes[0] == 100 && (bytes[1] & 0xc0) == 64); // shared address space (carrier NAT)
    }
    auto v6 = address.to_v6();
    auto bytes = v6.to_bytes();
    return v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() ||
           (bytes[0] & 0xfe) == 0xfc; // unique local fc00::/7
}

GeoIp::GeoIp(const std::filesystem::path &path) : db_(std::make_unique<MMDB_s>()) {
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db_.get());
    if (status != MMDB_SUCCESS) {
        // A constructor that throws never reaches ~GeoIp, so MMDB_close is not called on a handle
        // that failed to open.
        db_.reset();
        throw std::runtime_error(path.string() + ": " + MMDB_strerror(status));
    }
}

GeoIp::~GeoIp() {
    if (db_)
        MMDB_close(db_.get());
}

std::optional<std::string> GeoIp::country(const boost::asio::ip::address &address) const {
    sockaddr_storage storage{};
    if (address.is_v4() || (address.is_v6() && address.to_v6().is_v4_mapped())) {
        auto v4 = address.is_v4()
                      ? address.to_v4()
                      : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        auto bytes = v4.to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
    }
    int error = 0;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(db_.get(), reinterpret_cast<const sockaddr *>(&storage), &error);
    if (error != MMDB_SUCCESS || !result.found_entry)
        return std::nullopt;
    MMDB_entry_data_s data{};
    int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
    // The flat layout is tried only when the nested one yields no value; the type check below then
    // covers both.
    if (status != MMDB_SUCCESS || !data.has_data)
        status = MMDB_get_value(&result.entry, &data, "country_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return std::nullopt;
    // The string points into the database and has no terminating null, so its length must come
    // from data_size.
    std::string code(data.utf8_string, data.data_size);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return code;
}

} // namespace talvexlabfw::route
