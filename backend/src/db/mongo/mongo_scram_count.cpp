// The iteration count of a SCRAM log-in, read before libmongoc computes its
// proof. libmongoc runs the count the server names on the calling thread,
// one HMAC after another, and no bound of ours can stop it once it runs:
// a count whose proof cannot end within the connect bound is refused.
#include <bson/bson.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "db/mongo/mongo_framing.hpp"

namespace qdb::mongo {

namespace {

// libmongoc 1.23's proof is one HMAC of a digest per iteration, each a
// call of OpenSSL's HMAC() (its _mongoc_scram_salt_password and
// mongoc_crypto_openssl_hmac_sha256): the same calls, timed here, give the
// rate of this machine. SHA-256's, the slower of the two mechanisms, so that
// the bound holds for either; the fastest of a few short runs, so that a
// moment's load does not refuse a count the machine proves in time.
std::uint64_t iterations_per_second() {
    static const std::uint64_t rate = [] {
        constexpr int kRuns = 3;
        constexpr int kIterations = 1000;
        const unsigned char key[] = "a password of some length";
        unsigned char digest[EVP_MAX_MD_SIZE] = {};
        unsigned int len = 32;
        double best = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kIterations; ++i)
                HMAC(EVP_sha256(), key, static_cast<int>(sizeof key - 1), digest, len, digest, &len);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::max(best, kIterations / std::max(took.count(), 1e-9));
        }
        return static_cast<std::uint64_t>(best);
    }();
    return rate;
}

std::string seconds_text(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The server-first message of `doc`'s payload, a string or binary as libmongoc takes either.
std::string payload_of(const bson_t& doc) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &doc, "payload")) return {};
    if (BSON_ITER_HOLDS_UTF8(&iter)) {
        std::uint32_t len = 0;
        const char* text = bson_iter_utf8(&iter, &len);
        return std::string(text, len);
    }
    if (BSON_ITER_HOLDS_BINARY(&iter)) {
        bson_subtype_t subtype;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_binary(&iter, &subtype, &len, &data);
        return std::string(reinterpret_cast<const char*>(data), len);
    }
    return {};
}

// "r=...,s=...,i=4096": the i of it, read as libmongoc reads it (the last
// one given, a decimal cut to a C int); empty when there is none.
std::string count_fault(const std::string& message, std::uint64_t most, std::chrono::milliseconds bound) {
    std::string count;
    bool found = false;
    for (std::size_t at = 0; at <= message.size();) {
        const std::size_t comma = std::min(message.find(',', at), message.size());
        if (message.compare(at, 2, "i=") == 0) {
            count = message.substr(at + 2, comma - at - 2);
            found = true;
        }
        at = comma + 1;
    }
    if (!found) return {};
    char* end = nullptr;
    const std::int64_t asked = bson_ascii_strtoll(count.c_str(), &end, 10);
    const auto computed = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(asked)));
    const bool over = (asked > 0 && static_cast<std::uint64_t>(asked) > most) ||
                      (computed > 0 && static_cast<std::uint64_t>(computed) > most);
    if (!over) return {};
    return "The server asks for a SCRAM iteration count of " + count + ", more than the " + std::to_string(most) +
           " whose proof this client computes within its " + seconds_text(bound) + " connect bound";
}

}  // namespace

// Half the rate measured: a long proof shares its core (with the other
// hardware thread of the core, or with other work) where the short runs
// timed above found it free, and was seen to take twice as long as they
// promised.
std::uint64_t scram_iteration_bound(std::chrono::milliseconds bound) {
    return static_cast<std::uint64_t>(bound.count()) * (iterations_per_second() / 2) / 1000;
}

std::string scram_count_fault(std::string_view command, const std::uint8_t* data, std::size_t len,
                              std::chrono::milliseconds bound) {
    bson_t reply;
    if (!bson_init_static(&reply, data, len)) return {};
    if (command == "saslStart" || command == "saslContinue")
        return count_fault(payload_of(reply), scram_iteration_bound(bound), bound);
    if (command != "hello" && command != "isMaster" && command != "ismaster") return {};
    // A speculative log-in: the hello carries the server-first message.
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &reply, "speculativeAuthenticate") || !BSON_ITER_HOLDS_DOCUMENT(&iter)) return {};
    std::uint32_t doc_len = 0;
    const std::uint8_t* doc_data = nullptr;
    bson_iter_document(&iter, &doc_len, &doc_data);
    bson_t speculative;
    if (!bson_init_static(&speculative, doc_data, doc_len)) return {};
    return count_fault(payload_of(speculative), scram_iteration_bound(bound), bound);
}

}  // namespace qdb::mongo
