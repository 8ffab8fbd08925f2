#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qdb::shell {

class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A minisign public key: the key id and the Ed25519 key.
struct MinisignKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public-key file's text (untrusted comment line, then the key line)
// or the key line alone. Throws SignatureError.
MinisignKey parse_minisign_key(std::string_view text);

// Verifies a signature file's text (untrusted comment, signature, trusted
// comment, global signature) for data: the key id, the signature over the
// data (legacy "Ed") or over its BLAKE2b-512 hash (prehashed "ED"), and the
// global signature over the signature and the trusted comment. Returns the
// trusted comment; throws SignatureError.
std::string verify_minisign(const MinisignKey& key, std::string_view signature_text, std::string_view data);

// Standard Base64 (with padding); throws SignatureError.
std::string base64_decode(std::string_view text);

}  // namespace qdb::shell
