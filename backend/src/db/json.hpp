#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qdb {

// Objects keep their members in insertion order everywhere.
using Json = nlohmann::ordered_json;

// A number literal that neither a 64-bit integer nor a double keeps: an
// integer past 64 bits, or a decimal whose double would be written with other
// digits (0.12345678901234567890123, 1e-400). It is held as a binary node of
// this subtype carrying the literal's text; the writer writes that text, and
// drivers read it through exact_number_text. No other reader makes binary nodes.
inline constexpr std::uint64_t kExactNumberSubtype = 0x4e;  // 'N'

// The node of an exact number; `literal` must be a JSON number literal.
Json exact_number(std::string_view literal);
// The literal of an exact number node; none for any other value.
std::optional<std::string_view> exact_number_text(const Json& value);
// The double nearest to an exact number's literal, as the library reads it
// (zero, of the literal's sign, below the double's range).
double exact_number_value(std::string_view literal);
// The library's type name, "number" for an exact number (whose node is binary).
const char* json_type_name(const Json& value);

// Json::parse, except that a number literal the library would round (see
// exact_number) becomes an exact number; every other value, numbers
// included, is the library's. Throws Json::parse_error as Json::parse does,
// or answers a discarded value when allow_exceptions is false.
Json parse_json_exact(std::string_view text, bool allow_exceptions = true);

// The one JSON writer of the program: every JSON text it answers or stores
// is written here, so that a value reads the same whichever path wrote it.
// Compact text; members in insertion order; invalid UTF-8 (a server's raw
// bytes) is replaced, never thrown; an exact number as its literal.
std::string dump_json(const Json& value);
// The same with line breaks and `indent` spaces a level (a negative indent: compact).
std::string dump_json(const Json& value, int indent);
void append_json(std::string& out, const Json& value, int indent = -1);

// Whether arrays and objects nest more than `levels` deep in `value` (a
// scalar is level 0, [1] level 1). Walked without recursion, so that an
// answer too deep for the recursive converters is told before they run.
bool json_nested_deeper_than(const Json& value, std::size_t levels);

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Appends `text` as a JSON string, exactly as dump_json would write it
// (controls escaped, other characters kept, invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);
// The same written through a pointer with room for 6 * size + 2 bytes; the
// end of what it wrote, or nullptr (some bytes written) when the text is not
// well-formed UTF-8, whose replacement append_json_string writes.
char* write_json_string(char* out, std::string_view text);

// Appends a float exactly as dump_json writes it (3.0, 2.5, 0.00001, 1e16,
// 1e-6: the shortest digits that read back); NaN and infinities are null.
void append_json_number(std::string& out, double value);

// Text in pieces: written one after another they are the whole text. A
// large answer goes out piece by piece and is never joined into one copy.
using TextPieces = std::vector<std::string>;

// The pieces joined, for readers that want one string (small texts, tests).
std::string join_pieces(const TextPieces& pieces);

// What a call answers: a JSON value, or compact JSON text already written
// (a query result, whose rows are text from the start and never a tree).
class ReplyValue {
public:
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ReplyValue> && std::is_constructible_v<Json, T &&>)
    ReplyValue(T&& value) : m_value(std::forward<T>(value)) {}

    static ReplyValue from_text(std::string text) {
        TextPieces pieces;
        pieces.push_back(std::move(text));
        return from_pieces(std::move(pieces));
    }
    static ReplyValue from_pieces(TextPieces pieces) {
        ReplyValue out(nullptr);
        out.m_pieces = std::move(pieces);
        out.m_is_text = true;
        return out;
    }

    // The compact JSON text, moved out when it was written as text: the
    // hosts send these pieces one after another.
    TextPieces into_pieces() && {
        if (m_is_text) return std::move(m_pieces);
        TextPieces out;
        out.push_back(dump_json(m_value));
        return out;
    }
    // The same joined into one string.
    std::string into_text() &&;
    // The value as a tree (text is parsed).
    Json json() const;

private:
    Json m_value;
    TextPieces m_pieces;
    bool m_is_text = false;
};

}  // namespace qdb
