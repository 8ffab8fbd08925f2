// The iteration count of a SCRAM log-in, read before libmongoc computes its
// proof. libmongoc runs the count the server names on the calling thread,
// one HMAC after another, and no bound of ours can stop it once it runs:
// a count whose proof cannot end within the connect bound is refused.
#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "db/mongo/mongo_framing.hpp"

namespace qdb::mongo {

namespace {

// libmongoc 1.23's proof at its fastest here (backend/bench/mongo_scram_bench.cpp):
// 4,000,000 iterations in 4.55 s of SCRAM-SHA-1, 4.79 s of SCRAM-SHA-256.
// Rounded up, so that no count whose proof ends within the bound is refused.
constexpr std::uint64_t kIterationsPerSecond = 900'000;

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

std::uint64_t scram_iteration_bound(std::chrono::milliseconds bound) {
    return static_cast<std::uint64_t>(bound.count()) * kIterationsPerSecond / 1000;
}

std::string scram_count_fault(std::string_view command, const std::uint8_t* data, std::size_t len,
                              std::chrono::milliseconds bound) {
    bson_t reply;
    if (!bson_init_static(&reply, data, len)) return {};
    const std::uint64_t most = scram_iteration_bound(bound);
    if (command == "saslStart" || command == "saslContinue") return count_fault(payload_of(reply), most, bound);
    if (command != "hello" && command != "isMaster" && command != "ismaster") return {};
    // A speculative log-in: the hello carries the server-first message.
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &reply, "speculativeAuthenticate") || !BSON_ITER_HOLDS_DOCUMENT(&iter)) return {};
    std::uint32_t doc_len = 0;
    const std::uint8_t* doc_data = nullptr;
    bson_iter_document(&iter, &doc_len, &doc_data);
    bson_t speculative;
    if (!bson_init_static(&speculative, doc_data, doc_len)) return {};
    return count_fault(payload_of(speculative), most, bound);
}

}  // namespace qdb::mongo
