#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace talvexlabfw {

// Blocks for bytes in flight on the copying relay and in stream codecs. A connection holds one
// only while bytes move through it and gives it back before it waits for the network, so a
// thousand idle connections hold none, and a busy one takes the same block again from a short
// free list instead of from malloc. The free list lives only while some relay runs
// (BlockCacheUser): an engine without connections keeps no blocks.
//
// One size for every user: 64 KiB of relayed bytes, or four full Shadowsocks chunks with their
// framing and the salt.
inline constexpr std::size_t pooledBlockSize = 68 * 1024;

namespace detail {
struct BlockCache {
    static constexpr std::size_t keep = 8; // idle blocks kept; the rest go back to malloc
    std::mutex mutex;
    std::vector<void *> free;
    std::size_t users = 0;
    BlockCache() { free.reserve(keep); }
    ~BlockCache() { drain(); }
    void drain() {
        for (void *block : free) {
            std::free(block);
        }
        free.clear();
    }
};
inline BlockCache &blockCache() {
    static BlockCache cache;
    return cache;
}
} // namespace detail

// Keeps the free list while it lives; the last one to go frees the kept blocks.
class BlockCacheUser {
public:
    BlockCacheUser() {
        auto &cache = detail::blockCache();
        std::lock_guard lock(cache.mutex);
        ++cache.users;
    }
    ~BlockCacheUser() {
        auto &cache = detail::blockCache();
        std::lock_guard lock(cache.mutex);
        if (--cache.users == 0) {
            cache.drain();
        }
    }
    BlockCacheUser(const BlockCacheUser &) = delete;
    BlockCacheUser &operator=(const BlockCacheUser &) = delete;
};

struct PooledBlockDeleter {
    void operator()(std::uint8_t *block) const {
        auto &cache = detail::blockCache();
        {
            std::lock_guard lock(cache.mutex);
            if (cache.users > 0 && cache.free.size() < detail::BlockCache::keep) {
                cache.free.push_back(block);
                return;
            }
        }
        std::free(block);
    }
};

// pooledBlockSize bytes, not initialised.
using PooledBlock = std::unique_ptr<std::uint8_t[], PooledBlockDeleter>;

inline PooledBlock acquireBlock() {
    auto &cache = detail::blockCache();
    {
        std::lock_guard lock(cache.mutex);
        if (!cache.free.empty()) {
            void *block = cache.free.back();
            cache.free.pop_back();
            return PooledBlock(static_cast<std::uint8_t *>(block));
        }
    }
    void *block = std::malloc(pooledBlockSize);
    if (!block) {
        throw std::bad_alloc();
    }
    return PooledBlock(static_cast<std::uint8_t *>(block));
}

} // namespace talvexlabfw
