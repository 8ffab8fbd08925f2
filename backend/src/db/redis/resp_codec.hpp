#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/redis/redis_reply.hpp"

namespace qdb {

// Appends one command as a RESP array of bulk strings: every argument
// travels as its own bytes, nothing is quoted.
void encode_resp_command(std::string& out, std::span<const std::string> args);
void encode_resp_command(std::string& out, std::span<const std::string_view> args);

// Reads replies from bytes as they arrive, in pieces of any size. A reply
// that does not follow the protocol throws RedisClientError; the parser is
// then unusable (the connection is dropped).
//
// A reply is checked as its bytes come and built only once it is complete,
// with every count known: until then it costs its bytes on the wire alone,
// and a server that announces more than it sends holds nothing else. A
// large reply keeps the bytes it arrived in, so that it is never held twice.
class RespParser {
public:
    // Values one reply may hold, nested ones included; a count past it
    // throws RedisTooManyValues as soon as it is announced.
    static constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 24;
    // What one reply may take once read: its bytes on the wire and a value
    // record for each of its values. As large as the longest string a server
    // sends by default (proto-max-bulk-len).
    static constexpr std::size_t kMaxBytes = std::size_t{512} << 20;

    void feed(std::string_view bytes);
    // The next complete reply, or none until more bytes have been fed. One
    // that would take more than the size allowed throws RedisReplyTooLarge
    // as soon as its headers tell, before its bytes are read.
    std::optional<RedisReply> next();
    // Bytes fed and not yet part of a returned reply.
    std::size_t pending() const { return m_buffer.size() - m_pos; }
    // The size allowed from the next reply on.
    void set_max_bytes(std::size_t bytes) { m_max_bytes = bytes; }

private:
    struct Item;
    class Builder;
    // Bytes grown in place: a large buffer is moved by the kernel page by
    // page (realloc), never copied to grow.
    class Buffer {
    public:
        Buffer() = default;
        Buffer(Buffer&& other) noexcept
            : m_data(std::exchange(other.m_data, nullptr)),
              m_size(std::exchange(other.m_size, 0)),
              m_capacity(std::exchange(other.m_capacity, 0)) {}
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer();
        const char* data() const { return m_data; }
        std::size_t size() const { return m_size; }
        std::size_t capacity() const { return m_capacity; }
        char operator[](std::size_t at) const { return m_data[at]; }
        void append(std::string_view bytes);
        void reserve(std::size_t capacity);
        void erase_front(std::size_t count);
        // The block, whose owner frees it with std::free.
        char* release();

    private:
        char* m_data = nullptr;
        std::size_t m_size = 0;
        std::size_t m_capacity = 0;
    };
    // The value whose header starts at `at`; none while it is incomplete,
    // with `need` then the buffer size at which a string's bytes are all in.
    std::optional<Item> item_at(std::size_t at, std::size_t* need = nullptr) const;
    std::optional<std::string_view> line(std::size_t at) const;
    // Throws RedisReplyTooLarge when the reply so far, up to `end` with
    // `values` more to come, takes more than allowed.
    void check_size(std::size_t end, std::uint64_t values) const;
    RedisReply build();

    Buffer m_buffer;
    std::size_t m_max_bytes = kMaxBytes;
    std::size_t m_pos = 0;   // bytes before this are consumed
    std::size_t m_scan = 0;  // bytes before this are checked, of the reply at m_pos
    std::vector<std::uint64_t> m_open;  // values still to come in each open aggregate
    std::uint64_t m_open_values = 0;    // their sum
    std::uint64_t m_values = 0;         // values of the reply so far
    std::uint64_t m_text_bytes = 0;     // and the bytes of their texts
};

}  // namespace qdb
