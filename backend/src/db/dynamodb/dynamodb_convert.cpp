/*
 * Turns DynamoDB's tagged attributes, such as {"N":"5"}, into row text and plain JSON and back,
 * tests items against filters, and builds the columns and cells of results. Row text from
 * append_attribute_json is the common form: attribute_to_json reads most values back from it and
 * filter_value compares with it, so shown, edited and filtered values agree. Numbers pass through
 * append_number, which writes the exact digits where a double would change them. ColumnNames needs
 * its calls in order: add each name, then sort, then position_of, on which append_item_row relies.
 * The random key of name_hash is shared by the whole process.
 */
#include "db/dynamodb/dynamodb_convert.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "db/dynamodb/dynamodb_client.hpp"
#include "db/error.hpp"

namespace qdb::dynamodb {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is lowered, so b must already be lower case: "INF" against "inf" matches, "inf" against
// "INF" does not.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> read_int64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // The digits are checked after one sign is removed, so "+-5" is refused here, before the plus
    // is dropped for from_chars.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
    // from_chars takes a leading minus but no plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside the range, such as 9223372036854775808, gives none, and append_number goes
    // on to read it as a float.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal number as digits x 10^exponent, the digits without leading or
// trailing zeros (none for zero), to tell whether a float holds it exactly.
struct Decimal {
    // May be set on a zero ("-0"), so comparisons must test for empty digits before they look at
    // the sign.
    bool negative = false;
    std::string digits;
    long long exponent = 0;
};

// The whole text must be a number: an optional sign, digits with at most one point, and an
// optional exponent. ".5" and "5." pass; "1e", "1e+" and text with spaces do not.
std::optional<Decimal> read_decimal(std::string_view text) {
    Decimal d;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
    std::string all;
    long long point = -1;
    bool any = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            all += text[i];
            any = true;
        } else if (text[i] == '.' && point < 0) {
            // Holds how many digits stand before the point; -1 means no point was seen, so a
            // second point ends the digits and fails the final length check.
            point = static_cast<long long>(all.size());
        } else {
            break;
        }
    }
    if (!any) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (i == text.size()) return std::nullopt;
        for (; i < text.size(); ++i) {
            if (!is_digit(text[i])) return std::nullopt;
            // The cap holds the running product and the sums made from it far inside long long,
            // however many exponent digits the text has.
            exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        }
        if (negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;
    const long long fraction = point < 0 ? 0 : static_cast<long long>(all.size()) - point;
    const auto first = all.find_first_not_of('0');
    // Leaves digits empty and exponent 0, so "0", "0.00" and "0e5" all get the same form.
    if (first == std::string::npos) return d;  // zero
    const auto last = all.find_last_not_of('0');
    d.digits = all.substr(first, last - first + 1);
    // For "120.50" the digits become "1205": two fraction digits and one dropped trailing zero
    // give 0 - 2 + 1 = -1, that is 1205 x 10^-1.
    d.exponent = exponent - fraction + static_cast<long long>(all.size() - 1 - last);
    return d;
}

// The order of two decimals by value, however many digits or however far
// past any double they go.
std::weak_ordering compare_decimals(const Decimal& a, const Decimal& b) {
    // Zero gets sign 0 whatever its negative flag says, so "-0" and "0" come out equivalent.
    const int sign_a = a.digits.empty() ? 0 : a.negative ? -1 : 1;
    const int sign_b = b.digits.empty() ? 0 : b.negative ? -1 : 1;
    if (sign_a != sign_b) return sign_a <=> sign_b;
    if (sign_a == 0) return std::weak_ordering::equivalent;
    // value = 0.digits x 10^place; the digits carry no leading or trailing zeros.
    const long long place_a = static_cast<long long>(a.digits.size()) + a.exponent;
    // 120.5 is "1205" with exponent -1, so its place is 3; 99 has place 2 and is smaller without a
    // look at the digits.
    const long long place_b = static_cast<long long>(b.digits.size()) + b.exponent;
    std::weak_ordering magnitude = place_a <=> place_b;
    // With equal places the digits compare as text, like fractions: 50 ("5") is above 45 ("45")
    // because '5' is above '4', though its text is shorter.
    if (magnitude == 0) magnitude = a.digits.compare(b.digits) <=> 0;
    // Among negative numbers the larger magnitude is the smaller value, so the order is turned
    // round.
    return sign_a > 0 ? magnitude : 0 <=> magnitude;
}

