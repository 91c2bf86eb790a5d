/*
 * Feeds openssl its input and collects its output; closing the write channel signals end of input,
 * without which a reading command would keep waiting.
 */
#include "openssl_tool.h"

#include <QProcess>

namespace talvex::test {

QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput();
}

} // namespace talvex::test
