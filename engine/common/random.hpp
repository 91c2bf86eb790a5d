#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvexlabfw {

// Fills `out` from the kernel's random source (getrandom(2), the same source OpenSSL seeds from).
// One system call for the few bytes a connection needs (a Shadowsocks salt),
// without the locks and the fork check of a user-space generator. False if the source failed.
inline bool randomBytes(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace talvexlabfw