// Enough because read_decimal strips the zeros at both ends: "1.50" and "1.5" both become "15"
// with exponent -1.
bool same_value(const Decimal& a, const Decimal& b) {
    return a.digits == b.digits && a.exponent == b.exponent && (a.digits.empty() || a.negative == b.negative);
}

// A number no double holds, written in JSON's grammar with all its digits.
void append_exact(std::string& out, const Decimal& d) {
    // The number must not be zero: a zero has no digits, and nothing but a possible sign would be
    // written.
    if (d.negative) out += '-';
    const auto n = static_cast<long long>(d.digits.size());
    const long long e = d.exponent;
    // Whole numbers of up to 40 digits are written out: "12" with exponent 3 becomes 12000.
    if (e >= 0 && n + e <= 40) {
        out += d.digits;
        out.append(static_cast<std::size_t>(e), '0');
    } else if (e < 0 && -e < n) {
        // The point falls inside the digits: "1205" with exponent -1 and n = 4 splits after 3
        // digits into 120.5.
        out.append(d.digits, 0, static_cast<std::size_t>(n + e));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(n + e));
    } else if (e < 0 && -e - n <= 6) {
        // At most six zeros follow the point before the digits: "5" with exponent -3 has -e - n =
        // 2 of them and becomes 0.005.
        out += "0.";
        out.append(static_cast<std::size_t>(-e - n), '0');
        out += d.digits;
    } else {
        // Everything longer goes into exponent form with one digit before the point: "125" with
        // exponent 400 becomes 1.25e402, since 400 + 3 - 1 = 402.
        out += d.digits[0];
        if (n > 1) {
            out += '.';
            out.append(d.digits, 1);
        }
        out += 'e';
        out += std::to_string(e + n - 1);
    }
}

// InRange also covers infinities and NaN that the text spells out, so a caller that needs a finite
// number must test for one.
enum class FloatText { Invalid, InRange, PastRange };

// parse_float_text, telling a decimal past the double's range (read as an
// infinity or a zero) from one it holds.
FloatText read_float(std::string_view text, double& value) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity")) {
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return FloatText::InRange;
    }
    if (equals_ascii_nocase(body, "nan")) {
        value = std::nan("");
        return FloatText::InRange;
    }
    // Admits only plain decimals to from_chars, which by itself would also take forms such as
    // "nan(1)" or stop early at trailing text.
    if (!read_decimal(text)) return FloatText::Invalid;
    // from_chars takes neither a leading '+' nor a bare leading '.'; strtod's
    // locale would read ',' as the point.
    std::string plain(body);
    // The zero goes in before the sign, so that "-.5" becomes "-0.5".
    if (!plain.empty() && plain.front() == '.') plain.insert(plain.begin(), '0');
    if (negative) plain.insert(plain.begin(), '-');
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Infinity from 1 up (0.digits x 10^place with a place past 0), else zero.
        const auto d = read_decimal(plain);
        // from_chars reports both ends of the range alike. For "1e400" the place is 1 + 400, past
        // 0, so it reads as infinity; for "1e-400" it is -399, so it reads as zero.
        const bool large = d && !d->digits.empty() && static_cast<long long>(d->digits.size()) + d->exponent > 0;
        value = large ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
        return FloatText::PastRange;
    }
    return ec == std::errc{} && end == plain.data() + plain.size() ? FloatText::InRange : FloatText::Invalid;
}

// The JSON text of an N value; nothing appended when the text is no number
// or not finite. PastRange: a decimal no double holds, by its own digits.
enum class NumberForm { Integer, Float, PastRange, NotFinite, NotANumber };

