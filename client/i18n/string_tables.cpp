// The English and Simplified Chinese texts of every message id. UTF-8 source; "\n" is a
// line break and "%1" the number of a formatter. Each text is used exactly as written here.

#include "i18n/strings.h"

namespace talvex {

namespace {

// One row of a language list: a message id and a borrowed pointer to its text. Braced pairs such
// as {MessageId::cancel, u"Cancel"} fill the members by position, so swapping the two members
// would stop the rows from compiling. Rows exist only while makeTable runs; the finished table
// keeps no pointer to them.
struct Entry {
    // The key the text is filed under. Nothing checks it while a table is built, so an id listed
    // twice or left out raises no error; both lists name the same ids in the same order, which
    // makes a slip easier to spot by comparing them.
    MessageId id;
    // UTF-16 text that must end in a zero unit, since no length is stored beside it; a zero
    // character inside a text would cut it off there. The literals live as long as the program, so
    // no row has to free its text.
    const char16_t *text;
};

// Turns the rows of one language into its lookup table. Passing the list by value copies only a
// view; the rows are temporaries that last until the calling expression ends, long enough for the
// loop. An empty list gives an empty table. A "%1" passes through as ordinary characters: no
// number is filled in here.
StringTable makeTable(std::initializer_list<Entry> entries) {
    StringTable table;
    // Asks once for room for all rows, so that the table need not grow step by step; the 97
    // English rows ask for 97 places. This affects speed, not contents. The cast is there because
    // size() is unsigned while Qt counts with the signed qsizetype.
    table.reserve(static_cast<qsizetype>(entries.size()));
    for (const Entry &entry : entries)
        table.insert(entry.id, QString::fromUtf16(entry.text));
    // The local table goes out by value and becomes the static of the calling function, which
    // holds the texts from then on.
    return table;
}

} // namespace

// Gives the English texts as one constant table, built on the first call and shared by later ones.
// The reference stays valid until the program's static objects are destroyed. A new message id
// needs a row here and one in chineseTable, with the same placeholders: httpsHandshakeTs and
// reviewMsg carry "%1" in both lists. With 42 in its place, the handshake text reads "HTTPS
// handshake took 42 ms".
const StringTable &englishTable() {
    // The static is built when control first gets here, not at program start, and C++ makes other
    // threads wait until it is complete. Long texts are split into literals that the compiler
    // joins with nothing between them, so the space between words must sit inside a piece:
    // "through the server. " keeps its gap before "Choose another location" only through its own
    // last character. A comma between two pieces would make a third initializer for the row, which
    // does not compile.
    static const StringTable table = makeTable({
        {MessageId::agree, u"Agree"},
        {MessageId::allowAppSendNotification, u"Allow app send notification"},
        {MessageId::appWillUseIdfa, u"Application would like to use idfa"},
        {MessageId::bypassChina, u"Smart routing"},
        {MessageId::cancel, u"Cancel"},
        {MessageId::checkEmailAddress, u"Check email address"},
        {MessageId::confirmation, u"Confirmation"},
        {MessageId::connect, u"Connect"},
        {MessageId::connectFailedBackend,
         u"The service could not be reached. Check your network connection, then press Connect again."},
        {MessageId::connectFailedConnectionTest, u"Connected, but no traffic passed through the server. "
                                                 u"Choose another location or press Connect again."},
        {MessageId::connectFailedController,
         u"The proxy core did not accept its settings. Press Connect again or choose another location."},
        {MessageId::connectFailedCoreExited,
         u"The proxy core stopped while connecting. Press Connect to try again; if it keeps happening, "
         u"choose another location."},
        {MessageId::connectFailedCoreStart,
         u"The proxy core did not start. Press Connect again; if it keeps failing, reinstall the app."},
        {MessageId::connectFailedDataFolder, u"The app's temporary folder cannot be used. Make sure you can "
                                             u"write to your temporary folder, then press Connect again."},
        {MessageId::connectFailedNetworkTest,
         u"The network test could not run. Check that this computer is online, then press Connect again."},
        {MessageId::connectFailedPorts, u"The proxy core could not open its local ports. Close other proxy "
                                        u"programs, then press Connect again."},
        {MessageId::connectFailedPremium,
         u"This location needs a premium account, and the payment page cannot be opened right now. "
         u"Choose another location, or try again later."},
        {MessageId::connectFailedProfileRefused,
         u"The service gave no profile for this location. Choose another location or sign in again."},
        {MessageId::connectionDropped,
         u"The connection dropped: no traffic passed through the server any more. Press Connect to connect "
         u"again, or choose another location."},
        {MessageId::connectionLost,
         u"The connection dropped: the proxy core stopped. The system proxy was switched off; press Connect "
         u"to connect again."},
        {MessageId::connected, u"Connected"},
        {MessageId::contactUs, u"Contact Us"},
        {MessageId::copyDownloadUrl2Clipboard, u"Copy download url to clipboard"},
        {MessageId::copyTerminalCommand, u"Copy terminal proxy command"},
        {MessageId::creatingAccount, u"Creating account"},
        {MessageId::disconnect, u"Disconnect"},
        {MessageId::downloadSpeed, u"Download speed"},
        {MessageId::emailAddress, u"Email Address"},
        {MessageId::emailBody,
         u"Describe problems\n\nExpected result\n\nPhone model and system version\n\nNetwork operators"},
        {MessageId::emailSubject, u"Talvex Lab Help Center"},
        {MessageId::existingAccount, u"Existing"},
        {MessageId::exit, u"Exit"},
        {MessageId::forgotPassword, u"Forgot Password?"},
        {MessageId::goPremium, u"Go Premium"},
        {MessageId::httpsHandshakeTs, u"HTTPS handshake took %1 ms"},
        {MessageId::idfaDesc,
         u"The app would like permission to track you across apps and websites owned by other "
         u"companies.\nThis identifier will be used to deliver personalized ads to you."},
        {MessageId::keepAlwaysOff, u"Keep always off"},
        {MessageId::keepAlwaysOn, u"Keep always on"},
        {MessageId::keepConnection, u"Keep connection"},
        {MessageId::location, u"Location"},
        {MessageId::logging, u"Logging"},
        {MessageId::login, u"LOGIN"},
        {MessageId::loginFailed, u"Login failed"},
        {MessageId::loginFirst, u"Please login first"},
        {MessageId::loginOrRegister, u"Login/Register"},
        {MessageId::loginSuccess, u"Login success"},
        {MessageId::logout, u"logout"},
        {MessageId::mainTitle, u"Talvex"},
        {MessageId::menu, u"Menu"},
        {MessageId::message, u"Message"},
        {MessageId::networkAnalytics, u"Network Analytics"},
        {MessageId::networkErrorResetVPN, u"Network error,try reset vpn setting"},
        {MessageId::newAccount, u"New"},
        {MessageId::newVersion, u"New version is coming"},
        {MessageId::notification, u"Notification"},
        {MessageId::ok, u"Ok"},
        {MessageId::otherPlatforms, u"Other platforms"},
        {MessageId::password, u"Password"},
        {MessageId::passwordIncorrect, u"Password incorrect"},
        {MessageId::paymentSuccessful, u"Payment Successful"},
        {MessageId::privacyContent,
         u"To ensure the application running, the following information will be collected:\n1. Region and "
         u"language information\nThe data will be used to display server information in the local "
         u"language\n2. Phone model and device name\nThe data will be used to analyze user distribution and "
         u"error logs and prevent malicious use of the app\n3. System version number\nThe data will be used "
         u"to analyze user distribution and error logs \n4. Device uuid\nUsed to count the effectiveness of "
         u"advertising attribution\n5. Device idfa\nThis identifier will be used to deliver personalized ads "
         u"to you.\n6.IP address and geographic location information\nAssign the best server according to "
         u"the user's geographic location and network conditions\n"},
        {MessageId::privacyPolicy, u"Privacy Policy"},
        {MessageId::renewPremium, u"Renew Premium"},
        {MessageId::reset, u"Reset"},
        {MessageId::review, u"Review"},
        {MessageId::reviewMsg, u"VPN is running %1 minutes.\nWant to give us a 5 star rating right away?"},
        {MessageId::route, u"Route"},
        {MessageId::routeAll, u"Proxy all"},
        {MessageId::routeMode, u"Route mode"},
        {MessageId::share, u"Share"},
        {MessageId::shareApp2Friends, u"Share app to friends"},
        {MessageId::show, u"Show"},
        {MessageId::signUp, u"SIGN UP"},
        {MessageId::speedLastMinute, u"Speed over the last minute"},
        {MessageId::testingConnection, u"Testing connection"},
        {MessageId::tips, u"Tips"},
        {MessageId::update, u"Update"},
        {MessageId::uploadSpeed, u"Upload speed"},
        {MessageId::useVPNOnOtherPlatform, u"Use VPN on more platforms"},
        {MessageId::virtualLocation, u"Virtual Location"},
        {MessageId::vpnDisconnect, u"VPN testing timeout"},
        {MessageId::vpnReconnect, u"Disconnect the VPN connection and reconnect to a faster server"},
        {MessageId::waitingResponse, u"Waiting for response"},
        {MessageId::watchAdAccelerated, u"Watching a video ad will get accelerated"},
        {MessageId::back, u"Back"},
        {MessageId::showPassword, u"Show password"},
        {MessageId::hidePassword, u"Hide password"},
        {MessageId::signInUnreachable,
         u"Login failed: the service could not be reached. Check your network connection, then try again."},
        {MessageId::signUpUnreachable,
         u"The account was not created: the service could not be reached. Check "
         u"your network connection, then try again."},
        {MessageId::signUpFailed, u"The account could not be created. Please try again later."},
        {MessageId::systemProxyStillSet,
         u"The connection ended, but the system proxy could not be switched off, so other programs may not "
         u"reach the internet. Turn the proxy off in your system's network settings, then press Connect to "
         u"connect again."},
        {MessageId::connecting, u"Connecting\u2026"},
        {MessageId::disconnecting, u"Disconnecting\u2026"},
        {MessageId::notConnected, u"Not connected"},
        {MessageId::closeNotice, u"Close"},
        {MessageId::terminalCommandCopied,
         u"The terminal proxy command was copied. Paste it into a terminal, "
         u"and the programs started there use the proxy."},
        {MessageId::terminalCommandNeedsConnection,
         u"No connection is running, so there is no proxy for a "
         u"terminal yet. Press Connect, then copy the command again."},
    });
    // The table is static, so the reference outlives the call. It must stay a reference to const:
    // a caller able to change the table would change the English texts for the whole process.
    return table;
}

// Gives the Simplified Chinese texts in a table of their own; asking for one language does not
// build the other. No row falls back to English here, so an id left out of this list is simply
// absent from the table. A translation keeps the "%1" but may place it where its sentence needs
// it: reviewMsg with 30 starts "VPN 已稳定运行 30 分钟", and its "\n" puts the question on a second line.
const StringTable &chineseTable() {
    static const StringTable table = makeTable({
        {MessageId::agree, u"同意"},
        {MessageId::allowAppSendNotification, u"允许app发送通知"},
        {MessageId::appWillUseIdfa, u"应用程序如何使用idfa"},
        {MessageId::bypassChina, u"智能路由"},
        {MessageId::cancel, u"取消"},
        {MessageId::checkEmailAddress, u"检查邮箱地址"},
        {MessageId::confirmation, u"确认"},
        {MessageId::connect, u"连接"},
        {MessageId::connectFailedBackend, u"无法连接到服务器。请检查网络连接，然后再次点击连接。"},
        {MessageId::connectFailedConnectionTest,
         u"已连接，但流量无法通过该服务器。请选择其他地区或再次点击连接。"},
        {MessageId::connectFailedController, u"代理核心未接受配置。请再次点击连接或选择其他地区。"},
        {MessageId::connectFailedCoreExited,
         u"代理核心在连接过程中停止运行。请点击连接重试；如仍出现此问题，请选择其他地区。"},
        {MessageId::connectFailedCoreStart, u"代理核心未能启动。请再次点击连接；如仍失败，请重新安装应用。"},
        {MessageId::connectFailedDataFolder,
         u"无法使用临时文件夹。请确认您对临时文件夹有写入权限，然后再次点击连接。"},
        {MessageId::connectFailedNetworkTest, u"无法进行网络测速。请确认本机已联网，然后再次点击连接。"},
        {MessageId::connectFailedPorts, u"代理核心无法打开本地端口。请关闭其他代理软件，然后再次点击连接。"},
        {MessageId::connectFailedPremium,
         u"该地区需要高级版账号，但目前无法打开付款页面。请选择其他地区，或稍后再试。"},
        {MessageId::connectFailedProfileRefused, u"服务器未提供该地区的配置。请选择其他地区或重新登录。"},
        {MessageId::connectionDropped,
         u"连接已断开：流量已无法通过该服务器。请点击连接重新连接，或选择其他地区。"},
        {MessageId::connectionLost, u"连接已断开：代理核心已停止运行。系统代理已关闭，请点击连接重新连接。"},
        {MessageId::connected, u"已连接"},
        {MessageId::contactUs, u"联系我们"},
        {MessageId::copyDownloadUrl2Clipboard, u"已复制下载链接到剪贴板"},
        {MessageId::copyTerminalCommand, u"拷贝终端代理命令"},
        {MessageId::creatingAccount, u"创建账号中"},
        {MessageId::disconnect, u"未连接"},
        {MessageId::downloadSpeed, u"下载速度"},
        {MessageId::emailAddress, u"邮箱地址"},
        {MessageId::emailBody, u"遇到的问题\n\n期望的结果\n\n手机型号和系统版本\n\n网络运营商"},
        {MessageId::emailSubject, u"泰维实验室帮助中心"},
        {MessageId::existingAccount, u"已有账号"},
        {MessageId::exit, u"退出"},
        {MessageId::forgotPassword, u"忘记密码?"},
        {MessageId::goPremium, u"升级为高级版"},
        {MessageId::httpsHandshakeTs, u"HTTPS 握手延时 %1 ms"},
        {MessageId::idfaDesc,
         u"该应用程序需要在其他应用程序和网站之间跟踪您的权限。\n该标识符将用于向您投放个性化广告。"},
        {MessageId::keepAlwaysOff, u"关闭保持连接"},
        {MessageId::keepAlwaysOn, u"开启保持连接"},
        {MessageId::keepConnection, u"保持连接"},
        {MessageId::location, u"选择地区"},
        {MessageId::logging, u"正在登陆中"},
        {MessageId::login, u"登陆"},
        {MessageId::loginFailed, u"登陆失败"},
        {MessageId::loginFirst, u"请先登陆"},
        {MessageId::loginOrRegister, u"登陆/注册"},
        {MessageId::loginSuccess, u"登陆成功"},
        {MessageId::logout, u"登出"},
        {MessageId::mainTitle, u"泰维"},
        {MessageId::menu, u"菜单"},
        {MessageId::message, u"消息"},
        {MessageId::networkAnalytics, u"网络环境检测"},
        {MessageId::networkErrorResetVPN, u"网络错误，重置VPN以解决问题"},
        {MessageId::newAccount, u"新账号"},
        {MessageId::newVersion, u"获取到新版本"},
        {MessageId::notification, u"通知"},
        {MessageId::ok, u"确定"},
        {MessageId::otherPlatforms, u"其他平台"},
        {MessageId::password, u"密码"},
        {MessageId::passwordIncorrect, u"密码不正确"},
        {MessageId::paymentSuccessful, u"支付成功"},
        {MessageId::privacyContent,
         u"为保证应用程序稳定运行将会收集以下信息：\n1.地区和语言信息\n数据将用于显示当地语言的服务器信息\n2."
         u"手机型号和设备名称\n数据将用于分析机型分布及错误日志和防止恶意使用该应用\n3."
         u"系统版本号\n数据将用于分析机型分布及错误日志\n4.设备uuid\n用于统计广告归因的成效\n5."
         u"设备idfa\n该标识符将用于向您投放个性化广告。\n6."
         u"ip地址和地理位置信息\n根据用户的地理位置和网络情况分配最佳的服务器"},
        {MessageId::privacyPolicy, u"隐私政策"},
        {MessageId::renewPremium, u"高级版续费"},
        {MessageId::reset, u"重置"},
        {MessageId::review, u"评论我们"},
        {MessageId::reviewMsg, u"VPN 已稳定运行 %1 分钟.\n要立刻去评论吗?"},
        {MessageId::route, u"路由规则"},
        {MessageId::routeAll, u"全局代理"},
        {MessageId::routeMode, u"路由模式"},
        {MessageId::share, u"分享"},
        {MessageId::shareApp2Friends, u"分享app给朋友"},
        {MessageId::show, u"显示"},
        {MessageId::signUp, u"注册"},
        {MessageId::speedLastMinute, u"最近一分钟的速度"},
        {MessageId::testingConnection, u"测试连接"},
        {MessageId::tips, u"小技巧"},
        {MessageId::update, u"更新"},
        {MessageId::uploadSpeed, u"上传速度"},
        {MessageId::useVPNOnOtherPlatform, u"在更多平台使用"},
        {MessageId::virtualLocation, u"虚拟位置"},
        {MessageId::vpnDisconnect, u"VPN连接测试超时"},
        {MessageId::vpnReconnect, u"是否断开VPN连接，重新连接更快的服务器"},
        {MessageId::waitingResponse, u"等待响应"},
        {MessageId::watchAdAccelerated, u"观看视频广告，加速连接"},
        {MessageId::back, u"返回"},
        {MessageId::showPassword, u"显示密码"},
        {MessageId::hidePassword, u"隐藏密码"},
        {MessageId::signInUnreachable, u"登陆失败：无法连接到服务。请检查网络连接，然后重试。"},
        {MessageId::signUpUnreachable, u"账号未创建：无法连接到服务。请检查网络连接，然后重试。"},
        {MessageId::signUpFailed, u"无法创建账号，请稍后重试。"},
        {MessageId::systemProxyStillSet, u"连接已结束，但无法关闭系统代理，其他程序可能无法上网。请在系统网络"
                                         u"设置中关闭代理，然后点击连接重新连接。"},
        {MessageId::connecting, u"正在连接\u2026"},
        {MessageId::disconnecting, u"正在断开连接\u2026"},
        {MessageId::notConnected, u"未连接"},
        {MessageId::closeNotice, u"关闭"},
        {MessageId::terminalCommandCopied,
         u"终端代理命令已复制。将其粘贴到终端中，之后在该终端启动的程序都会使用代理。"},
        {MessageId::terminalCommandNeedsConnection,
         u"当前没有运行中的连接，终端还没有代理可用。请先点击连接，然后再复制命令。"},
    });
    // This table lives as long as the English one and both can be held at once, so changing
    // language means taking the other reference and rebuilds nothing. A text already copied out of
    // a table does not follow such a change; it has to be looked up again.
    return table;
}

} // namespace talvex
