#pragma once

// What the backend client reports about the device in its device headers, and where it
// comes from. The source is an interface so that the Windows and macOS header tables can be
// checked on any machine.

#include "system/platform.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace talvex {

struct DeviceDetails {
    QString computerName;
    qint64 numberOfCores = 0;
    qint64 systemMemoryInMegabytes = 0;
    // macOS
    QString model;
    QString hostName;
    QString arch;
    QString kernelVersion;
    QString osRelease;
    qint64 activeCPUs = 0;
    qint64 memorySize = 0;
    qint64 cpuFrequency = 0;
};

class DeviceInfoSource {
public:
    virtual ~DeviceInfoSource() = default;
    // The device's details as the platform reports them; none when they cannot be read.
    virtual std::optional<DeviceDetails> read(Platform platform) = 0;
};

// Reads the running machine through Qt and the operating system.
class SystemDeviceInfo final : public DeviceInfoSource {
public:
    std::optional<DeviceDetails> read(Platform platform) override;
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The device headers of a platform, every value URI-component encoded. Windows and macOS
// have their own tables; every other platform sends none.
HeaderList deviceHeaders(Platform platform, const DeviceDetails &details);

} // namespace talvex