// Integers are tried first, since 9007199254740993 would lose its last digit in a double. A
// double's own text comes next and the exact digits last. as_double is written for Integer, Float
// and PastRange, and left alone for the other two forms.
NumberForm append_number(std::string& out, std::string_view text, double* as_double = nullptr) {
    // The parsed value is written rather than the text, because JSON allows neither "+5" nor
    // "007".
    if (const auto integer = read_int64(text)) {
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *integer);
        out.append(buffer, static_cast<std::size_t>(end - buffer));
        if (as_double) *as_double = static_cast<double>(*integer);
        return NumberForm::Integer;
    }
    double value = 0;
    const FloatText read = read_float(text, value);
    if (read == FloatText::Invalid) return NumberForm::NotANumber;
    if (read == FloatText::PastRange) {
        // Here the double is only an infinity or a zero; filter_value sets past_range so that
        // comparisons go by the digits instead.
        if (as_double) *as_double = value;
        append_exact(out, *read_decimal(text));
        return NumberForm::PastRange;
    }
    if (!std::isfinite(value)) return NumberForm::NotFinite;
    if (as_double) *as_double = value;
    std::string shortest;
    append_json_number(shortest, value);
    const auto given = read_decimal(text);
    const auto written = read_decimal(shortest);
    // The double's text is used only when it names the same decimal as the stored text, as for
    // "1.50". A fraction with more digits than a double carries differs, and its own digits are
    // written.
    if (given && written && !same_value(*given, *written)) {
        append_exact(out, *given);
    } else {
        out += shortest;
    }
    return NumberForm::Float;
}

// Members of a number set arrive as strings and stay quoted. A value that is no array gives "[]".
void append_string_array(std::string& out, const Json& members) {
    out += '[';
    bool first = true;
    if (members.is_array()) {
        for (const Json& member : members) {
            if (!first) out += ',';
            first = false;
            if (member.is_string()) {
                append_json_string(out, member.get_ref<const std::string&>());
            } else {
                append_json(out, member);
            }
        }
    }
    out += ']';
}

const std::string* string_member(const Json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself, apart from any character.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        char32_t cp = 0;
        // Lead bytes 0x80 to 0xC1 and from 0xF5 up match no branch, so length stays 0 and the byte
        // counts as invalid.
        if (c < 0x80) {
            length = 1;
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c < 0xF0) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c < 0xF5) {
            length = 4;
            cp = c & 0x07;
        }
        // The length is tested before the loop, so a sequence cut off at the end of the text is
        // not read past it.
        bool valid = length > 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses longer encodings of smaller code points, the surrogates and, on the next line,
        // values past U+10FFFF.
        if (valid && length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (valid && length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
        if (!valid) {
            // Lies above the last code point: a stray byte 0xE9 becomes 0x1100E9 and cannot equal
            // U+00E9. Only this byte is consumed, so decoding starts afresh at the next one.
            out.push_back(0x110000 + c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

}  // namespace

// A decimal past the double's range counts as read, with an infinity or a zero as its value.
bool parse_float_text(std::string_view text, double& value) { return read_float(text, value) != FloatText::Invalid; }

void append_attribute_json(std::string& out, const Json& attribute) {
    // An attribute is an object with exactly one member, whose name is the type tag.
    if (!attribute.is_object() || attribute.size() != 1) {
        append_json_string(out, "Unknown");
        return;
    }
    // Through the object's own iterator: the pair items() yields lives only
    // as long as its proxy, which is gone at the end of the statement.
    const auto only = attribute.begin();
    const std::string& type = only.key();
    const Json& value = only.value();
    if (type == "S") {
        if (const auto* text = string_member(value)) return append_json_string(out, *text);
    } else if (type == "N") {
        if (const auto* text = string_member(value)) {
            const std::size_t start = out.size();
            switch (append_number(out, *text)) {
                case NumberForm::Integer:
                case NumberForm::Float:
                case NumberForm::PastRange: return;
                // JSON has no literal for infinities or NaN, so they are shown as null, whereas
                // text that is no number at all is shown as a quoted string.
                case NumberForm::NotFinite: out.resize(start), out += "null"; return;
                case NumberForm::NotANumber: return append_json_string(out, *text);
            }
        }
    } else if (type == "BOOL") {
        if (value.is_boolean()) {
            out += value.get<bool>() ? "true" : "false";
            return;
        }
    } else if (type == "NULL") {
        out += "null";
        return;
    } else if (type == "L") {
        out += '[';
        if (value.is_array()) {
            bool first = true;
            for (const Json& element : value) {
                if (!first) out += ',';
                first = false;
                // Recursion is as deep as the value; in answers from Client::call the parser
                // limits it through kMaxNesting.
                append_attribute_json(out, element);
            }
        }
        out += ']';
        return;
    } else if (type == "M") {
        out += '{';
        if (value.is_object()) {
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, name);
                out += ':';
                append_attribute_json(out, member);
            }
        }
        out += '}';
        return;
    } else if (type == "SS" || type == "NS") {
        return append_string_array(out, value);
    } else if (type == "B") {
        // The bytes do not enter the row text, so a binary attribute cannot be rebuilt from it.
        return append_json_string(out, "[Binary]");
    } else if (type == "BS") {
        return append_json_string(out, "[Binary Set]");
    }
    // Reached by a tag not handled above, or by S, N or BOOL with a value of the wrong JSON type.
    append_json_string(out, "Unknown");
}

// Lists, maps and numbers past a double are built here; the rest is read
// back from its row text, as the bridge reads what the grid sends, so that
// an unchanged cell compares equal to its attribute.
Json attribute_to_json(const Json& attribute) {
    if (attribute.is_object() && attribute.size() == 1) {
        const auto only = attribute.begin();
        const std::string& type = only.key();
        const Json& value = only.value();
        if (type == "L" && value.is_array()) {
            Json list = Json::array();
            // Elements are converted one by one instead of through the text of the whole list, so
            // a number past a double deep inside keeps its exact form.
            for (const Json& element : value) list.push_back(attribute_to_json(element));
            return list;
        }
        if (type == "M" && value.is_object()) {
            // The names are those of one object, so none repeats: appended, not looked up.
            Json map = Json::object();
            auto& members = map.get_ref<Json::object_t&>();
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it)
                members.emplace_back(it.key(), attribute_to_json(it.value()));
            return map;
        }
        if (type == "N" && value.is_string()) {
            // No JSON reader takes a number past a double: it stays the literal that is shown.
            std::string text;
            if (append_number(text, value.get_ref<const std::string&>()) == NumberForm::PastRange)
                return exact_number(text);
        }
    }
    std::string text;
    append_attribute_json(text, attribute);
    return parse_json_exact(text);
}

