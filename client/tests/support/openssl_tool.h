#pragma once

// The openssl command line as an independent reference for the client's cryptography.

#include <QByteArray>
#include <QStringList>

namespace talvex::test {

// Runs openssl with ARGUMENTS and INPUT on its standard input; its standard output, or
// nothing when it could not run, took more than 10 seconds or failed.
QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input);

} // namespace talvex::test
