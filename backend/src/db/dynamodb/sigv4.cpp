/*
 * Computes the Authorization header value for one HTTP request. authorization() drives the rest:
 * it reduces the request to a canonical text, hashes that into a string to sign along with the
 * time and scope, and signs it with a key derived from the secret. One amz_date feeds the scope,
 * the key and the string to sign, so it must equal the x-amz-date header sent.
 */
#include "db/dynamodb/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

namespace qdb::sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::array<unsigned char, 32> hmac(const unsigned char* key, std::size_t key_size, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    HMAC(EVP_sha256(), key, static_cast<int>(key_size), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &size);
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool blank = false;
    for (const char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is only remembered here and written before the next other character, so
            // trailing ones vanish; while out is empty none is remembered. "  a \t b " gives "a
            // b".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hex(digest, sizeof digest);
}

std::string canonical_request(const Request& request, std::string& signed_headers) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), canonical_value(value));
    // Stable, so the values of a repeated header keep their given order when they are joined
    // below.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string text = request.method + "\n" + (request.path.empty() ? "/" : request.path) + "\n" +
                       request.query + "\n";
    signed_headers.clear();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        // A header given twice is one line with its values joined by commas.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            // Takes back the previous line's newline: after "a:1\n", a second header a with value
            // 2 makes it "a:1,2\n". Its name is not listed in signed_headers again.
            text.pop_back();
            text += "," + headers[i].second + "\n";
            continue;
        }
        text += headers[i].first + ":" + headers[i].second + "\n";
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += headers[i].first;
    }
    // The header lines already end in a newline, so this one makes the empty line between them and
    // the signed names.
    text += "\n" + signed_headers + "\n" + sha256_hex(request.payload);
    return text;
}

std::string credential_scope(std::string_view amz_date, std::string_view region, std::string_view service) {
    // Only the date: 20150830T123600Z gives 20150830, the same eight characters that
    // authorization() passes to signing_key().
    std::string scope(amz_date.substr(0, 8));
    scope += '/';
    scope += region;
    scope += '/';
    scope += service;
    scope += "/aws4_request";
    return scope;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
    std::string text(kAlgorithm);
    text += '\n';
    text += amz_date;
    text += '\n';
    text += scope;
    text += '\n';
    text += sha256_hex(canonical);
    return text;
}

std::array<unsigned char, 32> signing_key(std::string_view secret, std::string_view date, std::string_view region,
                                          std::string_view service) {
    std::string first = "AWS4";
    first += secret;
    // Each HMAC result is the key of the next, so the order of date, region, service and
    // terminator is fixed, and the final key fits only that combination.
    auto key = hmac(reinterpret_cast<const unsigned char*>(first.data()), first.size(), date);
    // The string holds the secret in plain text, so it is wiped before its memory is released.
    OPENSSL_cleanse(first.data(), first.size());
    key = hmac(key.data(), key.size(), region);
    key = hmac(key.data(), key.size(), service);
    return hmac(key.data(), key.size(), "aws4_request");
}

std::string authorization(const Request& request, const Credentials& credentials, std::string_view region,
                          std::string_view service, std::string_view amz_date) {
    std::string signed_headers;
    // Has to run before the header value is put together, since it fills signed_headers.
    const std::string canonical = canonical_request(request, signed_headers);
    const std::string scope = credential_scope(amz_date, region, service);
    auto key = signing_key(credentials.secret_access_key, amz_date.substr(0, 8), region, service);
    const auto signature = hmac(key.data(), key.size(), string_to_sign(amz_date, scope, canonical));
    OPENSSL_cleanse(key.data(), key.size());
    return std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + scope +
           ", SignedHeaders=" + signed_headers + ", Signature=" + hex(signature.data(), signature.size());
}

std::string amz_date(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Sixteen characters, as in 20150830T123600Z, and the terminating null.
    char text[17];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

}  // namespace qdb::sigv4
