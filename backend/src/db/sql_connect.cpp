#include "db/sql_connect.hpp"

#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// Spelled with "-"; the text is compared after "_" became "-".
constexpr std::pair<std::string_view, SslMode> kSslModes[] = {
    {"disable", SslMode::Disable},
    {"disabled", SslMode::Disable},
    {"allow", SslMode::Allow},
    {"prefer", SslMode::Prefer},
    {"preferred", SslMode::Prefer},
    {"require", SslMode::Require},
    {"required", SslMode::Require},
    {"verify-ca", SslMode::VerifyCa},
    {"verify-full", SslMode::VerifyFull},
    {"verify-identity", SslMode::VerifyFull},
};

}  // namespace

SslMode ssl_mode_from(const std::optional<std::string>& text) {
    if (!text) return SslMode::Prefer;
    std::string word(trim_unicode_whitespace(*text));
    if (word.empty()) return SslMode::Prefer;
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '-';
    }
    for (const auto& [name, mode] : kSslModes)
        if (name == word) return mode;
    throw DbError::invalid_input(
        "sslMode \"" + *text +
        "\" is not a TLS mode; accepted, in any case: disable, disabled, allow, prefer, "
        "preferred, require, required, verify-ca, verify_ca, verify-full, verify_identity");
}

void require_host_and_user(const ConnectionConfig& config) {
    if (config.host.empty()) throw DbError::database("host is empty");
    if (config.username.empty()) throw DbError::database("username is empty");
    // Both client libraries take C strings: a NUL would cut the setting and
    // log in as, or to, something else. The refusal names the setting only.
    refuse_nul(config.host, "host");
    refuse_nul(config.username, "username");
    refuse_nul(config.password, "password");
    for (const auto& [text, what] : {std::pair{&config.database, "database"},
                                     std::pair{&config.sslMode, "sslMode"},
                                     std::pair{&config.appName, "appName"},
                                     std::pair{&config.connectionString, "connectionString"}})
        if (*text) refuse_nul(**text, what);
}

}  // namespace qdb
