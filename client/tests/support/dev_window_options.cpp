/*
 * Fills in the options that let a test's window and connection probe work against the local
 * development backend and trust its CA.
 */
#include "support/dev_window_options.h"

#include "support/devbackend_process.h"
#include "support/keyfile_settings.h"

#include <QDir>

#include <utility>

using namespace Qt::StringLiterals;

namespace talvex::test {

RootAppOptions devWindowOptions(const QString &folder, std::function<QString()> baseUrl) {
    const QDir dir(folder);
    RootAppOptions options;
    options.client.platform = Platform::Linux;
    options.client.storeFile = dir.filePath(u"prefs/preferences.conf"_s);
    options.client.keyMaterial = KeyMaterial::generate();
    options.client.environment = keyfileSettingsEnvironment(dir.filePath(u"config"_s));
    options.client.paths = {folder, u"/"_s};
    // Adjacent literals merge, which turns the macro's plain string into a UTF-16 QString literal.
    options.client.assets = AssetStore(u"" TALVEX_ASSET_DIR ""_s);
    // The date is ignored, and baseUrl is called afresh each time, so the address may become known
    // after these options are made.
    options.client.builtInBaseUrls = [baseUrl = std::move(baseUrl)](QDate) {
        return BaseUrlList(QStringList{baseUrl()});
    };
    options.client.extraCaFile = DevBackendProcess::caFile();
    options.languages = {u"en_US"_s};
    return options;
}

ProbeRequest devProbe(const QString &httpsBase) {
    ProbeRequest probe;
    probe.url = QUrl(httpsBase + u"/generate_204"_s);
    probe.extraCaFile = DevBackendProcess::caFile();
    probe.platform = Platform::Linux;
    return probe;
}

} // namespace talvex::test
