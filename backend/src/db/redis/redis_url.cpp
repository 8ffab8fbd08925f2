#include "db/redis/redis_url.hpp"

#include <algorithm>
#include <cctype>

#include "db/redis/redis_reply.hpp"

namespace qdb {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

[[noreturn]] void refuse(const char* what) { throw RedisClientError(what); }

}  // namespace

std::uint8_t parse_db_index(std::string_view text, std::uint8_t fallback) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fallback;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return fallback;
    }
    return static_cast<std::uint8_t>(value);
}

std::string percent_encode_redis_userinfo(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) && b < 0x80) {
            out += c;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

bool is_tls_redis_url(std::string_view url) {
    const auto colon = url.find("://");
    return colon != std::string_view::npos && equals_ignoring_case(url.substr(0, colon), "rediss");
}

RedisAddress parse_redis_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) refuse("Redis URL did not parse");
    const std::string_view scheme = url.substr(0, scheme_end);
    RedisAddress out;
    if (equals_ignoring_case(scheme, "rediss")) {
        out.tls = true;
    } else if (!equals_ignoring_case(scheme, "redis")) {
        refuse("URL provided is not a redis URL");
    }
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    path.remove_prefix(std::min(path.size(), path.find_first_not_of('/')));
    path = path.substr(0, path.find_last_not_of('/') + 1);

    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = userinfo.find(':');
        out.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) out.password = percent_decode(userinfo.substr(colon + 1));
    }

    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) refuse("Redis URL did not parse");
        out.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') refuse("Redis URL did not parse");
        if (!after.empty()) port = after.substr(1);
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) refuse("Missing hostname");
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535)
                refuse("Invalid port");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    if (!path.empty()) {
        // Unlike a profile's database, a number the URL itself holds must be one.
        unsigned value = 0;
        for (char c : path) {
            if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 255)
                refuse("Invalid database number");
        }
        out.db = static_cast<std::uint8_t>(value);
    }
    return out;
}

}  // namespace qdb
