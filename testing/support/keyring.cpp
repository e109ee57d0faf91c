/*
 * Locks the default collection through libsecret's blocking calls; a missing service, a missing
 * collection and a refused lock all come back as false.
 */
#include "support/keyring.hpp"

#include <libsecret/secret.h>

namespace zorvik::testing {

bool lock_default_keyring() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    if (service == nullptr) return false;
    SecretCollection* keyring =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool locked = false;
    if (keyring != nullptr) {
        GList* objects = g_list_append(nullptr, keyring);
        // Returns how many objects were locked: one was passed, so 1 is success and 0 is not.
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
        g_list_free(objects);
        g_object_unref(keyring);
    }
    g_object_unref(service);
    return locked;
}

}  // namespace zorvik::testing
