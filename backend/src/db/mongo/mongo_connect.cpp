// The MongoDB driver: its client pool, the connection text and the ping.
#include <algorithm>
#include <mutex>
#include <vector>

#include "db/mongo/mongo_filter.hpp"
#include "db/mongo/mongo_private_symbols.hpp"
#include "db/mongo/mongo_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

using namespace mongo;

namespace {

constexpr const char* kAppName = "QuenfelDb";

// libmongoc writes its warnings to standard error unless told otherwise;
// its failures reach us through bson_error_t, so the log is not needed.
void drop_log_message(mongoc_log_level_t, const char*, const char*, void*) {}

// This libmongoc initialises itself as it is loaded, before main, and warns
// on standard error when it cannot share its counters ("Falling back to
// malloc for counters."). Only a pre-initialiser of the program runs before
// the libraries' own, so the handler is set there.
void quiet_before_libraries(int, char**, char**) { mongoc_log_set_handler(drop_log_message, nullptr); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kQuietBeforeLibraries)(int, char**, char**) =
    quiet_before_libraries;

void init_client_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(drop_log_message, nullptr);
        mongoc_init();
    });
}

struct UriDeleter {
    void operator()(mongoc_uri_t* uri) const noexcept { mongoc_uri_destroy(uri); }
};
using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;
struct ClientDeleter {
    void operator()(mongoc_client_t* client) const noexcept { mongoc_client_destroy(client); }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Some of the parser's messages quote the connection text or the password;
// they are masked before the message goes anywhere.
std::string without_secrets(std::string message, const std::string& text, const ConnectionConfig& config) {
    std::vector<std::string> secrets = {text, config.password, percent_encode_userinfo(config.password)};
    const auto scheme = text.find("://");
    const auto at = text.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
        const std::string userinfo = text.substr(scheme + 3, at - scheme - 3);
        secrets.push_back(userinfo);
        if (const auto colon = userinfo.find(':'); colon != std::string::npos) {
            secrets.push_back(userinfo.substr(colon + 1));
            secrets.push_back(percent_decoded(userinfo.substr(colon + 1)));
        }
    }
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (auto found = message.find(secret); found != std::string::npos; found = message.find(secret, found))
            message.replace(found, secret.size(), "*****");
    }
    return message;
}

// The database of a connection text is also where a log-in takes place when
// no authSource is given. The profile's database only chooses where
// commands go, so the log-in is pinned where the text put it first.
void keep_auth_source(mongoc_uri_t* uri) {
    if (!mongoc_uri_get_username(uri) && !mongoc_uri_get_auth_mechanism(uri)) return;
    const std::string source = mongoc_uri_get_auth_source(uri);
    mongoc_uri_set_auth_source(uri, source.c_str());
}

// libmongoc 1.23 trusts the sizes a compressed reply declares (it aborts
// when a payload inflates to another size) and reads what it inflated
// unchecked: the connection asks for no compression, whatever the connection
// text names, and a compressed reply is refused (mongo_framing.cpp).
void no_compression(mongoc_uri_t* uri) { mongoc_uri_set_compressors(uri, nullptr); }

// As many clients as libmongoc's pool makes at most (its default 100).
std::uint32_t pool_size(const mongoc_uri_t* uri) {
    return static_cast<std::uint32_t>(std::max(1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100)));
}

}  // namespace

std::string mongo_connection_text(const ConnectionConfig& config) {
    if (config.connectionString && !trim_unicode_whitespace(*config.connectionString).empty())
        return *config.connectionString;
    const std::string address = config.host + ":" + std::to_string(config.port);
    if (config.username.empty()) return "mongodb://" + address;
    return "mongodb://" + percent_encode_userinfo(config.username) + ":" + percent_encode_userinfo(config.password) +
           "@" + address;
}

MongoDriver MongoDriver::connect(const ConnectionConfig& config) {
    init_client_library();
    require_private_symbols();
    const std::string text = mongo_connection_text(config);
    refuse_nul(text, "Connection string");
    if (config.database) refuse_nul(*config.database, "Database name");
    bson_error_t error;
    const Uri uri(mongoc_uri_new_with_error(text.c_str(), &error));
    if (!uri) throw DbError::database(without_secrets(error.message, text, config));
    mongoc_uri_set_appname(uri.get(), kAppName);
    no_compression(uri.get());
    if (config.database) {
        keep_auth_source(uri.get());
        if (!mongoc_uri_set_database(uri.get(), config.database->c_str()))
            throw DbError::database("Invalid database name: " + *config.database);
    }
    std::unique_ptr<mongoc_client_t, ClientDeleter> settings(mongoc_client_new_from_uri_with_error(uri.get(), &error));
    if (!settings) throw DbError::database(without_secrets(error.message, text, config));
    mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
    if (!pool) throw DbError::database(without_secrets(error.message, text, config));
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    return MongoDriver(config.database,
                       std::make_shared<ClientPool>(pool, settings.release(), pool_size(uri.get()), answer_bound()));
}

void MongoDriver::interrupt() { m_pool->interrupt(); }

void MongoDriver::ping() {
    const Lease lease(m_pool.get());
    const Database admin = lease.database("admin");
    Bson command = new_bson();
    bson_append_int32(command.get(), "ping", -1, 1);
    Reply reply;
    bson_error_t error;
    check(mongoc_database_command_with_opts(admin.get(), command.get(), nullptr, nullptr, reply.get(), &error), error);
}

namespace mongo {

Database Lease::database(std::string_view name) const {
    refuse_nul(name, "Database name");
    return Database(mongoc_client_get_database(m_client, std::string(name).c_str()));
}

Collection Lease::collection(std::string_view database, std::string_view name) const {
    refuse_nul(database, "Database name");
    refuse_nul(name, "Collection name");
    return Collection(mongoc_client_get_collection(m_client, std::string(database).c_str(), std::string(name).c_str()));
}

std::optional<std::int64_t> reply_count(const bson_t& reply, const char* name) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &reply, name)) return std::nullopt;
    if (BSON_ITER_HOLDS_INT32(&iter)) return bson_iter_int32(&iter);
    if (BSON_ITER_HOLDS_INT64(&iter)) return bson_iter_int64(&iter);
    return std::nullopt;
}

}  // namespace mongo

}  // namespace qdb
