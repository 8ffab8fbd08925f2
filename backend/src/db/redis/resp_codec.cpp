// The Redis protocol, both ways: commands out, replies in (RESP2 and RESP3).
#include "db/redis/resp_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qdb {

namespace {

using Kind = RedisReply::Kind;

// Bounds that keep a broken or hostile peer from exhausting memory or the
// stack: the server's own limits are far below them.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxDepth = 256;
// From this many bytes of texts on, a reply keeps its wire bytes instead of a copy.
constexpr std::size_t kAdoptBytes = 1 << 20;
constexpr std::size_t kFirstBuffer = 64 * 1024;
constexpr std::string_view kTypeBytes = "+-:_,#($!=*%~>|";

[[noreturn]] void malformed(const std::string& what) { throw RedisClientError("Protocol error: " + what); }

// A piece of what the server sent, in quotes, short enough for a message.
std::string quoted(std::string_view text) { return "'" + std::string(text.substr(0, 40)) + "'"; }

std::string byte_text(char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    return std::string("0x") + kHex[b >> 4] + kHex[b & 15];
}

// A count with its thousands grouped: 16,777,216.
std::string grouped(std::uint64_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// A count within the protocol that passes ours: the server may well hold
// that much, so it is a bound, not a broken reply.
[[noreturn]] void too_many_values() {
    throw RedisTooManyValues("The reply holds more than " + grouped(RespParser::kMaxValues) + " values");
}

std::string size_text(std::size_t bytes) {
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::optional<std::int64_t> read_int(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A length or count: digits, or -1 for a null; no sign, no blank.
std::int64_t read_length(std::string_view text, char type) {
    if (text == "?") malformed(std::string("streamed replies ('") + type + "?') are not supported");
    if (text == "-1") return -1;
    // Read in one pass: every string of a reply has a length. Up to 18 digits cannot overflow.
    if (!text.empty() && text.size() <= 18) {
        std::int64_t value = 0;
        std::size_t at = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
        if (at == text.size()) return value;
    }
    std::int64_t value = 0;
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (digits && ec == std::errc{}) return value;
    const auto negative = read_int(text);
    if (negative && *negative < -1 && text.front() == '-')
        malformed("negative length " + std::to_string(*negative) + " after '" + type + "'");
    malformed("invalid length " + quoted(text) + " after '" + type + "'");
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

struct RedisReply::Store {
    struct Free {
        void operator()(char* block) const { std::free(block); }
    };
    std::unique_ptr<RedisReply[]> values;  // every value but the top-level one
    std::unique_ptr<char[]> bytes;         // their texts
    std::unique_ptr<char, Free> wire;      // or the bytes they arrived in, texts among them
};

void RedisReply::StoreDeleter::operator()(Store* store) const { delete store; }

// Copies a value and what it holds into a store of its own, sized first.
struct RedisReply::Copier {
    std::size_t values = 0;
    std::size_t bytes = 0;
    Store* store = nullptr;

    void measure(const RedisReply& value) {
        bytes += value.text().size();
        if (!value.has_elements()) return;
        const std::size_t count = value.m_size + (value.m_kind == Kind::Attribute ? 1 : 0);
        values += count;
        for (std::size_t i = 0; i < count; ++i) measure(value.m_value.elements[i]);
    }
    void copy(RedisReply& into, const RedisReply& from) {
        into.m_kind = from.m_kind;
        std::memcpy(into.m_format, from.m_format, sizeof into.m_format);
        into.m_size = from.m_size;
        into.m_value = from.m_value;
        if (from.has_text()) {
            char* text = store->bytes.get() + bytes;
            if (from.m_size > 0) std::memcpy(text, from.m_value.text, from.m_size);
            bytes += from.m_size;
            into.m_value.text = text;
        } else if (from.has_elements()) {
            const std::size_t count = from.m_size + (from.m_kind == Kind::Attribute ? 1 : 0);
            RedisReply* children = store->values.get() + values;
            values += count;
            into.m_value.elements = children;
            for (std::size_t i = 0; i < count; ++i) copy(children[i], from.m_value.elements[i]);
        }
    }
};

RedisReply::RedisReply(const RedisReply& other) {
    Copier copier;
    copier.measure(other);
    Store none;
    copier.store = &none;
    if (copier.values > 0 || copier.bytes > 0) {
        copier.store = new Store;
        m_store.reset(copier.store);
        if (copier.values > 0) copier.store->values = std::make_unique<RedisReply[]>(copier.values);
        if (copier.bytes > 0) copier.store->bytes = std::make_unique<char[]>(copier.bytes);
    }
    copier.values = 0;
    copier.bytes = 0;
    copier.copy(*this, other);
}

RedisReply& RedisReply::operator=(const RedisReply& other) {
    if (this != &other) *this = RedisReply(other);
    return *this;
}

namespace {

template <class Text>
void encode_command(std::string& out, std::span<const Text> args) {
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (const Text& arg : args) {
        out += '$';
        out += std::to_string(arg.size());
        out += "\r\n";
        out += arg;
        out += "\r\n";
    }
}

}  // namespace

void encode_resp_command(std::string& out, std::span<const std::string> args) { encode_command(out, args); }
void encode_resp_command(std::string& out, std::span<const std::string_view> args) { encode_command(out, args); }

// One value as its header (and a string's payload) gives it.
struct RespParser::Item {
    char type = 0;
    std::string_view rest;     // the header after its type byte
    std::string_view payload;  // of a string kind
    std::int64_t values = 0;   // an aggregate's values (pairs counted twice, an attribute's value once)
    std::size_t end = 0;       // where the value's own bytes end
    bool aggregate = false;
    bool null = false;

    // The bytes the built value keeps.
    std::size_t text_size() const {
        if (type == '+' || type == '-' || type == '(') return rest.size();
        return payload.size();
    }
};

RespParser::Buffer& RespParser::Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

RespParser::Buffer::~Buffer() { std::free(m_data); }

void RespParser::Buffer::reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    void* grown = std::realloc(m_data, capacity);
    if (!grown) throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

void RespParser::Buffer::append(std::string_view bytes) {
    if (m_size + bytes.size() > m_capacity)
        reserve(std::max({m_size + bytes.size(), m_capacity * 2, kFirstBuffer}));
    if (!bytes.empty()) std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void RespParser::Buffer::erase_front(std::size_t count) {
    if (count < m_size) std::memmove(m_data, m_data + count, m_size - count);
    m_size -= std::min(count, m_size);
}

char* RespParser::Buffer::release() {
    m_size = m_capacity = 0;
    return std::exchange(m_data, nullptr);
}

void RespParser::feed(std::string_view bytes) {
    if (m_pos > 0 && m_pos * 2 >= m_buffer.size()) {
        m_buffer.erase_front(m_pos);
        m_scan -= m_pos;
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

void RespParser::check_size(std::size_t end, std::uint64_t values) const {
    const std::uint64_t size = (end - m_pos) + values * sizeof(RedisReply);
    if (size > m_max_bytes) throw RedisReplyTooLarge("The reply is larger than " + size_text(m_max_bytes));
}

// The line at `at` without its CR LF; none until it is complete.
std::optional<std::string_view> RespParser::line(std::size_t at) const {
    const std::size_t available = m_buffer.size() - at;
    if (available == 0) return std::nullopt;
    const char* begin = m_buffer.data() + at;
    const char* const end = begin + std::min(available, kMaxLine + 1);
    // A line ends at CR LF alone: an LF before it would join the next reply to this one.
    const char* cr = begin;
    while (cr != end && *cr != '\r' && *cr != '\n') ++cr;
    if (cr != end && *cr == '\n') malformed("a reply line ends in LF without CR");
    if (cr == end) {
        if (available > kMaxLine) malformed("a reply line is longer than 1 MiB");
        return std::nullopt;
    }
    const auto length = static_cast<std::size_t>(cr - begin);
    if (length + 1 >= available) return std::nullopt;  // the LF has not arrived yet
    if (begin[length + 1] != '\n') malformed("a reply line ends in CR without LF");
    return std::string_view(begin, length);
}

std::optional<RespParser::Item> RespParser::item_at(std::size_t at, std::size_t* need) const {
    // A wrong first byte fails at once: a TLS alert has no line end to wait for.
    if (at < m_buffer.size() && kTypeBytes.find(m_buffer[at]) == std::string_view::npos)
        malformed("unexpected byte " + byte_text(m_buffer[at]) + " where a reply begins");
    const auto header = line(at);
    if (!header) return std::nullopt;
    Item item;
    item.type = header->front();
    item.rest = header->substr(1);
    const char type = item.type;
    const std::string_view rest = item.rest;
    item.end = at + header->size() + 2;
    switch (type) {
        case '+':
        case '-': break;
        case ':':
            if (!read_int(rest)) malformed("invalid integer " + quoted(rest));
            break;
        case '_':
            if (!rest.empty()) malformed("text after a null ('_')");
            item.null = true;
            break;
        case ',': read_double(rest); break;
        case '#':
            if (rest != "t" && rest != "f") malformed("invalid boolean " + quoted(rest));
            break;
        case '(': check_big_number(rest); break;
        case '$':
        case '!':
        case '=': {
            const std::int64_t length = read_length(rest, type);
            if (length == -1 && type != '$') malformed(std::string("null length after '") + type + "'");
            if (length >= 0) {
                const auto size = static_cast<std::size_t>(length);
                if (m_buffer.size() - item.end < size + 2) {
                    if (need) *need = item.end + size + 2;
                    return std::nullopt;
                }
                item.payload = std::string_view(m_buffer.data() + item.end, size);
                if (m_buffer[item.end + size] != '\r' || m_buffer[item.end + size + 1] != '\n')
                    malformed(std::string("a string after '") + type + "' is not followed by CR LF");
                if (type == '=' && (size < 4 || item.payload[3] != ':'))
                    malformed("a verbatim string without its format");
                item.end += size + 2;
            } else {
                item.null = true;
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
            if (count > static_cast<std::int64_t>(kMaxValues)) too_many_values();
            if (count == -1) {
                item.null = true;
                break;
            }
            const bool pairs = type == '%' || type == '|';
            item.values = count * (pairs ? 2 : 1) + (type == '|' ? 1 : 0);
            item.aggregate = true;
            break;
        }
        default: malformed("unexpected byte " + byte_text(type) + " where a reply begins");  // not reached
    }
    return item;
}

std::optional<RedisReply> RespParser::next() {
    for (;;) {
        std::size_t need = 0;
        const auto item = item_at(m_scan, &need);
        if (!item) {
            // A string announced is refused before its bytes come, or given room for all of them at once.
            if (need > 0) {
                check_size(need, m_values + 1 + m_open_values);
                m_buffer.reserve(need + kFirstBuffer);  // and room for what follows it
            }
            return std::nullopt;
        }
        m_scan = item->end;
        m_text_bytes += item->text_size();
        if (!m_open.empty()) --m_open_values;  // this value was announced by its aggregate
        // The values the reply holds, nested ones included, those announced and still to come
        // among them; the reply itself is not one of them.
        if (m_values++ + m_open_values + static_cast<std::uint64_t>(item->values) > kMaxValues) too_many_values();
        check_size(m_scan, m_values + m_open_values + static_cast<std::uint64_t>(item->values));
        if (item->values > 0) {
            if (m_open.size() >= kMaxDepth) malformed("a reply nested more than 256 levels deep");
            m_open.push_back(static_cast<std::uint64_t>(item->values));
            m_open_values += static_cast<std::uint64_t>(item->values);
            continue;
        }
        // A finished value: so is every aggregate that it completes.
        while (!m_open.empty() && --m_open.back() == 0) m_open.pop_back();
        if (m_open.empty()) return build();
    }
}

// Fills the values of a complete reply, each aggregate's values side by
// side in the one store, their texts copied into its bytes.
class RespParser::Builder {
public:
    // `adopt`: texts are views into the parser's buffer, which the store takes over.
    Builder(const RespParser& parser, RedisReply::Store& store, bool adopt)
        : m_parser(parser), m_store(store), m_adopt(adopt) {}

    void fill(RedisReply& into, std::size_t& at) {
        const Item item = *m_parser.item_at(at);
        at = item.end;
        if (item.null) return;
        using Kind = RedisReply::Kind;
        const auto text = [&](std::string_view bytes) {
            into.m_size = static_cast<std::uint32_t>(bytes.size());
            if (m_adopt) {
                into.m_value.text = bytes.data();
                return;
            }
            char* copy = m_store.bytes.get() + m_bytes_used;
            if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
            m_bytes_used += bytes.size();
            into.m_value.text = copy;
        };
        switch (item.type) {
            case '+':
                into.m_kind = item.rest == "OK" ? Kind::Okay : Kind::SimpleString;
                text(item.rest);
                return;
            case '-':
                into.m_kind = Kind::ServerError;
                text(item.rest);
                return;
            case ':':
                into.m_kind = Kind::Integer;
                into.m_value.integer = *read_int(item.rest);
                return;
            case ',':
                into.m_kind = Kind::Double;
                into.m_value.number = read_double(item.rest);
                return;
            case '#':
                into.m_kind = Kind::Boolean;
                into.m_value.boolean = item.rest == "t";
                return;
            case '(':
                into.m_kind = Kind::BigNumber;
                text(item.rest);
                return;
            case '$':
            case '!':
            case '=':
                if (item.type == '$') {
                    into.m_kind = Kind::BulkString;
                    text(item.payload);
                } else if (item.type == '!') {
                    into.m_kind = Kind::ServerError;
                    text(item.payload);
                } else {
                    into.m_kind = Kind::VerbatimString;
                    std::memcpy(into.m_format, item.payload.data(), 3);
                    text(item.payload.substr(4));
                }
                return;
            default: break;
        }
        into.m_kind = item.type == '*'   ? Kind::Array
                      : item.type == '%' ? Kind::Map
                      : item.type == '~' ? Kind::Set
                      : item.type == '>' ? Kind::Push
                                         : Kind::Attribute;
        const auto count = static_cast<std::size_t>(item.values);
        RedisReply* values = m_store.values.get() + m_values_used;
        m_values_used += count;
        into.m_value.elements = values;
        into.m_size = static_cast<std::uint32_t>(into.m_kind == Kind::Attribute ? count - 1 : count);
        for (std::size_t i = 0; i < count; ++i) fill(values[i], at);
    }

private:
    const RespParser& m_parser;
    RedisReply::Store& m_store;
    const bool m_adopt;
    std::size_t m_values_used = 0;
    std::size_t m_bytes_used = 0;
};

RedisReply RespParser::build() {
    RedisReply reply;
    RedisReply::Store store_of_none;
    RedisReply::Store* store = &store_of_none;  // a null or a number needs none
    const bool adopt = m_text_bytes >= kAdoptBytes;
    if (m_values > 1 || m_text_bytes > 0) {
        store = new RedisReply::Store;
        reply.m_store.reset(store);
        if (m_values > 1) store->values = std::make_unique<RedisReply[]>(m_values - 1);
        if (m_text_bytes > 0 && !adopt) store->bytes = std::make_unique<char[]>(m_text_bytes);
    }
    std::size_t at = m_pos;
    Builder(*this, *store, adopt).fill(reply, at);
    // What follows the reply moves to a buffer of its own; so does a small
    // rest of a buffer that a large reply grew.
    if (adopt || m_buffer.capacity() > 4 * kAdoptBytes) {
        Buffer rest;
        rest.append(std::string_view(m_buffer.data() + m_scan, m_buffer.size() - m_scan));
        if (adopt)
            store->wire.reset(m_buffer.release());
        m_buffer = std::move(rest);
        m_scan = 0;
    }
    m_pos = m_scan;
    m_values = 0;
    m_text_bytes = 0;
    return reply;
}

}  // namespace qdb
