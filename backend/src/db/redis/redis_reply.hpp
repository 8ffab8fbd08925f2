#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qdb {

// One reply of the Redis protocol (RESP2, or RESP3 after HELLO 3), as read
// off the wire by our codec.
struct RedisReply {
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

    Kind kind = Kind::Nil;
    std::int64_t integer = 0;
    double number = 0.0;
    bool boolean = false;
    // Bulk bytes, simple text, big-number digits, verbatim text, or the
    // error line as the server sent it ("WRONGTYPE Operation against ...").
    std::string text;
    std::string format;  // of a verbatim string: "txt", "mkd", ...
    // Array, set and push values (a push's first value names its kind); a
    // map's keys and values in turn; an attribute's attributes in turn.
    std::vector<RedisReply> elements;
    std::vector<RedisReply> attributed;  // an attribute's one value

    bool is(Kind k) const { return kind == k; }
    bool is_text() const { return kind == Kind::BulkString || kind == Kind::SimpleString; }
};

// A failure of the client itself: I/O, TLS, a time limit or a reply that
// does not follow the protocol. Only the driver turns it into a DbError.
class RedisClientError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A server that answered in the protocol refused to set the connection up
// (AUTH, SELECT): it is the server that was meant, so nothing else is tried.
class RedisSetupRefused : public RedisClientError {
public:
    using RedisClientError::RedisClientError;
};

}  // namespace qdb
