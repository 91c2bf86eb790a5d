#pragma once

// The operating system's proxy settings, pointed at the core's local ports while
// it runs:
// - Windows: the two proxy tools in the data folder, run through the desktop native
//   channel ("runCommand"); "nativeSetProxyOff" switches the proxy off without them.
// - macOS: "networksetup" for every network service.
// - Linux: GNOME's settings (gsettings, org.gnome.system.proxy) and KDE's
//   kioslaverc (kwriteconfig6 or kwriteconfig5), each where its tool is present.
// Other platforms have no system proxy: every call answers false.

#include "system/native_calls.h"
#include "system/platform.h"
#include "system/process_runner.h"

#include <QStringList>

namespace talvex {

// Hosts and address ranges that bypass the proxy on Windows, semicolon-separated.
QString windowsBypassList();
// The one bypass argument of macOS: seven entries joined by "、", the time-stamp host last.
QString macBypassArgument();
// The same private ranges as GNOME's ignore-hosts entries.
QStringList linuxIgnoreHosts();

// Quotes one argument of a Windows command line so that the native side splits it
// back into the same text, spaces and quotes included.
QString quoteWindowsArgument(const QString &argument);
// Splits a Windows command line into program and arguments the way Windows programs
// do (CommandLineToArgvW): white space separates, double quotes group, backslashes
// escape a quote.
QStringList splitWindowsCommandLine(const QString &commandLine);

// The service names in the output of "networksetup -listallnetworkservices": every
// non-empty line after the heading, unchanged.
QStringList parseNetworkServices(const QString &listing);

// What switching the system proxy off came to.
enum class ProxyClear {
    Cleared,       // every proxy setting of the system is off
    NoSystemProxy, // there are no proxy settings to switch off (no desktop tool, other platforms)
    Failed,        // a setting may still point at the core: a tool failed, hung or was missing
};

class SystemProxy {
public:
    // DATA_FOLDER holds the Windows proxy tools; SEPARATOR is the platform's path separator.
    SystemProxy(Platform platform, ProcessRunner &runner, DesktopPlugin desktop, QString dataFolder,
                QString separator);

    // Points the system proxy at 127.0.0.1 with the given ports (decimal text). True when
    // the settings were issued.
    QCoro::Task<bool> setSystemProxy(QString httpPort, QString socksPort);
    // The setting made while starting the core: as setSystemProxy, but on macOS a host
    // without network services gets "Wi-Fi" set by separate commands, and any failure
    // (also starting one service's commands) ends it with false at once.
    QCoro::Task<bool> setSystemProxyForCoreStart(QString httpPort, QString socksPort);
    // Switches the system proxy off (writing fixed "off" values; the previous settings
    // are not restored). Linux switches off every desktop whose tool is present; one
    // that fails (or hangs past the runner's time limit) makes it Failed.
    QCoro::Task<ProxyClear> switchOffSystemProxy();
    // The same, true only when it came to Cleared: false when it failed (for example when
    // the macOS service listing failed) and where there is no system proxy.
    QCoro::Task<bool> clearSystemProxy();
    // Whether the settings still point at HTTP_PORT (decimal text).
    QCoro::Task<bool> isSystemProxySet(QString httpPort);

    // Paths of the Windows proxy tools.
    QString setterToolPath() const;
    QString readerToolPath() const;

private:
    QCoro::Task<bool> runWindowsCommand(QString commandLine);
    QCoro::Task<std::optional<QStringList>> listMacServices();
    QCoro::Task<bool> setMac(QString httpPort, QString socksPort, bool forCoreStart);
    QCoro::Task<bool> clearMac();
    QCoro::Task<bool> isSetMac(QString httpPort);
    QCoro::Task<bool> setLinux(QString httpPort, QString socksPort);
    QCoro::Task<ProxyClear> clearLinux();
    QCoro::Task<bool> hasGnomeProxySchema();
    QCoro::Task<bool> isSetLinux(QString httpPort);
    // Runs one program to its end; false (and a log line) when it fails.
    QCoro::Task<bool> runChecked(QString program, QStringList arguments);
    QCoro::Task<std::optional<QString>> kdeWriteTool();
    QCoro::Task<std::optional<QString>> kdeReadTool();

    Platform m_platform;
    ProcessRunner &m_runner;
    DesktopPlugin m_desktop;
    QString m_dataFolder;
    QString m_separator;
};

} // namespace talvex