// The tag follows from the JSON type alone: [1, "a"] becomes {"L": [{"N": "1"}, {"S": "a"}]}.
// Arrays become lists, not sets, and a string of digits stays a string.
Json json_to_attribute(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return Json{{"NULL", true}};
        case Json::value_t::boolean: return Json{{"BOOL", value.get<bool>()}};
        case Json::value_t::number_integer: return Json{{"N", std::to_string(value.get<std::int64_t>())}};
        // Kept apart from the signed case, because values above the signed maximum would not
        // survive a read as int64.
        case Json::value_t::number_unsigned: return Json{{"N", std::to_string(value.get<std::uint64_t>())}};
        case Json::value_t::number_float: {
            std::string text;
            append_json_number(text, value.get<double>());
            return Json{{"N", text}};
        }
        case Json::value_t::string: return Json{{"S", value}};
        case Json::value_t::array: {
            Json list = Json::array();
            for (const Json& element : value) list.push_back(json_to_attribute(element));
            return Json{{"L", std::move(list)}};
        }
        case Json::value_t::object: {
            Json map = Json::object();
            for (const auto& [name, member] : value.items()) map[name] = json_to_attribute(member);
            return Json{{"M", std::move(map)}};
        }
        case Json::value_t::binary:
            // A number past a double travels as a binary value made by exact_number; its literal
            // goes back digit for digit. Other binary values become NULL.
            if (const auto literal = exact_number_text(value)) return Json{{"N", std::string(*literal)}};
            return Json{{"NULL", true}};
        default: return Json{{"NULL", true}};
    }
}

// Gives the form of a whole item or key, without an outer "M" tag: {"id": 1} becomes {"id": {"N":
// "1"}}.
Json json_to_attribute_map(const Json& value) {
    if (!value.is_object()) throw DbError::invalid_input("Expected JSON object");
    Json map = Json::object();
    for (const auto& [name, member] : value.items()) map[name] = json_to_attribute(member);
    return map;
}

