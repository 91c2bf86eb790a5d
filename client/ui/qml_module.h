#pragma once

// The QML module "Talvex": the view types (Strings, LocationsModel, AccountState,
// PromptPresenter, ...) that the views import with `import Talvex`. Its files are
// compiled into resources under qrc:/qt/qml/Talvex.

namespace talvex {

// Registers the module's types with QML. Idempotent; call it before the first engine
// loads a view (the client library is static, so nothing registers them by itself).
void registerQmlModule();

// The import path under which the module's qmldir lies in the resources.
inline constexpr char qmlImportPath[] = "qrc:/qt/qml";

} // namespace talvex
