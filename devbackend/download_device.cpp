#include "download_device.h"

#include <algorithm>

namespace talvex::devbackend {

DownloadDevice::DownloadDevice(qint64 size, QObject *parent) : QIODevice(parent), m_size(size) {
    open(QIODevice::ReadOnly);
}

qint64 DownloadDevice::readData(char *data, qint64 maxSize) {
    const qint64 count = std::min(maxSize, m_size - pos());
    if (count <= 0)
        return 0;
    // A repeating pattern of the offset's low byte: cheap, and wrong bytes would show.
    for (qint64 i = 0; i < count; ++i)
        data[i] = char((pos() + i) & 0xff);
    return count;
}

} // namespace talvex::devbackend