FilterValue filter_value(const Json* attribute) {
    FilterValue out;
    if (!attribute || !attribute->is_object() || attribute->size() != 1) {
        // A missing attribute stays null, while a malformed one is a value with the same text that
        // its row shows.
        if (attribute) out.null = false, out.text = "Unknown";
        return out;
    }
    const auto only = attribute->begin();
    const std::string& type = only.key();
    const Json& value = only.value();
    if (type == "NULL") return out;
    out.null = false;
    if (type == "S" && value.is_string()) {
        out.text = value.get<std::string>();
        return out;
    }
    if (type == "N" && value.is_string()) {
        // Fills the text and the double in one call, so the text compared is the one
        // append_attribute_json shows.
        switch (append_number(out.text, value.get_ref<const std::string&>(), &out.as_double)) {
            case NumberForm::Integer:
            case NumberForm::Float: out.number = true; return out;
            case NumberForm::PastRange: out.number = out.past_range = true; return out;
            case NumberForm::NotFinite: out.text.clear(), out.null = true; return out;
            case NumberForm::NotANumber: out.text = value.get<std::string>(); return out;
        }
    }
    // Booleans, lists, maps and sets take part by their JSON text, so a stored true matches the
    // filter text "true".
    append_attribute_json(out.text, *attribute);
    // A string form ("[Binary]", "Unknown") is its text without quotes.
    if (out.text.size() >= 2 && out.text.front() == '"') out.text = Json::parse(out.text).get<std::string>();
    return out;
}

