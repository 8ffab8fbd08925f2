/*
 * Keeps each profile's secrets as one JSON text in the desktop's secret service, through
 * libsecret. save, load and remove find an entry by the same schema and profile id, and check
 * turns library errors into DbError. credential_commands wraps the three as command handlers
 * around one shared store. The calls are synchronous and block their thread until the service
 * answers.
 */
#include "shell/credentials.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <memory>

#include "commands/args.hpp"
#include "db/error.hpp"
#include "shell/app_config.hpp"

namespace qdb::shell {
namespace {

// The schema name and the "profile" attribute together identify an entry, so changing either would
// leave the entries already stored out of reach.
const SecretSchema* profile_schema() {
    static const SecretSchema schema = {
        "com.quenfel.quenfeldb.Profile",
        SECRET_SCHEMA_NONE,
        {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

struct ListDeleter {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// The one place a library status becomes our error; the message is the
// service's own, which never carries the secret.
void check(GError* raw, const char* doing) {
    // Owned before anything can throw, so the GError is freed on the way out as well. Null means
    // the call succeeded.
    ErrorPtr error(raw);
    if (!error) return;
    throw DbError::database(std::string("The credential store is not available: ") + doing + ": " +
                            error->message);
}

// Overwrites a string that held a secret before it is freed.
struct Wiped {
    std::string text;
    ~Wiped() {
        // Unlike a plain memset, sodium_memzero is not optimised away just before the memory is
        // freed.
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

void check_id(const std::string& id) {
    if (id.empty()) throw DbError::invalid_input("Profile id is empty");
}

}  // namespace

// Everything is checked before the store is touched, and the refusals name a member but not its
// value. Saving an id again replaces its entry.
void CredentialStore::save(const std::string& id, const Json& secrets) {
    check_id(id);
    if (!secrets.is_object()) throw DbError::invalid_input("Secrets must be an object of texts");
    for (const auto& item : secrets.items())
        if (!item.value().is_string())
            throw DbError::invalid_input("Secret member " + item.key() + " is not a text");
    Wiped text{secrets.dump()};
    const std::string label = std::string(kShortName) + " profile " + id;
    GError* error = nullptr;
    // The attributes are a list of name and value pairs that must end with nullptr.
    secret_password_store_sync(profile_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.text.c_str(),
                               nullptr, &error, "profile", id.c_str(), nullptr);
    check(error, "saving a profile's secrets");
}

std::optional<Json> CredentialStore::load(const std::string& id) {
    check_id(id);
    GError* error = nullptr;
    GHashTable* attributes = secret_attributes_build(profile_schema(), "profile", id.c_str(), nullptr);
    // Searched rather than looked up: a lookup answers "nothing" for an entry
    // that stays locked, and the caller would then overwrite it.
    GList* items = secret_service_search_sync(
        nullptr, profile_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // Released before check, which may throw and would otherwise leak the table.
    g_hash_table_unref(attributes);
    check(error, "reading a profile's secrets");
    std::unique_ptr<GList, ListDeleter> owned(items);
    // With errors ruled out by check, an empty list really means that no entry exists.
    if (!items) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items->data);
    // The search asked for unlocking, but the user can decline it, and the entry is then still
    // returned as locked.
    if (secret_item_get_locked(item))
        throw DbError::database("The credential store is locked: the secrets of profile " + id + " cannot be read");
    SecretValue* value = secret_item_get_secret(item);
    if (!value) throw DbError::database("The credential store did not hand out the secrets of profile " + id);
    std::unique_ptr<SecretValue, ValueDeleter> owned_value(value);
    // With exceptions off, unparsable text yields a discarded value. That is not an object, so it
    // ends in the same error as valid JSON of another kind.
    Json secrets = Json::parse(secret_value_get_text(value) ? secret_value_get_text(value) : "", nullptr, false);
    // An entry we cannot read is an error, never mistaken for "no entry".
    if (!secrets.is_object()) throw DbError::database("The stored secrets of profile " + id + " are damaged");
    return secrets;
}

// Whether an entry was there is not reported, so deleting an unknown id succeeds.
void CredentialStore::remove(const std::string& id) {
    check_id(id);
    GError* error = nullptr;
    secret_password_clear_sync(profile_schema(), nullptr, &error, "profile", id.c_str(), nullptr);
    check(error, "deleting a profile's secrets");
}

std::vector<std::pair<std::string, Dispatcher::Handler>> credential_commands() {
    // Each handler holds a share of the store, which thus lives as long as the last of them.
    auto store = std::make_shared<CredentialStore>();
    return {
        {"save_secret",
         [store](const Args& args) -> Json {
             const std::string id = args.text("id");
             store->save(id, args.value("secrets"));
             return nullptr;
         }},
        {"load_secret",
         [store](const Args& args) -> Json {
             auto secrets = store->load(args.text("id"));
             // A missing entry reaches the caller as null, while a locked or damaged one has
             // already thrown in load.
             return secrets ? std::move(*secrets) : Json(nullptr);
         }},
        {"delete_secret",
         [store](const Args& args) -> Json {
             store->remove(args.text("id"));
             return nullptr;
         }},
    };
}

}  // namespace qdb::shell
