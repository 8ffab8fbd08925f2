// A server's JSON document copied into the row text in one pass: checked as
// JSON and compacted without a tree, a token buffer or a number conversion.
// It takes only the forms whose compact text is the document's own bytes
// (what PostgreSQL writes for jsonb); anything else, valid or not, goes to
// the parser, so a document reads the same on either road.
#include <array>
#include <cstring>

#include "db/row_set.hpp"

namespace qdb {

namespace {

// Deeper documents are rare and go to the parser, which has no bound.
constexpr std::size_t kMostDepth = 256;
// Literals of this size at most, with an exponent of three digits at most,
// are finite as the parser reads them; longer ones it may refuse.
constexpr std::size_t kMostNumberLength = 256;
constexpr std::size_t kMostExponentDigits = 3;

// What a byte in a string needs: nothing, the end or an escape, or a
// check of its UTF-8 sequence; a control character is no JSON.
enum Byte : unsigned char { kPlain, kQuote, kBackslash, kControl, kWide };

constexpr std::array<unsigned char, 256> kStringBytes = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = kControl;
    for (int c = 0x80; c < 0x100; ++c) table[c] = kWide;
    table['"'] = kQuote;
    table['\\'] = kBackslash;
    return table;
}();

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p, 0 when there is none.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
    const auto tail = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
    const unsigned char c = p[0];
    if (c < 0xC2) return 0;
    if (c < 0xE0) return left >= 2 && tail(1) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3 || !tail(1) || !tail(2)) return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
        return 3;
    }
    if (c < 0xF5) {
        if (left < 4 || !tail(1) || !tail(2) || !tail(3)) return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
        return 4;
    }
    return 0;
}

