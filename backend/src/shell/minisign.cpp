/*
 * Checks minisign signatures with libsodium. Key and signature texts are split into lines, and the
 * decoded sizes are checked before bytes are taken at fixed offsets. Verification goes from the
 * format to the key id, then to the signature over the data and last to the one over the trusted
 * comment. A failed step throws, so a returned comment has passed them all.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qdb::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init answers 1 when the library is already initialised, so repeated calls are fine and
// only a negative result is a failure.
void init_sodium() {
    if (sodium_init() < 0) throw SignatureError("the signature library failed to start");
}

// The lines are views into the caller's text, which must outlive them. Empty lines are dropped at
// the end but kept inside: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace

std::string base64_decode(std::string_view text) {
    init_sodium();
    // An upper bound, trimmed after decoding: 56 characters reserve 45 bytes for the 42 they can
    // hold.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still succeeds, so
    // the comparison of end is what refuses trailing text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        throw SignatureError("invalid Base64 text");
    out.resize(length);
    return out;
}

MinisignKey parse_minisign_key(std::string_view text) {
    const auto all = lines(text);
    if (all.empty() || all.size() > 2 || (all.size() == 2 && !all[0].starts_with(kUntrusted)))
        throw SignatureError("the updater's public key is not a minisign public key");
    const std::string raw = base64_decode(all.back());
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42, hence the offsets 2 and 10 below.
    if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0)
        throw SignatureError("the updater's public key is not a minisign Ed25519 key");
    MinisignKey key;
    std::memcpy(key.id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

std::string verify_minisign(const MinisignKey& key, std::string_view signature_text, std::string_view data) {
    init_sodium();
    const auto all = lines(signature_text);
    if (all.size() != 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted))
        throw SignatureError("the signature is not a minisign signature");
    const std::string signature = base64_decode(all[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (signature.size() != 74) throw SignatureError("the signature is not a minisign signature");
    const std::string_view algorithm(signature.data(), 2);
    if (algorithm != "Ed" && algorithm != "ED") throw SignatureError("unknown signature algorithm");
    // Compared before the signature so that another key gets its own message instead of a general
    // mismatch.
    if (std::memcmp(signature.data() + 2, key.id.data(), 8) != 0)
        throw SignatureError("the package was signed with another key");
    const auto* sig = reinterpret_cast<const unsigned char*>(signature.data() + 10);

    int verified;
    if (algorithm == "ED") {
        // The hash must have its full 64 bytes and no key, since its length is part of what was
        // signed.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0) throw SignatureError("the package's signature does not match");

    const std::string comment(all[2].substr(kTrusted.size()));
    const std::string global = base64_decode(all[3]);
    if (global.size() != crypto_sign_BYTES) throw SignatureError("the signature's trusted comment is not signed");
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, so changing the comment alone fails here.
    std::string signed_part(signature.data() + 10, 64);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        throw SignatureError("the signature's trusted comment does not match");
    return comment;
}

}  // namespace qdb::shell
