#include "db/json.hpp"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace qdb {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence that starts at s, 0 when there is none.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
    const unsigned char c = s[0];
    const auto tail = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
    if (c < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
    if (c < 0xE0) return left >= 2 && tail(1) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || !tail(1) || !tail(2)) return 0;
        if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] >= 0xA0)) return 0;  // overlong, surrogate
        return 3;
    }
    if (c < 0xF5) {
        if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
        if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] >= 0x90)) return 0;  // overlong, past U+10FFFF
        return 4;
    }
    return 0;
}

// Whether none of eight bytes needs a look of its own in a JSON string: no
// control character, quote, backslash or byte of a wider character.
bool is_plain_word(const unsigned char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHigh;
    return ((word & kHigh) | below_space | has_zero(word ^ ('"' * kOnes)) | has_zero(word ^ ('\\' * kOnes))) == 0;
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// One open array or object of the walk: what is left of its items.
struct OpenContainer {
    const Json* item = nullptr;  // arrays
    const Json* items_end = nullptr;
    const Json::object_t::value_type* member = nullptr;  // objects
    const Json::object_t::value_type* members_end = nullptr;

    bool is_object() const { return member != nullptr; }
    bool done() const { return is_object() ? member == members_end : item == items_end; }
};

void break_line(std::string& out, int indent, std::size_t depth) {
    if (indent < 0) return;
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
}

// Whether `value`, read from `literal`, is written back as the literal's
// number: the shortest digits of the double (what the writer and the
// drivers use) against the literal's significant digits and decimal place.
bool float_keeps_literal(double value, std::string_view literal) {
    if (!std::isfinite(value)) return false;
    // Most literals: at most 15 digits and no exponent, so a normal double or zero.
    if (literal.size() <= 15 &&
        std::none_of(literal.begin(), literal.end(), [](char c) { return (c | 0x20) == 'e'; }))
        return true;
    char digits[17];           // the literal's first significant digits
    int significant = 0;       // significant digits seen, trailing zeros included
    int kept = 0;              // up to and with the last nonzero digit
    long long place = 0;       // value = 0.digits x 10^place
    bool fraction = false;
    std::size_t i = literal[0] == '-' ? 1 : 0;
    for (; i < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (significant == 0 && c == '0') {
            if (fraction) --place;
            continue;
        }
        if (!fraction) ++place;
        if (significant < 17) {
            digits[significant] = c;
        } else if (c != '0') {
            return false;  // more digits than any shortest form has
        }
        ++significant;
        if (c != '0') kept = significant;
    }
    if (i < literal.size()) {  // the exponent, bounded: a bigger one is out of any double's range
        ++i;
        const bool negative = i < literal.size() && literal[i] == '-';
        if (i < literal.size() && (literal[i] == '-' || literal[i] == '+')) ++i;
        long long exponent = 0;
        for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000'000LL);
        place += negative ? -exponent : exponent;
    }
    if (kept == 0) return true;  // zero, of either sign
    // Any decimal of 15 digits reads back from a normal double unchanged.
    if (kept <= 15 && std::fabs(value) >= DBL_MIN) return true;
    if (value == 0) return false;

    char shortest[32];  // "-d.ddde-ddd"
    const char* end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    const char* at = shortest + (shortest[0] == '-');
    char written[17];
    int count = 0;
    for (; *at != 'e'; ++at)
        if (*at != '.') written[count++] = *at;
    while (count > 1 && written[count - 1] == '0') --count;
    int exponent = 0;
    std::from_chars(at + 1 + (at[1] == '+'), end, exponent);
    return count == kept && std::memcmp(written, digits, static_cast<std::size_t>(kept)) == 0 &&
           place == exponent + 1;
}

// The library's tree builder for parser events, with number_float keeping
// the literals a double would change. Open containers are pointers into
// their parents, which grow no further while a child is open.
class ExactBuilder {
public:
    ExactBuilder(Json& root, bool allow_exceptions) : m_root(root), m_allow_exceptions(allow_exceptions) {}

    bool null() { return put(nullptr), true; }
    bool boolean(bool value) { return put(value), true; }
    bool number_integer(Json::number_integer_t value) { return put(value), true; }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value), true; }
    bool number_float(Json::number_float_t value, const Json::string_t& literal) {
        if (float_keeps_literal(value, literal)) {
            put(value);
        } else {
            put(exact_number(literal));
        }
        return true;
    }
    // Copied, as the library does: moved, the lexer's buffer would regrow for every long string.
    bool string(Json::string_t& value) { return put(value), true; }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))), true; }
    bool start_object(std::size_t) { return m_open.push_back(put(Json::value_t::object)), true; }
    bool key(Json::string_t& name) {
        m_member = &m_open.back()->get_ref<Json::object_t&>()[name];
        return true;
    }
    bool end_object() { return m_open.pop_back(), true; }
    bool start_array(std::size_t) { return m_open.push_back(put(Json::value_t::array)), true; }
    bool end_array() { return m_open.pop_back(), true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        if (m_allow_exceptions) throw error;
        return false;
    }

