#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis/redis_reply.hpp"
#include "db/redis/redis_url.hpp"

namespace qdb {

// A call ended by disconnect.
class RedisDisconnected : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

// A wait past the answer bound.
class RedisNoAnswer : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

// The server sent bytes beyond the replies it was asked for, or a reply its
// command never answers: every reply read since could be another command's,
// so the connection is done.
class RedisOutOfStep : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

// What a command may answer besides an error reply, which every command but
// PING may (and which stays that command's own). A reply of any other kind
// is not its reply. A null array is an empty collection.
enum class RedisAnswer : std::uint8_t {
    Anything,     // the console's commands, the set-up's probe
    Ok,           // WATCH, MULTI, AUTH, SELECT
    OkOrNil,      // SET with NX or XX
    Queued,       // a command inside MULTI
    Pong,         // PING: +PONG only
    Type,         // TYPE: a status naming a type
    Integer,      // TTL, PTTL, DEL, HSET, RPUSH, SADD, ZADD, PEXPIRE
    TextOrNil,    // GET
    Text,         // INFO
    Collection,   // LRANGE, SMEMBERS
    Pairs,        // HGETALL, ZRANGE WITHSCORES, CONFIG GET: an even array, or a map
    Scan,         // SCAN: a cursor and an array of names
    Transaction,  // EXEC: an array, or null when a watched key changed
};
bool redis_answers(RedisAnswer answer, const RedisReply& reply);
// "TTL answered an array of 2 values, which it never answers"
std::string redis_wrong_answer_text(std::string_view command, const RedisReply& reply);

// The sockets of one driver's open connections, so that another thread can
// end them: interrupt() shuts each down, and connections made later fail
// with RedisDisconnected.
class RedisInterrupt {
public:
    void interrupt();
    bool interrupted() const;

private:
    friend class RedisConnection;
    void add(int fd);  // throws RedisDisconnected once interrupted
    void remove(int fd) noexcept;

    mutable std::mutex m_mutex;
    std::vector<int> m_fds;
    bool m_interrupted = false;
};

// One open connection to a Redis server, plain or TLS, already
// authenticated and switched to its logical database. Blocking; owned by
// the one operation that opened it. Failures throw RedisClientError.
class RedisConnection {
public:
    // Connects, proves a plain server or completes the TLS handshake,
    // authenticates and selects address.db, all within `bound`. A refused
    // AUTH or SELECT throws RedisSetupRefused.
    // With `interrupt`, the connection is ended by it.
    static RedisConnection open(const RedisAddress& address, std::chrono::milliseconds bound,
                                std::shared_ptr<RedisInterrupt> interrupt = nullptr);

    RedisConnection(RedisConnection&&) noexcept;
    RedisConnection& operator=(RedisConnection&&) noexcept;
    ~RedisConnection();

    // Queues a command that may answer as `answer` says; queued commands go
    // out together with the next read. Past the set-up, a reply of another
    // kind throws RedisOutOfStep and closes the connection.
    void queue(std::span<const std::string> args, RedisAnswer answer);
    // The same of words read where they lie: a long key name is not copied to be sent.
    void queue(std::span<const std::string_view> args, RedisAnswer answer);
    // Past the set-up, every wait for the server (a write's progress, a
    // read's next bytes) lasts at most `bound` when one is set; by default
    // there is none and a wait lasts as long as it takes.
    void set_answer_bound(std::optional<std::chrono::milliseconds> bound);
    // Past the set-up, a server answers each command with one reply: once
    // every reply due has been read, and again before commands go out with
    // none due, a byte more throws RedisOutOfStep and closes the connection.
    // A console command may be answered more than once (SUBSCRIBE a b):
    // `exact` false reads what comes.
    void set_one_reply_per_command(bool exact);
    // What one reply may take once read (RespParser::kMaxBytes unless set);
    // a larger one throws RedisReplyTooLarge before its bytes are read, and
    // the connection is done.
    void set_reply_bound(std::size_t bytes);

    // Sends what is queued without waiting for a reply: once it returns,
    // every queued command has gone out whole.
    void send();
    // Sends what is queued, then waits for the next reply. When a write or a
    // read fails, a refusal the server sent before it closed the connection
    // ("-ERR max number of clients reached") is thrown instead.
    RedisReply read();
    RedisReply command(std::span<const std::string> args, RedisAnswer answer) {
        queue(args, answer);
        return read();
    }

private:
    struct Impl;
    explicit RedisConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qdb
