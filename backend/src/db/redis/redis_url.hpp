#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

// Where and as whom one connection goes, read from a redis:// or rediss:// URL.
struct RedisAddress {
    bool tls = false;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 6379;
    std::string username;
    std::optional<std::string> password;  // AUTH is sent only with one
    std::uint8_t db = 0;
};

// A logical database number 0..255: ASCII digits with one optional leading
// '+'; anything else (blanks, signs, 256) gives the fallback.
std::uint8_t parse_db_index(std::string_view text, std::uint8_t fallback);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_redis_userinfo(std::string_view text);

// scheme://[user[:password]@]host[:port][/db]; user and password are
// percent-decoded. Throws RedisClientError with a text that never repeats
// the URL (it may hold a password).
RedisAddress parse_redis_url(std::string_view url);

// True when the URL names the TLS scheme.
bool is_tls_redis_url(std::string_view url);

}  // namespace qdb
