// The Redis protocol, both ways: commands out, replies in (RESP2 and RESP3).
#include "db/redis/resp_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qdb {

namespace {

using Kind = RedisReply::Kind;

// Bounds that keep a broken or hostile peer from exhausting memory or the
// stack: the server's own limits are far below them.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::int64_t kMaxBulk = std::int64_t{512} << 20;
constexpr std::int64_t kMaxCount = std::int64_t{1} << 32;
constexpr std::size_t kMaxDepth = 256;
constexpr std::size_t kMaxReserve = 1024;  // counts are announced before their values arrive
constexpr std::string_view kTypeBytes = "+-:_,#($!=*%~>|";

[[noreturn]] void malformed(const std::string& what) { throw RedisClientError("Protocol error: " + what); }

// A piece of what the server sent, in quotes, short enough for a message.
std::string quoted(std::string_view text) { return "'" + std::string(text.substr(0, 40)) + "'"; }

std::string byte_text(char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    return std::string("0x") + kHex[b >> 4] + kHex[b & 15];
}

std::optional<std::int64_t> read_int(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t read_length(std::string_view text, char type) {
    if (text == "?") malformed(std::string("streamed replies ('") + type + "?') are not supported");
    const auto value = read_int(text);
    if (!value)
        malformed("invalid length " + quoted(text) + " after '" + type + "'");
    if (*value < -1) malformed("negative length " + std::to_string(*value) + " after '" + type + "'");
    return *value;
}

double read_double(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        malformed("invalid double " + quoted(text));
    return value;
}

void check_big_number(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        malformed("invalid big number " + quoted(text));
}

}  // namespace

void encode_resp_command(std::string& out, std::span<const std::string> args) {
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (const std::string& arg : args) {
        out += '$';
        out += std::to_string(arg.size());
        out += "\r\n";
        out += arg;
        out += "\r\n";
    }
}

void RespParser::feed(std::string_view bytes) {
    if (m_pos > 0 && m_pos * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

// The line at the read position without its CR LF; none until it is complete.
std::optional<std::string_view> RespParser::line() {
    const char* begin = m_buffer.data() + m_pos;
    const std::size_t available = m_buffer.size() - m_pos;
    const void* cr = std::memchr(begin, '\r', std::min(available, kMaxLine + 1));
    if (!cr) {
        if (available > kMaxLine) malformed("a reply line is longer than 1 MiB");
        return std::nullopt;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(cr) - begin);
    if (length + 1 >= available) return std::nullopt;  // the LF has not arrived yet
    if (begin[length + 1] != '\n') malformed("a reply line ends in CR without LF");
    return std::string_view(begin, length);
}

bool RespParser::place(RedisReply& value) {
    while (!m_stack.empty()) {
        Frame& top = m_stack.back();
        if (top.wants_value) {
            top.reply.attributed.push_back(std::move(value));
        } else {
            top.reply.elements.push_back(std::move(value));
            if (--top.left > 0) return false;
            if (top.reply.kind == Kind::Attribute) {
                top.wants_value = true;
                return false;
            }
        }
        value = std::move(top.reply);
        m_stack.pop_back();
    }
    return true;
}

std::optional<RedisReply> RespParser::next() {
    for (;;) {
        // A wrong first byte fails at once: a TLS alert has no line end to wait for.
        if (m_pos < m_buffer.size() && kTypeBytes.find(m_buffer[m_pos]) == std::string_view::npos)
            malformed("unexpected byte " + byte_text(m_buffer[m_pos]) + " where a reply begins");
        const auto header = line();
        if (!header) return std::nullopt;
        const char type = header->front();
        const std::string_view rest = header->substr(1);
        std::size_t end = m_pos + header->size() + 2;  // where this item ends once complete

        RedisReply value;
        switch (type) {
            case '+':
                value.kind = rest == "OK" ? Kind::Okay : Kind::SimpleString;
                value.text = rest;
                break;
            case '-':
                value.kind = Kind::ServerError;
                value.text = rest;
                break;
            case ':': {
                const auto number = read_int(rest);
                if (!number) malformed("invalid integer " + quoted(rest));
                value.kind = Kind::Integer;
                value.integer = *number;
                break;
            }
            case '_':
                if (!rest.empty()) malformed("text after a null ('_')");
                break;
            case ',':
                value.kind = Kind::Double;
                value.number = read_double(rest);
                break;
            case '#':
                if (rest != "t" && rest != "f")
                    malformed("invalid boolean " + quoted(rest));
                value.kind = Kind::Boolean;
                value.boolean = rest == "t";
                break;
            case '(':
                check_big_number(rest);
                value.kind = Kind::BigNumber;
                value.text = rest;
                break;
            case '$':
            case '!':
            case '=': {
                const std::int64_t length = read_length(rest, type);
                if (length == -1 && type != '$') malformed(std::string("null length after '") + type + "'");
                if (length > kMaxBulk)
                    malformed("a string of " + std::to_string(length) + " bytes is larger than 512 MiB");
                if (length >= 0) {
                    const auto size = static_cast<std::size_t>(length);
                    if (m_buffer.size() - end < size + 2) return std::nullopt;
                    const std::string_view payload(m_buffer.data() + end, size);
                    if (m_buffer[end + size] != '\r' || m_buffer[end + size + 1] != '\n')
                        malformed(std::string("a string after '") + type + "' is not followed by CR LF");
                    if (type == '$') {
                        value.kind = Kind::BulkString;
                        value.text = payload;
                    } else if (type == '!') {
                        value.kind = Kind::ServerError;
                        value.text = payload;
                    } else {
                        if (size < 4 || payload[3] != ':') malformed("a verbatim string without its format");
                        value.kind = Kind::VerbatimString;
                        value.format = payload.substr(0, 3);
                        value.text = payload.substr(4);
                    }
                    end += size + 2;
                }
                break;
            }
            case '*':
            case '%':
            case '~':
            case '>':
            case '|': {
                const std::int64_t count = read_length(rest, type);
                if (count == -1 && type != '*') malformed(std::string("null count after '") + type + "'");
                if (count > kMaxCount) malformed("an aggregate of " + std::to_string(count) + " values");
                if (count == -1) break;
                value.kind = type == '*'   ? Kind::Array
                             : type == '%' ? Kind::Map
                             : type == '~' ? Kind::Set
                             : type == '>' ? Kind::Push
                                           : Kind::Attribute;
                const bool pairs = type == '%' || type == '|';
                const auto values = static_cast<std::size_t>(count) * (pairs ? 2 : 1);
                if (values > 0 || value.kind == Kind::Attribute) {
                    if (m_stack.size() >= kMaxDepth) malformed("a reply nested more than 256 levels deep");
                    value.elements.reserve(std::min(values, kMaxReserve));
                    m_stack.push_back({std::move(value), values, values == 0});
                    m_pos = end;
                    continue;
                }
                break;
            }
            default:
                malformed("unexpected byte " + byte_text(type) + " where a reply begins");  // not reached
        }
        m_pos = end;
        if (place(value)) return value;
    }
}

}  // namespace qdb
