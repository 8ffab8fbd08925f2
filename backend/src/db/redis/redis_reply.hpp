#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb {

// One reply of the Redis protocol (RESP2, or RESP3 after HELLO 3), as read
// off the wire by our codec. A value takes 24 bytes however small it is on
// the wire (a null is 3 bytes there), so that a reply of millions of values
// stays within a small multiple of its size: the values of a reply and
// their bytes live in one store that its top-level value owns, and nested
// values are views into it, valid while that value lives.
class RedisReply {
public:
    enum class Kind : std::uint8_t {
        Nil,
        Integer,
        BulkString,
        Array,
        SimpleString,
        Okay,  // the simple string OK
        Map,
        Attribute,
        Set,
        Double,
        Boolean,
        VerbatimString,
        BigNumber,
        Push,
        ServerError,
    };

    RedisReply() = default;
    // A value moved from is Nil: its views went with its store.
    RedisReply(RedisReply&& other) noexcept { take(other); }
    RedisReply& operator=(RedisReply&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    // A copy owns its values: a nested value copied outlives its reply.
    RedisReply(const RedisReply& other);
    RedisReply& operator=(const RedisReply& other);
    ~RedisReply() = default;

    Kind kind() const { return m_kind; }
    bool is(Kind k) const { return m_kind == k; }
    bool is_text() const { return m_kind == Kind::BulkString || m_kind == Kind::SimpleString; }

    // Bulk bytes, simple text, big-number digits, verbatim text, or the
    // error line as the server sent it ("WRONGTYPE Operation against ...").
    std::string_view text() const { return has_text() ? std::string_view(m_value.text, m_size) : std::string_view(); }
    std::string_view format() const { return {m_format, m_kind == Kind::VerbatimString ? 3u : 0u}; }  // "txt", "mkd"
    std::int64_t integer() const { return m_kind == Kind::Integer ? m_value.integer : 0; }
    double number() const { return m_kind == Kind::Double ? m_value.number : 0.0; }
    bool boolean() const { return m_kind == Kind::Boolean && m_value.boolean; }
    // Array, set and push values (a push's first value names its kind); a
    // map's keys and values in turn; an attribute's attributes in turn.
    std::span<const RedisReply> elements() const {
        return has_elements() ? std::span<const RedisReply>(m_value.elements, m_size) : std::span<const RedisReply>();
    }
    // An attribute's one value.
    std::span<const RedisReply> attributed() const {
        return m_kind == Kind::Attribute ? std::span<const RedisReply>(m_value.elements + m_size, 1)
                                         : std::span<const RedisReply>();
    }

private:
    friend class RespParser;
    struct Store;
    struct StoreDeleter {
        void operator()(Store* store) const;
    };

    struct Copier;

    void take(RedisReply& other) noexcept {
        m_kind = std::exchange(other.m_kind, Kind::Nil);
        std::copy(std::begin(other.m_format), std::end(other.m_format), m_format);
        m_size = std::exchange(other.m_size, 0);
        m_value = other.m_value;
        m_store = std::move(other.m_store);
    }

    bool has_text() const {
        return m_kind == Kind::BulkString || m_kind == Kind::SimpleString || m_kind == Kind::Okay ||
               m_kind == Kind::VerbatimString || m_kind == Kind::BigNumber || m_kind == Kind::ServerError;
    }
    bool has_elements() const {
        return m_kind == Kind::Array || m_kind == Kind::Map || m_kind == Kind::Set || m_kind == Kind::Push ||
               m_kind == Kind::Attribute;
    }

    Kind m_kind = Kind::Nil;
    char m_format[3] = {};
    std::uint32_t m_size = 0;  // bytes of the text, or values
    union Value {
        std::int64_t integer;
        double number;
        bool boolean;
        const char* text;
        const RedisReply* elements;  // an attribute's value follows its attributes
    } m_value{.integer = 0};
    std::unique_ptr<Store, StoreDeleter> m_store;  // the top-level value's only
};

// A failure of the client itself: I/O, TLS, a time limit or a reply that
// does not follow the protocol. Only the driver turns it into a DbError.
class RedisClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply past the size its reader allows; what it held is not read.
class RedisReplyTooLarge : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

// A reply of more values than one reply may hold (RespParser::kMaxValues);
// what it held is not read.
class RedisTooManyValues : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

// A server that answered in the protocol refused to set the connection up
// (AUTH, SELECT), or turned it away at once (a client limit) and hung up
// before the first command was answered: it is the server that was meant,
// so nothing else is tried.
class RedisSetupRefused : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

}  // namespace qdb