private:
    template <class Value>
    Json* put(Value&& value) {
        if (m_open.empty()) {
            m_root = Json(std::forward<Value>(value));
            return &m_root;
        }
        if (Json& top = *m_open.back(); top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *m_member = Json(std::forward<Value>(value));
        return m_member;
    }

    Json& m_root;
    bool m_allow_exceptions;
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
};

}  // namespace

Json exact_number(std::string_view literal) {
    return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()), kExactNumberSubtype);
}

std::optional<std::string_view> exact_number_text(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const Json::binary_t& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kExactNumberSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

double exact_number_value(std::string_view literal) {
    double value = 0;
    // from_chars, unlike strtod, reads "." whatever the locale; past the
    // range it leaves the value alone, and the parser let through no overflow.
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) return literal.starts_with('-') ? -0.0 : 0.0;
    return value;
}

const char* json_type_name(const Json& value) {
    return exact_number_text(value) ? "number" : value.type_name();
}

Json parse_json_exact(std::string_view text, bool allow_exceptions) {
    Json out;
    ExactBuilder builder(out, allow_exceptions);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Json(Json::value_t::discarded);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence(data + i, bytes.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t copied = 0;  // bytes before this are in out
    for (std::size_t i = 0; i < size;) {
        // Eight plain characters at a time: most texts need no escape at all.
        while (size - i >= 8 && is_plain_word(bytes + i)) i += 8;
        if (i == size) break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(bytes + i, size - i);
            if (length == 0) {  // the library's replacement rules; a string holds no numbers
                out.resize(start);
                out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text.data() + copied, i - copied);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
        copied = ++i;
    }
    out.append(text.data() + copied, size - copied);
    out += '"';
}

char* write_json_string(char* out, std::string_view text) {
    *out++ = '"';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Each byte is written as it is read: eight plain ones in one move.
    for (std::size_t i = 0; i < size;) {
        while (size - i >= 8 && is_plain_word(bytes + i)) {
            std::memcpy(out, bytes + i, 8);
            out += 8;
            i += 8;
        }
        if (i == size) break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(bytes + i, size - i);
            if (length == 0) return nullptr;
            for (const std::size_t end = i + length; i < end; ++i) *out++ = static_cast<char>(bytes[i]);
            continue;
        }
        ++i;
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                std::memcpy(out, "u00", 3);
                out[3] = kHex[c >> 4];
                out[4] = kHex[c & 15];
                out += 5;
        }
    }
    *out++ = '"';
    return out;
}

// The shortest digits that read back to the same double, laid out as
// 3.0, 2.5, 0.00001, 1000000000000000.0, 1e16, 1.5e-7: positional from
// 0.00001 up to a whole number of 16 digits, exponent form outside that,
// without "+" or leading zeros in the exponent.
void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, "-d.ddde-dd", then moved
    // into place with few copies: big results write millions of these.
    char scientific[32];
    const char* end =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char* first = scientific + (scientific[0] == '-');  // the first digit
    const char* e = first + 1;
    while (*e != 'e') ++e;
    const char* fraction = first + 2;  // the digits after the first, when there are any
    const int count = e == first + 1 ? 1 : static_cast<int>(e - fraction) + 1;
    int exponent = 0;
    for (const char* at = e + 2; at < end; ++at) exponent = exponent * 10 + (*at - '0');
    if (e[1] == '-') exponent = -exponent;
    const int whole = exponent + 1;  // digits before the decimal point

    char text[48];
    char* put = text;
    const auto copy = [&put](const char* from, int size) {
        std::memcpy(put, from, static_cast<std::size_t>(size));
        put += size;
    };
    if (first != scientific) *put++ = '-';
    if (count <= whole && whole <= 16) {  // 1234e3 -> 1234000.0
        *put++ = *first;
        copy(fraction, count - 1);
        std::memset(put, '0', static_cast<std::size_t>(whole - count));
        put += whole - count;
        copy(".0", 2);
    } else if (0 < whole && whole <= 16) {  // 1234e-2 -> 12.34
        *put++ = *first;
        copy(fraction, whole - 1);
        *put++ = '.';
        copy(fraction + whole - 1, count - whole);
    } else if (-5 < whole && whole <= 0) {  // 1234e-7 -> 0.0001234
        copy("0.0000", 2 - whole);
        *put++ = *first;
        copy(fraction, count - 1);
    } else {  // 1234e30 -> 1.234e33
        copy(first, static_cast<int>(e - first));
        *put++ = 'e';
        put = std::to_chars(put, text + sizeof text, exponent).ptr;
    }
    out.append(text, static_cast<std::size_t>(put - text));
}

