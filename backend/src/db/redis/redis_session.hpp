#pragma once
// Internal to the Redis driver: what its operations share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "db/error.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/redis_connection.hpp"
#include "db/redis/redis_reply.hpp"

namespace qdb::redis {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// The one place where a client failure becomes a DbError: runs `body` and
// turns a RedisClientError into a Database error of `prefix` and its text.
template <class F>
decltype(auto) check(std::string_view prefix, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const RedisDisconnected& e) {
        throw DbError::database(e.what());
    } catch (const RedisClientError& e) {
        throw DbError::database(std::string(prefix) + e.what());
    }
}

// An error reply becomes a Database error of `prefix` and the server's text.
inline const RedisReply& check_reply(const RedisReply& reply, std::string_view prefix = {}) {
    if (reply.is(RedisReply::Kind::ServerError)) throw DbError::database(std::string(prefix) + reply.text);
    return reply;
}

inline std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A SCAN reply's next cursor: a decimal text (optional '+') or an integer; 0 otherwise.
std::uint64_t scan_cursor(const RedisReply& reply);

}  // namespace qdb::redis
