/*
 * Collects what can be learned about the running machine and turns such a record into the header
 * list of a platform. The two halves meet only in DeviceDetails: the reading half is chosen when
 * compiling, while the header table is chosen by the platform argument at run time. A reading that
 * fails ends up as 0 or empty text, and its header is still sent with that value.
 */
#include "backend/device_info.h"

#include "backend/wire_crypto.h"

#include <QSysInfo>
#include <QThread>

#include "talvex_build_settings.h"

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_MACOS)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace talvex {

namespace {

#if defined(Q_OS_MACOS)
// Asks twice: the first call, without a buffer, yields only the size, and the second fills a
// buffer of that size. The size includes the closing NUL, so the text is taken up to the first NUL
// rather than by length.
QString sysctlText(const char *name) {
    size_t size = 0;
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0)
        return {};
    QByteArray buffer(static_cast<qsizetype>(size), '\0');
    if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0)
        return {};
    return QString::fromUtf8(buffer.constData());
}

// Handles both widths the kernel uses for numbers; a name it does not know gives 0.
qint64 sysctlNumber(const char *name) {
    qint64 value = 0;
    size_t size = sizeof(value);
    if (sysctlbyname(name, &value, &size, nullptr, 0) != 0)
        return 0;
    // The call has set size to the bytes it wrote. For a 4-byte value only those are read, as a
    // signed int, so -1 stays -1 instead of becoming 4294967295.
    if (size == sizeof(int))
        return *reinterpret_cast<int *>(&value);
    return value;
}
#endif

qint64 physicalMemoryBytes() {
#if defined(Q_OS_WIN)
    MEMORYSTATUSEX status{};
    // Must be set before the call, which fails on any other length.
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status))
        return static_cast<qint64>(status.ullTotalPhys);
    return 0;
#elif defined(Q_OS_MACOS)
    return sysctlNumber("hw.memsize");
#elif defined(Q_OS_UNIX)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, hence the checks. The cast comes before the product because
    // 1048576 pages of 4096 bytes are 4294967296, too much for a 32-bit long.
    return pages > 0 && pageSize > 0 ? static_cast<qint64>(pages) * pageSize : 0;
#else
    return 0;
#endif
}

} // namespace

// Ignores the platform argument and returns a record even when single readings failed.
std::optional<DeviceDetails> SystemDeviceInfo::read(Platform) {
    DeviceDetails details;
    details.computerName = QSysInfo::machineHostName();
    details.hostName = details.computerName;
    details.numberOfCores = QThread::idealThreadCount();
    details.activeCPUs = details.numberOfCores;
    details.memorySize = physicalMemoryBytes();
    // Whole mebibytes, rounded down: 8589934592 bytes give 8192.
    details.systemMemoryInMegabytes = details.memorySize / (1024 * 1024);
    details.arch = QSysInfo::currentCpuArchitecture();
    details.kernelVersion = QSysInfo::kernelVersion();
    details.osRelease = QSysInfo::productVersion();
#if defined(Q_OS_MACOS)
    // From here the kernel's own values replace the Qt ones set above. If a query fails, the field
    // becomes empty or 0; the Qt value does not come back.
    details.model = sysctlText("hw.model");
    details.kernelVersion = sysctlText("kern.version");
    details.osRelease = sysctlText("kern.osrelease");
    details.activeCPUs = sysctlNumber("hw.activecpu");
    details.cpuFrequency = sysctlNumber("hw.cpufrequency");
#endif
    return details;
}

HeaderList deviceHeaders(Platform platform, const DeviceDetails &d) {
    // Percent-encoded text is plain ASCII, so the Latin-1 conversion loses nothing.
    const auto encode = [](const QString &value) { return wire::encodeUriComponent(value).toLatin1(); };
    const auto number = [&](qint64 value) { return encode(QString::number(value)); };
    const QByteArray appVersion = encode(QString::fromLatin1(build::versionName));
    switch (platform) {
    case Platform::Windows: {
        // Windows reports the computer name for the name-like fields.
        const QByteArray name = encode(d.computerName);
        return {{"appBuildVersion", name},
                {"appDeviceName", name},
                {"appName", name},
                {"appVersion", appVersion},
                {"osVersion", name},
                {"model", name},
                {"computerName", name},
                {"numberOfCores", number(d.numberOfCores)},
                {"systemMemoryInMegabytes", number(d.systemMemoryInMegabytes)}};
    }
    case Platform::MacOS: {
        const QByteArray release = encode(d.osRelease);
        // "computerName" carries the model, as the macOS device service reports it.
        return {{"appBuildVersion", release},
                {"appDeviceName", encode(d.computerName)},
                {"appName", release},
                {"appVersion", appVersion},
                {"osVersion", release},
                {"model", encode(d.model)},
                {"computerName", encode(d.model)},
                {"hostName", encode(d.hostName)},
                {"arch", encode(d.arch)},
                {"kernelVersion", encode(d.kernelVersion)},
                {"osRelease", release},
                {"activeCPUs", number(d.activeCPUs)},
                {"memorySize", number(d.memorySize)},
                {"cpuFrequency", number(d.cpuFrequency)}};
    }
    default:
        return {};
    }
}

} // namespace talvex
