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

class Copier {
public:
    Copier(const char* text, std::size_t size, char* out) : m_at(text), m_end(text + size), m_out(out) {}

    // The compact text written at out; nullptr when the document is not of
    // the forms taken here.
    char* copy() {
        skip_blanks();
        for (;;) {
            if (!value()) return nullptr;
            for (;;) {  // after a value: the next member or item, or the end of a container
                skip_blanks();
                if (m_depth == 0) return m_at == m_end ? m_out : nullptr;
                if (m_at == m_end) return nullptr;
                const char c = *m_at;
                if (c == ',') {
                    put(*m_at++);
                    skip_blanks();
                    if (m_open[m_depth - 1] != '{') break;  // the next item
                    if (!key()) return nullptr;
                    continue;
                }
                if (c != (m_open[m_depth - 1] == '{' ? '}' : ']')) return nullptr;
                put(*m_at++);
                --m_depth;
            }
        }
    }

private:
    void put(char c) { *m_out++ = c; }
    void skip_blanks() {
        while (m_at != m_end && is_blank(*m_at)) ++m_at;
    }

    // One value; a container is opened, and its first member's key read.
    bool value() {
        if (m_at == m_end) return false;
        switch (*m_at) {
            case '{':
            case '[': {
                if (m_depth == kMostDepth) return false;
                const char open = *m_at++;
                m_open[m_depth++] = open;
                put(open);
                skip_blanks();
                const char close = open == '{' ? '}' : ']';
                if (m_at != m_end && *m_at == close) {
                    put(*m_at++);
                    --m_depth;
                    return true;
                }
                return open == '[' ? value() : key();
            }
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    // A member's name, its colon, and the blanks before its value.
    bool key() {
        if (m_at == m_end || *m_at != '"' || !string()) return false;
        skip_blanks();
        if (m_at == m_end || *m_at != ':') return false;
        put(*m_at++);
        skip_blanks();
        return value();
    }

    bool word(const char* literal) {
        const std::size_t size = std::strlen(literal);
        if (static_cast<std::size_t>(m_end - m_at) < size || std::memcmp(m_at, literal, size) != 0) return false;
        std::memcpy(m_out, m_at, size);
        m_out += size;
        m_at += size;
        return true;
    }

    bool string() {
        const char* begin = m_at++;
        for (;;) {
            if (m_at == m_end) return false;
            switch (kStringBytes[static_cast<unsigned char>(*m_at)]) {
                case kPlain: ++m_at; continue;
                case kQuote: {
                    ++m_at;
                    const auto size = static_cast<std::size_t>(m_at - begin);
                    std::memcpy(m_out, begin, size);
                    m_out += size;
                    return true;
                }
                case kBackslash:
                    if (m_end - m_at < 2 || !escape_as_written(m_at, m_end)) return false;
                    m_at += m_at[1] == 'u' ? 6 : 2;
                    continue;
                case kWide: {
                    const std::size_t length = utf8_length(reinterpret_cast<const unsigned char*>(m_at),
                                                           static_cast<std::size_t>(m_end - m_at));
                    if (length == 0) return false;
                    m_at += length;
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
        if (*m_at == '-') ++m_at;
        if (m_at == m_end || !is_digit(*m_at)) return false;
        if (*m_at == '0')
            ++m_at;
        else
            while (m_at != m_end && is_digit(*m_at)) ++m_at;
        const bool whole = m_at == m_end || (*m_at != '.' && *m_at != 'e' && *m_at != 'E');
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (m_at == m_end || !is_digit(*m_at)) return false;
            while (m_at != m_end && is_digit(*m_at)) ++m_at;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at != m_end && (*m_at == '+' || *m_at == '-')) ++m_at;
            const char* digits = m_at;
            while (m_at != m_end && is_digit(*m_at)) ++m_at;
            if (m_at == digits || static_cast<std::size_t>(m_at - digits) > kMostExponentDigits) return false;
        }
        const auto size = static_cast<std::size_t>(m_at - begin);
        if (size > kMostNumberLength) return false;
        if (whole && size == 2 && begin[0] == '-' && begin[1] == '0') {
            put('0');
            return true;
        }
        std::memcpy(m_out, begin, size);
        m_out += size;
        return true;
    }

    const char* m_at;
    const char* m_end;
    char* m_out;
    std::size_t m_depth = 0;
    char m_open[kMostDepth];
};

}  // namespace

bool copy_compact_document(std::string& out, std::string_view text) {
    // The compact text is never longer than the document's.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* end = Copier(text.data(), text.size(), out.data() + start).copy();
    out.resize(end ? static_cast<std::size_t>(end - out.data()) : start);
    return end != nullptr;
}

}  // namespace qdb
