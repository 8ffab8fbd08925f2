#pragma once

#include <cstddef>
#include <cstdint>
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
//
// A reply is checked as its bytes come and built only once it is complete,
// with every count known: until then it costs its bytes on the wire alone,
// and a server that announces more than it sends holds nothing else.
class RespParser {
public:
    // Values one reply may hold, nested ones included.
    static constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 24;

    void feed(std::string_view bytes);
    // The next complete reply, or none until more bytes have been fed.
    std::optional<RedisReply> next();
    // Bytes fed and not yet part of a returned reply.
    std::size_t pending() const { return m_buffer.size() - m_pos; }

private:
    struct Item;
    class Builder;
    // The value whose header starts at `at`; none while it is incomplete.
    std::optional<Item> item_at(std::size_t at) const;
    std::optional<std::string_view> line(std::size_t at) const;
    RedisReply build();

    std::string m_buffer;
    std::size_t m_pos = 0;   // bytes before this are consumed
    std::size_t m_scan = 0;  // bytes before this are checked, of the reply at m_pos
    std::vector<std::uint64_t> m_open;  // values still to come in each open aggregate
    std::uint64_t m_values = 0;         // values of the reply so far
    std::uint64_t m_text_bytes = 0;     // and the bytes of their texts
};

}  // namespace qdb
