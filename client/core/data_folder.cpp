#include "core/data_folder.h"

#include "core/core_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvex {

Q_LOGGING_CATEGORY(lcCore, "talvex.core")

namespace {

// The data folder lives in a directory every user can write to. Another user could
// create it first and swap the core between our copy and its start, so it must be
// ours and closed to everyone else.
void checkFolderIsPrivate(const QString &folder) {
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        throw DataFolderError(QStringLiteral("The data folder %1 cannot be examined.").arg(folder));
    }
    if (!S_ISDIR(info.st_mode)) {
        throw DataFolderError(
            QStringLiteral("%1 is not a folder; remove it so that it can be created.").arg(folder));
    }
    if (info.st_uid != ::geteuid()) {
        throw DataFolderError(
            QStringLiteral("The data folder %1 belongs to another user; remove it.").arg(folder));
    }
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        throw DataFolderError(QStringLiteral("The data folder %1 cannot be made private.").arg(folder));
    }
#else
    Q_UNUSED(folder);
#endif
}

void ensureDataFolder(const PathService &paths) {
    const QString folder = dataFolderPath(paths);
    if (!QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
        // Non-recursive: the temporary directory itself always exists.
        if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            throw DataFolderError(QStringLiteral("The data folder %1 cannot be created.").arg(folder));
        }
    }
    checkFolderIsPrivate(folder);
}

// Replaces the file PATH with BYTES: delete, create empty, one write, close.
void writeWholeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions) {
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        if (!QFile::remove(path)) {
            throw CoreError(
                QStringLiteral("%1 cannot be replaced (a running core may still hold it).").arg(path));
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)) {
        throw CoreError(QStringLiteral("%1 cannot be created: %2").arg(path, file.errorString()));
    }
    const qint64 written = file.write(bytes);
    file.close();
    if (written != bytes.size()) {
        throw CoreError(
            QStringLiteral("%1 could not be written completely: %2").arg(path, file.errorString()));
    }
}

constexpr QFile::Permissions dataPermissions = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions programPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

struct CopiedFile {
    const char *asset;
    const char *fileName;
    QFile::Permissions permissions;
};

QCoro::Task<> copyFiles(const PathService &paths, const AssetStore &assets,
                        const std::vector<CopiedFile> &files) {
    for (const CopiedFile &file : files) {
        const QByteArray bytes = co_await assets.load(QString::fromUtf8(file.asset));
        writeWholeFile(dataFolderFile(paths, QString::fromUtf8(file.fileName)), bytes, file.permissions);
    }
}

} // namespace

PathService PathService::system() {
    PathService paths{QDir::toNativeSeparators(QDir::tempPath()), QString(QDir::separator())};
    paths.folderName = dataFolderName(buildPlatform());
    return paths;
}

QString dataFolderName(Platform platform) {
#ifdef Q_OS_UNIX
    // /tmp is shared by every user of a Linux machine, and the folder must be private: a
    // second user would find the first one's folder and could never connect.
    if (platform == Platform::Linux) {
        return QStringLiteral("talvex-%1").arg(::geteuid());
    }
#endif
    Q_UNUSED(platform);
    // The temporary directories of Windows and macOS are the user's own.
    return QStringLiteral("talvex");
}

QString dataFolderPath(const PathService &paths) {
    return paths.temporaryDirectory + paths.separator + paths.folderName;
}

QString dataFolderFile(const PathService &paths, const QString &fileName) {
    return dataFolderPath(paths) + paths.separator + fileName;
}

AssetStore::AssetStore(QString assetFolder) : m_folder(std::move(assetFolder)) {}

QString AssetStore::defaultFolder() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../assets"));
}

QCoro::Task<QByteArray> AssetStore::load(QString assetName) const {
    static const QString prefix = QStringLiteral("assets/");
    const QString relative = assetName.startsWith(prefix) ? assetName.mid(prefix.size()) : assetName;
    // Asset names are fixed texts of the client; refuse anything that climbs out of the folder.
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) ||
        relative.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        throw CoreError(QStringLiteral("%1 is not an asset name.").arg(assetName));
    }
    QFile file(m_folder + QLatin1Char('/') + relative);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CoreError(QStringLiteral("The asset %1 cannot be read: %2").arg(assetName, file.errorString()));
    }
    co_return file.readAll();
}

QCoro::Task<> deployCoreFiles(Platform platform, PathService paths, AssetStore assets) {
    ensureDataFolder(paths);
    switch (platform) {
    case Platform::Windows:
        try {
            // One chain: each asset is loaded and written before the next one is loaded.
            const std::vector<CopiedFile> files{
                {"assets/libs/windows/talvexlabfw.exe", "talvexlabfw.exe", programPermissions},
                {"assets/libs/windows/sysproxy64.exe", "sysproxy64.exe", programPermissions},
                {"assets/libs/windows/sysproxy_lan.exe", "sysproxy_lan.exe", programPermissions},
                {"assets/libs/Country.mmdb", "Country.mmdb", dataPermissions}};
            co_await copyFiles(paths, assets, files);
        } catch (const std::exception &error) {
            // The start that follows runs with whatever files are there.
            qCWarning(lcCore).noquote() << "deployCoreFiles:" << error.what();
        }
        break;
    case Platform::MacOS:
    case Platform::Linux: {
        // The macOS start makes the core executable itself; on Linux the copy is.
        const QFile::Permissions core = platform == Platform::Linux ? programPermissions : dataPermissions;
        const std::vector<CopiedFile> files{{"assets/libs/talvexlabfw", "talvexlabfw", core},
                                            {"assets/libs/Country.mmdb", "Country.mmdb", dataPermissions}};
        co_await copyFiles(paths, assets, files);
        break;
    }
    case Platform::Android:
    case Platform::IOS:
    case Platform::Other:
        break;
    }
}

} // namespace talvex
