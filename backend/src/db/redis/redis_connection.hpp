#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "db/redis/redis_reply.hpp"
#include "db/redis/redis_url.hpp"

namespace qdb {

// One open connection to a Redis server, plain or TLS, already
// authenticated and switched to its logical database. Blocking; owned by
// the one operation that opened it. Failures throw RedisClientError.
class RedisConnection {
public:
    // Connects, proves a plain server or completes the TLS handshake,
    // authenticates and selects address.db, all within `bound`. A refused
    // AUTH or SELECT throws RedisSetupRefused.
    static RedisConnection open(const RedisAddress& address, std::chrono::milliseconds bound);

    RedisConnection(RedisConnection&&) noexcept;
    RedisConnection& operator=(RedisConnection&&) noexcept;
    ~RedisConnection();

    // Queues a command; queued commands go out together with the next read.
    void queue(std::span<const std::string> args);
    // Sends what is queued, then waits for the next reply, as long as it takes.
    RedisReply read();
    RedisReply command(std::span<const std::string> args) {
        queue(args);
        return read();
    }

private:
    struct Impl;
    explicit RedisConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qdb