// The walk keeps its open containers on a heap stack of its own, so that a
// deeply nested value cannot exhaust the thread's stack.
void append_json(std::string& out, const Json& root, int indent) {
    std::vector<OpenContainer> open;
    const Json* value = &root;
    for (;;) {
        switch (value->type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += value->get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: append_integer(out, value->get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: append_integer(out, value->get<std::uint64_t>()); break;
            case Json::value_t::number_float: append_json_number(out, value->get<double>()); break;
            case Json::value_t::string: append_json_string(out, value->get_ref<const std::string&>()); break;
            case Json::value_t::array: {
                const auto& items = value->get_ref<const Json::array_t&>();
                if (items.empty()) {
                    out += "[]";
                    break;
                }
                out += '[';
                open.push_back({.item = items.data() + 1, .items_end = items.data() + items.size()});
                break_line(out, indent, open.size());
                value = items.data();
                continue;
            }
            case Json::value_t::object: {
                const auto& members = value->get_ref<const Json::object_t&>();
                if (members.empty()) {
                    out += "{}";
                    break;
                }
                out += '{';
                open.push_back(
                    {.member = members.data() + 1, .members_end = members.data() + members.size()});
                break_line(out, indent, open.size());
                append_json_string(out, members.front().first);
                out += indent < 0 ? ":" : ": ";
                value = &members.front().second;
                continue;
            }
            case Json::value_t::binary:
                if (const auto literal = exact_number_text(*value)) {
                    out += *literal;
                    break;
                }
                [[fallthrough]];
            case Json::value_t::discarded:
                // No reader makes these: the library's compact text, which holds no floats.
                out += value->dump(-1, ' ', false, Json::error_handler_t::replace);
                break;
        }
        // The value is written: close what is finished, then go on with the next item.
        while (!open.empty() && open.back().done()) {
            const bool object = open.back().is_object();
            open.pop_back();
            break_line(out, indent, open.size());
            out += object ? '}' : ']';
        }
        if (open.empty()) return;
        OpenContainer& top = open.back();
        out += ',';
        break_line(out, indent, open.size());
        if (top.is_object()) {
            append_json_string(out, top.member->first);
            out += indent < 0 ? ":" : ": ";
            value = &top.member->second;
            ++top.member;
        } else {
            value = top.item++;
        }
    }
}

bool json_nested_deeper_than(const Json& value, std::size_t levels) {
    std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        if (!node->is_structured()) continue;
        if (depth == levels) return true;
        for (const Json& child : *node) open.emplace_back(&child, depth + 1);
    }
    return false;
}

std::string dump_json(const Json& value) { return dump_json(value, -1); }

std::string dump_json(const Json& value, int indent) {
    std::string out;
    append_json(out, value, indent);
    return out;
}

std::string join_pieces(const TextPieces& pieces) {
    if (pieces.size() == 1) return pieces.front();
    std::size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (const std::string& piece : pieces) out += piece;
    return out;
}

std::string ReplyValue::into_text() && {
    if (!m_is_text) return dump_json(m_value);
    if (m_pieces.size() == 1) return std::move(m_pieces.front());
    return join_pieces(m_pieces);
}

Json ReplyValue::json() const { return m_is_text ? Json::parse(join_pieces(m_pieces)) : m_value; }

}  // namespace qdb