// Compares as numbers only when the attribute is a number and the filter text reads as one;
// otherwise by bytes. Number 10 is above "9", but string "10" is below it.
std::weak_ordering compare_with_text(const FilterValue& value, std::string_view text) {
    double number = 0;
    const FloatText read = value.number ? read_float(text, number) : FloatText::Invalid;
    if (read != FloatText::Invalid && (value.past_range || read == FloatText::PastRange)) {
        // One side is past the double's range, where doubles tie or lose the sign.
        const auto mine = read_decimal(value.text);
        // 1e400 and 1e401 are both infinity as doubles; their digits still order them.
        if (const auto theirs = read_decimal(text); mine && theirs) return compare_decimals(*mine, *theirs);
        // The text is an infinity or NaN; the value, however large, is finite.
        if (std::isnan(number)) return std::weak_ordering::equivalent;
        return number > 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    if (read != FloatText::Invalid) {
        // NaN is equivalent to every number here, so gte and lte hold for it while gt and lt do
        // not.
        if (std::isnan(value.as_double) || std::isnan(number)) return std::weak_ordering::equivalent;
        if (value.as_double < number) return std::weak_ordering::less;
        if (value.as_double > number) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }
    const int c = std::string_view(value.text).compare(text);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

bool dynamodb_like(std::string_view text, std::string_view pattern) {
    // Matching by code points lets one _ stand for one character, however many bytes encode it.
    const std::vector<char32_t> t = code_points(text);
    const std::vector<char32_t> p = code_points(pattern);
    // Greedy matching that, on a mismatch, only moves the last % one step on:
    // at most text x pattern steps, whatever the number of %.
    std::size_t ti = 0, pi = 0, star = p.size(), mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == U'%') {
            // Remembers the latest % and the text position where its run starts, empty at first.
            // While star equals p.size() there is no % to fall back on.
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && (p[pi] == U'_' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (star != p.size()) {
            // For "aab" and "%ab", the second 'a' fails against 'b'; the % then takes in the first
            // 'a' and matching resumes at text position 1, where "ab" fits.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'%') ++pi;
    // Pattern left over after trailing % signs still needs characters: "a_" does not match "a".
    return pi == p.size();
}

namespace {

bool condition_holds(const FilterCondition& filter, const Json& item) {
    const auto found = item.find(filter.column);
    const Json* attribute = found == item.end() ? nullptr : &*found;
    // A filter without a value is treated as one with empty text.
    const std::string_view text = filter.value ? std::string_view(*filter.value) : std::string_view();
    const std::string& op = filter.op;
    if (op == "is_null" || op == "is_not_null") {
        // Goes by the presence of the attribute and its tag, not by filter_value.
        const bool is_null = !attribute || (attribute->is_object() && attribute->contains("NULL"));
        return (op == "is_null") == is_null;
    }
    const FilterValue value = filter_value(attribute);
    // Equality is of the shown text, not of the number: a stored 5 is not eq to "5.0", though gte
    // and lte both hold. A missing attribute has empty text, so neq holds for it against any text
    // that is not empty.
    if (op == "eq") return value.text == text;
    if (op == "neq") return value.text != text;
    if (op == "like") return dynamodb_like(value.text, text);
    if (op == "not_like") return !dynamodb_like(value.text, text);
    const auto order = compare_with_text(value, text);
    if (op == "gt") return order > 0;
    if (op == "lt") return order < 0;
    if (op == "gte") return order >= 0;
    if (op == "lte") return order <= 0;
    // An unknown operator matches no item.
    return false;
}

}  // namespace

// The conditions do not chain from left to right: those joined by "and" must all hold and, if
// there are any joined by "or", at least one of these too. A, or B, or C means A and (B or C). No
// filters match every item.
bool item_matches_filters(const std::vector<FilterCondition>& filters, const Json& item) {
    bool all = true;
    bool any_or = false;
    bool has_or = false;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const bool holds = condition_holds(filters[i], item);
        // The first filter has nothing before it to join, so its logic is ignored and it counts as
        // an "and"; so does any word other than "or".
        if (i > 0 && equals_ascii_nocase(filters[i].logic, "or")) {
            has_or = true;
            any_or = any_or || holds;
        } else {
            all = all && holds;
        }
    }
    return all && (!has_or || any_or);
}

KeyTypeMap key_type_map(const Json& key_schema) {
    KeyTypeMap keys;
    if (!key_schema.is_array()) return keys;
    for (const Json& element : key_schema) {
        if (!element.is_object()) continue;
        const auto name = element.find("AttributeName");
        const auto type = element.find("KeyType");
        if (name == element.end() || !name->is_string()) continue;
        // A missing or non-string KeyType is stored as empty text: key_flagged still finds the
        // name as a key, but does not count it as one that addresses items.
        keys[name->get<std::string>()] = type != element.end() && type->is_string() ? type->get<std::string>() : "";
    }
    return keys;
}

std::string_view scalar_type_name(std::string_view type) {
    if (type == "B") return "Binary";
    if (type == "N") return "Number";
    if (type == "S") return "String";
    return "Unknown";
}

namespace {

ColumnInfo key_flagged(std::string name, std::string data_type, const KeyTypeMap& keys) {
    const auto key = keys.find(name);
    const bool is_key = key != keys.end();
    // A key attribute whose role is none of these three gets false for both flags in the returned
    // column.
    const bool addresses = is_key && (key->second == "HASH" || key->second == "RANGE" || key->second == "KEY");
    return ColumnInfo{std::move(name), std::move(data_type), !is_key, addresses};
}

}  // namespace

std::vector<ColumnInfo> attribute_columns(const Json& definitions, const KeyTypeMap& keys) {
    std::vector<ColumnInfo> columns;
    if (!definitions.is_array()) return columns;
    for (const Json& definition : definitions) {
        if (!definition.is_object()) continue;
        // A missing member reads as empty text, which makes the type "Unknown"; a member that is
        // no string makes the whole description unreadable and throws.
        const auto text_of = [&](const char* member) {
            const auto found = definition.find(member);
            if (found == definition.end()) return std::string();
            if (!found->is_string()) throw DbError::database(failure_text(RequestFailure::Response));
            return found->get<std::string>();
        };
        const std::string name = text_of("AttributeName");
        const std::string type = text_of("AttributeType");
        columns.push_back(key_flagged(name, std::string(scalar_type_name(type)), keys));
    }
    return columns;
}

// Names gathered from items carry no declared type, so each column is given as "String"; only the
// key flags tell them apart.
std::vector<ColumnInfo> scan_column_infos(const std::vector<std::string>& names, const KeyTypeMap& keys) {
    std::vector<ColumnInfo> columns;
    columns.reserve(names.size());
    for (const std::string& name : names) columns.push_back(key_flagged(name, "String", keys));
    return columns;
}

std::vector<ColumnInfo> statement_column_infos(const std::vector<std::string>& names) {
    std::vector<ColumnInfo> columns;
    columns.reserve(names.size());
    for (const std::string& name : names) columns.push_back(ColumnInfo{name, "String", true, false});
    return columns;
}

// Hashes agree within one run of the process and differ between runs, so they must not be stored
// or used for an order. AnswerBuilder uses the same function for its member index.
std::uint64_t name_hash(std::string_view name) {
    // A static local is initialised once even when threads race for it; if the initialiser throws,
    // the next call tries again.
    static const auto key = [] {
        if (sodium_init() < 0) throw DbError::database("The random source for name look-ups failed");
        std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes{};
        crypto_shorthash_keygen(bytes.data());
        return bytes;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(name.data()), name.size(), key.data());
    std::uint64_t hash = 0;
    std::memcpy(&hash, out.data(), sizeof hash);
    return hash;
}

// Needs a table that is not empty, with a power-of-two size for the mask and a free slot to end
// the search. With 16 slots, hash 0x2F starts at slot 15 and goes on at slot 0. A slot holds id +
// 1, and 0 marks it free.
std::size_t ColumnNames::slot_of(std::string_view name) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = name_hash(name) & mask;; i = (i + 1) & mask)
        if (m_slots[i] == 0 || m_names[m_slots[i] - 1] == name) return i;
}

// At most half full, a power of two.
void ColumnNames::index_all() {
    m_slots.assign(std::bit_ceil(std::max<std::size_t>(16, 4 * m_names.size())), 0);
    for (std::size_t id = 0; id < m_names.size(); ++id)
        m_slots[slot_of(m_names[id])] = static_cast<std::uint32_t>(id + 1);
}

void ColumnNames::add(const std::string& name) {
    if (m_slots.empty()) index_all();
    const std::size_t slot = slot_of(name);
    // A repeated name keeps its first id.
    if (m_slots[slot] != 0) return;
    m_names.push_back(name);
    m_slots[slot] = static_cast<std::uint32_t>(m_names.size());
    // With 16 slots the ninth name makes 18 exceed 16, and the table is rebuilt for 4 x 9 = 36,
    // rounded up to 64.
    if (2 * m_names.size() > m_slots.size()) index_all();
}

namespace {

// A name's first eight bytes as a number that orders as they do (zeros past
// its end): most names differ there, so most comparisons of the sort are of
// numbers side by side rather than of strings each in its own place.
std::uint64_t order_prefix(std::string_view name) {
    // The first byte ends up highest: "ab" gives 0x6162000000000000. Names that tie, such as those
    // with the same first eight bytes, are left to the full comparison in sort.
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
        prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return prefix;
}

}  // namespace

// Call it after the last add and before position_of. The names stay in the order they were added,
// because the slots refer to them by id; only m_places records the sorted positions. After adding
// "b" and "a" it returns "a", "b", and m_places is 1, 0.
std::vector<std::string> ColumnNames::sort() {
    struct Key {
        std::uint64_t prefix;
        std::size_t id;
    };
    std::vector<Key> order(m_names.size());
    for (std::size_t id = 0; id < order.size(); ++id) order[id] = {order_prefix(m_names[id]), id};
    std::sort(order.begin(), order.end(), [this](const Key& a, const Key& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return m_names[a.id] < m_names[b.id];  // equal prefixes: the whole names, bytes unsigned
    });
    m_places.resize(order.size());
    std::vector<std::string> sorted;
    sorted.reserve(order.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        m_places[order[place].id] = place;
        sorted.push_back(m_names[order[place].id]);
    }
    return sorted;
}

std::size_t ColumnNames::position_of(std::string_view name) const {
    // With no names added there is no table yet, and slot_of must not be called.
    if (m_slots.empty()) return std::string::npos;
    const std::uint32_t id = m_slots[slot_of(name)];
    // Reads the place that sort assigned, so a name added since then has none to read.
    return id == 0 ? std::string::npos : m_places[id - 1];
}

void append_item_row(RowSet& rows, const Json& item, const ColumnNames& columns) {
    // Each member put in its column's place: the object's own find reads its
    // members one by one, and for thousands of attributes a look-up per
    // column would cost their square.
    std::vector<const Json*> cells(columns.size(), nullptr);
    // One look-up per member of the item. Members without a column are passed over, and the
    // pointers stay valid because item does not change during the call.
    for (auto it = item.begin(); it != item.end(); ++it)
        if (const std::size_t place = columns.position_of(it.key()); place != std::string::npos)
            cells[place] = &it.value();
    rows.begin_row();
    // Cells are written in the order sort returned, so that list must also be the result's column
    // list; an attribute the item lacks becomes null.
    for (const Json* cell : cells) {
        if (cell) {
            append_attribute_json(rows.begin_value(), *cell);
        } else {
            rows.add_null();
        }
    }
    rows.end_row();
}

}  // namespace qdb::dynamodb
