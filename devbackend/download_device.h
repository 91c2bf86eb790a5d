#pragma once

#include <QIODevice>

namespace talvex::devbackend {

// A read-only device of a given size whose bytes are made on demand, so that the speed-test
// download streams any size without holding it in memory.
class DownloadDevice : public QIODevice {
public:
    explicit DownloadDevice(qint64 size, QObject *parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 m_size;
};

} // namespace talvex::devbackend
