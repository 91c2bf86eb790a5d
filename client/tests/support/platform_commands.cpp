#include "platform_commands.h"

#include "talvex_build_settings.h"

namespace talvex::test::mac {

QString killScript() {
    return QStringLiteral("ps -ef | grep 'talvexlabfw' | awk '{print $2}' | xargs kill -9");
}

// The last grep drops the search's own process from the list, and its exit status becomes that of
// the whole line: 0 with a core, 1 without.
QString findScript() {
    return QStringLiteral("ps aux | grep 'talvexlabfw' | grep -v grep");
}

QStringList listServices() {
    return {QStringLiteral("-listallnetworkservices")};
}

// The first line is an explanatory heading, not a service.
QByteArray wifiServices() {
    return "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n";
}

QString setLine() {
    const QString bypass = QStringList{QStringLiteral("192.168.0.0/16"),
                                       QStringLiteral("10.0.0.0/8"),
                                       QStringLiteral("172.16.0.0/12"),
                                       QStringLiteral("127.0.0.1"),
                                       QStringLiteral("localhost"),
                                       QStringLiteral("*.local"),
                                       QString::fromUtf8(talvex::build::timestampHost)}
                               .join(QChar(0x3001));
    // The bypass hosts are one quoted argument, joined by the character U+3001 rather than by
    // spaces. The two spaces after the closing quote belong to the text.
    return QStringLiteral("networksetup -setwebproxy \"$1\" 127.0.0.1 11086 && "
                          "networksetup -setsecurewebproxy \"$1\" 127.0.0.1 11086 && "
                          "networksetup -setsocksfirewallproxy \"$1\" 127.0.0.1 11080 && "
                          "networksetup -setproxybypassdomains \"$1\" \"") +
           bypass +
           QStringLiteral("\"  && networksetup -setwebproxystate \"$1\" on && "
                          "networksetup -setsecurewebproxystate \"$1\" on && "
                          "networksetup -setsocksfirewallproxystate \"$1\" on");
}

// Each proxy is pointed at port 0 before it is switched off; the bypass list is not touched.
QString clearLine() {
    return QStringLiteral("networksetup -setwebproxy \"$1\" 127.0.0.1 0 && "
                          "networksetup -setsecurewebproxy \"$1\" 127.0.0.1 0 && "
                          "networksetup -setsocksfirewallproxy \"$1\" 127.0.0.1 0 && "
                          "networksetup -setwebproxystate \"$1\" off && "
                          "networksetup -setsecurewebproxystate \"$1\" off && "
                          "networksetup -setsocksfirewallproxystate \"$1\" off");
}

} // namespace talvex::test::mac