// An escape the writer writes itself for the character it stands for: the
// short ones, and \u00xx in lower case for the other control characters.
bool escape_as_written(const char* p, const char* end) {
    switch (p[1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': break;
        default: return false;  // "\/", or no escape at all
    }
    if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
    const char low = p[5];
    const bool hex = is_digit(low) || (low >= 'a' && low <= 'f');
    const bool short_form = p[4] == '0' && (low == '8' || low == '9' || low == 'a' || low == 'c' || low == 'd');
    return hex && !short_form;
}

// The copy: one pass over the bytes, each written as it is read, the open
// containers on a stack of their own.
class Copier {
public:
    Copier(const char* text, std::size_t size, char* out) : m_at(text), m_end(text + size), m_out(out) {}

    // The end of the compact text written at out; nullptr when the document
    // is not of the forms taken here.
    char* copy() {
        // What may come next: a value; a value or the end of the array just
        // opened; a key or the end of the object just opened; a key; a
        // colon; a comma or the end of the open container.
        enum class Next : unsigned char { Value, ItemOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd };
        Next next = Next::Value;
        std::size_t depth = 0;
        for (;;) {
            // Most tokens follow no blank: one compare for those.
            while (m_at != m_end && static_cast<unsigned char>(*m_at) <= ' ' && is_blank(*m_at)) ++m_at;
            if (m_at == m_end) return depth == 0 && next == Next::CommaOrEnd ? m_out : nullptr;
            const char c = *m_at;
            switch (next) {
                case Next::CommaOrEnd:
                    if (depth == 0) return nullptr;  // more after the document
                    if (c == ',') {
                        next = m_open[depth - 1] == '{' ? Next::Key : Next::Value;
                    } else if (c == (m_open[depth - 1] == '{' ? '}' : ']')) {
                        --depth;
                    } else {
                        return nullptr;
                    }
                    *m_out++ = *m_at++;
                    continue;
                case Next::Colon:
                    if (c != ':') return nullptr;
                    *m_out++ = *m_at++;
                    next = Next::Value;
                    continue;
                case Next::KeyOrEnd:
                case Next::Key:
                    if (c == '}' && next == Next::KeyOrEnd) {
                        *m_out++ = *m_at++;
                        --depth;
                        next = Next::CommaOrEnd;
                        continue;
                    }
                    if (c != '"' || !string()) return nullptr;
                    next = Next::Colon;
                    continue;
                case Next::ItemOrEnd:
                    if (c == ']') {
                        *m_out++ = *m_at++;
                        --depth;
                        next = Next::CommaOrEnd;
                        continue;
                    }
                    [[fallthrough]];
                case Next::Value: break;
            }
            next = Next::CommaOrEnd;
            switch (c) {
                case '{':
                case '[':
                    if (depth == kMostDepth) return nullptr;
                    m_open[depth++] = c;
                    *m_out++ = *m_at++;
                    next = c == '{' ? Next::KeyOrEnd : Next::ItemOrEnd;
                    continue;
                case '"':
                    if (!string()) return nullptr;
                    continue;
                case 't':
                    if (!word("true", 4)) return nullptr;
                    continue;
                case 'f':
                    if (!word("false", 5)) return nullptr;
                    continue;
                case 'n':
                    if (!word("null", 4)) return nullptr;
                    continue;
                default:
                    if (!number()) return nullptr;
                    continue;
            }
        }
    }

private:
    bool word(const char* literal, std::size_t size) {
        if (static_cast<std::size_t>(m_end - m_at) < size || std::memcmp(m_at, literal, size) != 0) return false;
        for (std::size_t i = 0; i < size; ++i) *m_out++ = *m_at++;
        return true;
    }

    bool string() {
        *m_out++ = *m_at++;
        for (;;) {
            // Most bytes are plain: copied in a loop of their own.
            while (m_at != m_end && kStringBytes[static_cast<unsigned char>(*m_at)] == kPlain) *m_out++ = *m_at++;
            if (m_at == m_end) return false;
            switch (kStringBytes[static_cast<unsigned char>(*m_at)]) {
                case kPlain: *m_out++ = *m_at++; continue;
                case kQuote: *m_out++ = *m_at++; return true;
                case kBackslash: {
                    if (m_end - m_at < 2 || !escape_as_written(m_at, m_end)) return false;
                    const std::size_t size = m_at[1] == 'u' ? 6 : 2;
                    for (std::size_t i = 0; i < size; ++i) *m_out++ = *m_at++;
                    continue;
                }
                case kWide: {
                    const std::size_t size = utf8_length(reinterpret_cast<const unsigned char*>(m_at),
                                                         static_cast<std::size_t>(m_end - m_at));
                    if (size == 0) return false;
                    for (std::size_t i = 0; i < size; ++i) *m_out++ = *m_at++;
                    continue;
                }
                default: return false;
            }
        }
    }

    // A number as JSON spells it; written as it stands, but -0, which the
    // parser reads as the integer 0.
    bool number() {
        const char* begin = m_at;
        char* written = m_out;
        const auto digits = [&] {
            const char* first = m_at;
            while (m_at != m_end && is_digit(*m_at)) *m_out++ = *m_at++;
            return m_at != first;
        };
        if (*m_at == '-') *m_out++ = *m_at++;
        if (m_at == m_end || !is_digit(*m_at)) return false;
        if (*m_at == '0')
            *m_out++ = *m_at++;
        else
            digits();
        const bool whole = m_at == m_end || (*m_at != '.' && *m_at != 'e' && *m_at != 'E');
        if (m_at != m_end && *m_at == '.') {
            *m_out++ = *m_at++;
            if (!digits()) return false;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            *m_out++ = *m_at++;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-')) *m_out++ = *m_at++;
            const char* exponent = m_at;
            if (!digits() || static_cast<std::size_t>(m_at - exponent) > kMostExponentDigits) return false;
        }
        if (static_cast<std::size_t>(m_at - begin) > kMostNumberLength) return false;
        if (whole && m_at - begin == 2 && begin[0] == '-' && begin[1] == '0') {
            m_out = written;
            *m_out++ = '0';
        }
        return true;
    }

    const char* m_at;
    const char* m_end;
    char* m_out;
    char m_open[kMostDepth];
};

}  // namespace

char* copy_compact_document(char* out, std::string_view text) {
    return Copier(text.data(), text.size(), out).copy();
}

bool copy_compact_document(std::string& out, std::string_view text) {
    // The compact text is never longer than the document's.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* end = copy_compact_document(out.data() + start, text);
    out.resize(end ? static_cast<std::size_t>(end - out.data()) : start);
    return end != nullptr;
}

}  // namespace qdb
