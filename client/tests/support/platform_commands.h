#pragma once

// The exact macOS command texts the core and system-proxy code runs, as the recording
// process runner expects them (macOS programs cannot run here).

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace talvex::test::mac {

QString killScript(); // ends every core
QString findScript(); // lists running cores
QStringList listServices();
// A service listing with the single service "Wi-Fi".
QByteArray wifiServices();
// The "sh -c" line that points the proxies of service "$1" at the fixed ports.
QString setLine();
// The "sh -c" line that switches the proxies of service "$1" off.
QString clearLine();

} // namespace talvex::test::mac
