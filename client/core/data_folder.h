#pragma once

// The data folder: the core's home, holding the copied core files and its
// configuration file. Also the asset store the core files are copied from.

#include "system/platform.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <stdexcept>

namespace talvex {

// A failure of core management that goes to the caller; what() says what happened.
class CoreError : public std::runtime_error {
public:
    explicit CoreError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// The data folder could not be made or is not ours (another user's, a link, a file).
class DataFolderError : public CoreError {
public:
    using CoreError::CoreError;
};

// Where the operating system's temporary directory is and how this platform joins
// paths. Tests point it at a scratch folder.
struct PathService {
    QString temporaryDirectory;
    QString separator;
    // The data folder's name in the temporary directory.
    QString folderName = QStringLiteral("talvex");

    // The temporary directory of this machine, in native form, with the native separator,
    // and this platform's data folder name.
    static PathService system();
};

// The data folder's name on PLATFORM: "talvex", and on Linux, where the temporary
// directory is shared by all users, "talvex-" and the user's id.
QString dataFolderName(Platform platform);

// The data folder: temporary directory, separator, folder name.
QString dataFolderPath(const PathService &paths);
// A file in the data folder: data folder, separator, file name.
QString dataFolderFile(const PathService &paths, const QString &fileName);

// Reads application assets as bytes. An asset is named by its path in the
// application, such as "assets/libs/Country.mmdb"; on desktop builds the assets live
// in a folder, by default <application folder>/../assets.
class AssetStore {
public:
    explicit AssetStore(QString assetFolder = defaultFolder());

    static QString defaultFolder();
    const QString &folder() const { return m_folder; }

    // The whole asset; throws CoreError when it cannot be read.
    QCoro::Task<QByteArray> load(QString assetName) const;

private:
    QString m_folder;
};

// Makes sure the data folder exists and copies this platform's core files into it,
// replacing earlier copies: on Windows the core, the two proxy tools and the country
// database (a failure is printed and ends the copying without telling the caller);
// on macOS and Linux the core and the country database (a failure goes to the caller
// as CoreError; on Linux the copied core is executable). Other platforms only get the
// folder. On POSIX systems the folder is private to the user: it is created with mode
// 0700, and one that is a link or belongs to someone else is refused with DataFolderError.
QCoro::Task<> deployCoreFiles(Platform platform, PathService paths, AssetStore assets);

} // namespace talvex
