// The backend client's reads of the preferences store and of the locale.

#include "backend/backend_client.h"

#include "i18n/application_locale.h"
#include "storage/local_store.h"

namespace talvex {

BackendStoreState readStoreState(const LocalStore &store) {
    BackendStoreState state;
    // A read that fails (store not loaded, value of another type) counts as nothing stored.
    state.baseUrls = store.readBaseUrls().value();
    state.installationId = store.readInstallationId();
    if (const auto userJson = store.readUserJson()) {
        if (const auto user = UserRecord::fromJsonText(userJson->toUtf8()))
            state.userToken = user->token;
    }
    return state;
}

QString backendLanguageCode() {
    return applicationLanguageCode();
}

} // namespace talvex
