#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis/redis_reply.hpp"

namespace qdb {

// Appends one command as a RESP array of bulk strings: every argument
// travels as its own bytes, nothing is quoted.
void encode_resp_command(std::string& out, std::span<const std::string> args);

// Reads replies from bytes as they arrive, in pieces of any size. A reply
// that does not follow the protocol throws RedisClientError; the parser is
// then unusable (the connection is dropped).
class RespParser {
public:
    void feed(std::string_view bytes);
    // The next complete reply, or none until more bytes have been fed.
    std::optional<RedisReply> next();
    // Bytes fed and not yet part of a returned reply.
    std::size_t pending() const { return m_buffer.size() - m_pos; }

private:
    struct Frame {
        RedisReply reply;
        std::size_t left;        // values still to come
        bool wants_value = false;  // an attribute after its attributes
    };
    // Places a finished value; true with `value` the finished top-level reply.
    bool place(RedisReply& value);
    std::optional<std::string_view> line();

    std::string m_buffer;
    std::size_t m_pos = 0;  // bytes before this are consumed
    std::vector<Frame> m_stack;
};

}  // namespace qdb
