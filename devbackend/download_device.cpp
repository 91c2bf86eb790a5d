/*
 * Makes the speed-test body on demand: each read fills the caller's buffer from the current
 * position with a repeating pattern, so a byte depends on its offset alone and nothing is stored.
 */
#include "download_device.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace talvex::devbackend {

DownloadDevice::DownloadDevice(qint64 size, QObject *parent) : QIODevice(parent), m_size(size) {
    open(QIODevice::ReadOnly);
}

qint64 DownloadDevice::readData(char *data, qint64 maxSize) {
    const qint64 count = std::min(maxSize, m_size - pos());
    if (count <= 0)
        return 0;
    // A repeating pattern of the offset's low byte: cheap, and wrong bytes would show.
    static const std::array<char, 512> pattern = [] {
        std::array<char, 512> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i & 0xff);
        return bytes;
    }();
    qint64 done = 0;
    while (done < count) {
        const qint64 offset = (pos() + done) & 0xff;
        // At offset 300 the copy starts at pattern index 44 and takes up to 468 bytes, ending on a
        // multiple of 256.
        const qint64 chunk = std::min<qint64>(count - done, qint64(pattern.size()) - offset);
        std::memcpy(data + done, pattern.data() + offset, std::size_t(chunk));
        done += chunk;
    }
    return count;
}

} // namespace talvex::devbackend
