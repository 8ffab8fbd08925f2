// Which replies each command the driver sends can answer.
#include <algorithm>
#include <string>

#include "db/redis/redis_connection.hpp"

namespace qdb {

namespace {

using Kind = RedisReply::Kind;

bool is_type_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string kind_text(const RedisReply& reply) {
    switch (reply.kind()) {
        case Kind::Nil: return "a null";
        case Kind::Integer: return "an integer";
        case Kind::BulkString: return "a bulk string";
        case Kind::Array: return "an array of " + std::to_string(reply.elements().size()) + " values";
        case Kind::SimpleString: return "a status";
        case Kind::Okay: return "OK";
        case Kind::Map: return "a map";
        case Kind::Attribute: return "an attribute";
        case Kind::Set: return "a set";
        case Kind::Double: return "a double";
        case Kind::Boolean: return "a boolean";
        case Kind::VerbatimString: return "a verbatim string";
        case Kind::BigNumber: return "a big number";
        case Kind::Push: return "a push";
        case Kind::ServerError: return "an error";
    }
    return "a reply";
}

}  // namespace

bool redis_answers(RedisAnswer answer, const RedisReply& reply) {
    // Any command may be refused, and its refusal is its own reply; not PING,
    // whose PONG shows the replies before it in step (a user who may not
    // run PING cannot connect).
    if (reply.is(Kind::ServerError)) return answer != RedisAnswer::Pong;
    switch (answer) {
        case RedisAnswer::Anything: return true;
        case RedisAnswer::Ok: return reply.is(Kind::Okay);
        case RedisAnswer::OkOrNil: return reply.is(Kind::Okay) || reply.is(Kind::Nil);
        case RedisAnswer::Queued: return reply.is(Kind::SimpleString) && reply.text() == "QUEUED";
        case RedisAnswer::Pong: return reply.is(Kind::SimpleString) && reply.text() == "PONG";
        case RedisAnswer::Type: return reply.is(Kind::SimpleString) && is_type_name(reply.text());
        case RedisAnswer::Integer: return reply.is(Kind::Integer);
        case RedisAnswer::TextOrNil: return reply.is(Kind::BulkString) || reply.is(Kind::Nil);
        case RedisAnswer::Text: return reply.is(Kind::BulkString) || reply.is(Kind::VerbatimString);
        case RedisAnswer::Collection: return reply.is(Kind::Array) || reply.is(Kind::Set) || reply.is(Kind::Nil);
        case RedisAnswer::Pairs:
            return (reply.is(Kind::Array) && reply.elements().size() % 2 == 0) || reply.is(Kind::Map) ||
                   reply.is(Kind::Nil);
        case RedisAnswer::Scan: {
            if (!reply.is(Kind::Array) || reply.elements().size() != 2) return false;
            const RedisReply& cursor = reply.elements()[0];
            const RedisReply& names = reply.elements()[1];
            return (cursor.is(Kind::BulkString) || cursor.is(Kind::Integer)) &&
                   (names.is(Kind::Array) || names.is(Kind::Nil));
        }
        case RedisAnswer::Transaction: return reply.is(Kind::Array) || reply.is(Kind::Nil);
    }
    return false;
}

std::string redis_wrong_answer_text(std::string_view command, const RedisReply& reply) {
    return "Protocol error: the server answered " + std::string(command) + " with " + kind_text(reply) +
           ", which it never answers";
}

}  // namespace qdb
