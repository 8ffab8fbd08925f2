#pragma once
// AWS Signature Version 4 for one HTTP request, on OpenSSL's HMAC and SHA-256.
// Written here because libcurl's own signer mishandles an empty region.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb::sigv4 {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;  // sent as x-amz-security-token
};

struct Request {
    std::string method;  // "POST"
    std::string path;    // the URI path as sent, "/" when empty
    std::string query;   // already in canonical form (sorted, encoded); usually empty
    std::vector<std::pair<std::string, std::string>> headers;  // every signed header, Host included
    std::string_view payload;
};

std::string sha256_hex(std::string_view data);

// The canonical request text; `signed_headers` receives "host;x-amz-date;...".
std::string canonical_request(const Request& request, std::string& signed_headers);

// "{date}/{region}/{service}/aws4_request"
std::string credential_scope(std::string_view amz_date, std::string_view region, std::string_view service);

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical);

std::array<unsigned char, 32> signing_key(std::string_view secret, std::string_view date,
                                          std::string_view region, std::string_view service);

// The value of the Authorization header. `amz_date` is the request's
// x-amz-date ("20150830T123600Z"), which must be among its headers.
std::string authorization(const Request& request, const Credentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amz_date);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point when);

}  // namespace qdb::sigv4
