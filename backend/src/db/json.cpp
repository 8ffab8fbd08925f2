#include "db/json.hpp"

#include <cmath>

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

}  // namespace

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
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(bytes + i, size - i);
            if (length == 0) {  // leave the replacement rules to the JSON writer
                out.resize(start);
                out += dump_json(Json(text));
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

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

}  // namespace qdb
