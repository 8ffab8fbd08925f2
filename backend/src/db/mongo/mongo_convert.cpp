// BSON values to JSON text and JSON values to BSON.
#include "db/mongo/mongo_convert.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "db/error.hpp"
#include "db/mongo/mongo_debug.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::mongo {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Proleptic Gregorian days since 1970-01-01 and back (H. Hinnant's
// algorithms), over the whole range of 64-bit milliseconds.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : kDays[month - 1];
}

char* put2(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
}

char* put4(char* at, unsigned value) {
    put2(at, value / 100);
    return put2(at + 2, value % 100);
}

// Milliseconds as ".5", ".25", ".007": trailing zeros dropped; nothing for zero
// unless `keep_zero` (then ".0").
char* put_fraction(char* at, unsigned ms, bool keep_zero) {
    if (ms == 0 && !keep_zero) return at;
    *at++ = '.';
    *at++ = static_cast<char>('0' + ms / 100);
    if (ms % 100 == 0) return at;
    *at++ = static_cast<char>('0' + ms / 10 % 10);
    if (ms % 10 == 0) return at;
    *at++ = static_cast<char>('0' + ms % 10);
    return at;
}

// Writes the "$date" text into `buffer` (at least 40 bytes); returns its end.
char* write_date_text(char* buffer, std::int64_t ms) {
    std::int64_t days = ms / kMsPerDay;
    std::int64_t rest = ms % kMsPerDay;
    if (rest < 0) rest += kMsPerDay, --days;
    const Civil date = civil_from_days(days);
    if (date.year < -9999 || date.year > 9999) return std::to_chars(buffer, buffer + 40, ms).ptr;

    const auto of_day = static_cast<unsigned>(rest);
    const unsigned seconds = of_day / 1000;
    char* at = buffer;
    const bool rfc3339 = date.year >= 0;
    if (!rfc3339) *at++ = '-';
    at = put4(at, static_cast<unsigned>(rfc3339 ? date.year : -date.year));
    *at++ = '-';
    at = put2(at, date.month);
    *at++ = '-';
    at = put2(at, date.day);
    *at++ = rfc3339 ? 'T' : ' ';
    at = put2(at, seconds / 3600);
    *at++ = ':';
    at = put2(at, seconds / 60 % 60);
    *at++ = ':';
    at = put2(at, seconds % 60);
    at = put_fraction(at, of_day % 1000, !rfc3339);
    if (rfc3339) {
        *at++ = 'Z';
    } else {
        std::memcpy(at, " +00:00:00", 10);
        at += 10;
    }
    return at;
}

// Reads `count` decimal digits at `at`.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// An RFC 3339 date-time ("2024-05-01T12:30:00.5+02:00") as milliseconds
// since 1970 in UTC; finer digits than milliseconds are dropped.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    unsigned year, month, day, hour, minute, second;
    if (!read_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
        text[7] != '-' || !read_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !read_digits(text, 11, 2, hour) || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
        text[16] != ':' || !read_digits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    std::size_t at = 19;
    unsigned ms = 0;
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        unsigned scale = 100;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ms += static_cast<unsigned>(text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    int offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        unsigned offset_hour, offset_minute;
        if (!read_digits(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !read_digits(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
            return std::nullopt;
        offset_minutes = static_cast<int>(offset_hour * 60 + offset_minute) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                                 std::int64_t{offset_minutes} * 60;
    return seconds * 1000 + ms;
}

void appended(bool ok) {
    // libbson refuses only past its 2 GiB bound.
    if (!ok) throw DbError::invalid_input("The document is too large for BSON");
}

int key_length(std::string_view key) {
    refuse_nul(key, "Field name");
    if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw DbError::invalid_input("Field name is too long");
    return static_cast<int>(key.size());
}

int text_length(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw DbError::invalid_input("The document is too large for BSON");
    return static_cast<int>(text.size());
}

// The one-member objects that stand for an ObjectId, a date or a decimal;
// true when `object` was one and has been appended.
bool append_extended_form(bson_t* doc, const char* key, int key_len, const Json& object) {
    if (object.size() != 1) return false;
    // The object's own iterator: a pair from items() dies with its proxy at
    // the end of the statement.
    const auto member = object.begin();
    const std::string& name = member.key();
    const Json& value = member.value();
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (name == "$oid") {
        if (!bson_oid_is_valid(text.data(), text.size())) return false;
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, text.c_str());
        appended(bson_append_oid(doc, key, key_len, &oid));
        return true;
    }
    if (name == "$date") {
        const auto ms = parse_rfc3339(text);
        if (!ms) return false;
        appended(bson_append_date_time(doc, key, key_len, *ms));
        return true;
    }
    if (name == "$numberDecimal") {
        bson_decimal128_t decimal;
        if (!bson_decimal128_from_string_w_len(text.data(), text_length(text), &decimal)) return false;
        appended(bson_append_decimal128(doc, key, key_len, &decimal));
        return true;
    }
    return false;
}

void append_members(bson_t* doc, const Json& object);

void append_value(bson_t* doc, const char* key, int key_len, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: appended(bson_append_null(doc, key, key_len)); break;
        case Json::value_t::boolean: appended(bson_append_bool(doc, key, key_len, value.get<bool>())); break;
        case Json::value_t::number_integer:
            appended(bson_append_int64(doc, key, key_len, value.get<std::int64_t>()));
            break;
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                appended(bson_append_int64(doc, key, key_len, static_cast<std::int64_t>(number)));
            else
                appended(bson_append_double(doc, key, key_len, static_cast<double>(number)));
            break;
        }
        case Json::value_t::number_float: appended(bson_append_double(doc, key, key_len, value.get<double>())); break;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            appended(bson_append_utf8(doc, key, key_len, text.data(), text_length(text)));
            break;
        }
        case Json::value_t::array: {
            bson_t child;
            appended(bson_append_array_begin(doc, key, key_len, &child));
            std::uint32_t index = 0;
            for (const Json& item : value) {
                const char* index_key;
                char buffer[16];
                const auto length = bson_uint32_to_string(index++, &index_key, buffer, sizeof buffer);
                append_value(&child, index_key, static_cast<int>(length), item);
            }
            appended(bson_append_array_end(doc, &child));
            break;
        }
        case Json::value_t::object: {
            if (append_extended_form(doc, key, key_len, value)) break;
            bson_t child;
            appended(bson_append_document_begin(doc, key, key_len, &child));
            append_members(&child, value);
            appended(bson_append_document_end(doc, &child));
            break;
        }
        case Json::value_t::binary:
            // An exact number is a Double, as the library's parse made it before.
            if (const auto literal = exact_number_text(value)) {
                appended(bson_append_double(doc, key, key_len, exact_number_value(*literal)));
                break;
            }
            [[fallthrough]];
        case Json::value_t::discarded: appended(bson_append_null(doc, key, key_len)); break;
    }
}

void append_members(bson_t* doc, const Json& object) {
    for (const auto& [name, member] : object.items()) append_value(doc, name.data(), key_length(name), member);
}

// MongoDB nests documents at most 100 levels; a peer that sends far deeper
// would exhaust the stack of this recursive walk, so it is refused first.
constexpr int kMaxNesting = 512;

// Counts the documents and arrays open in this thread's walk.
class NestingGuard {
public:
    NestingGuard() {
        if (s_depth == kMaxNesting)
            throw DbError::database("The server sent a document nested more than 512 levels deep");
        ++s_depth;
    }
    ~NestingGuard() { --s_depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    static thread_local int s_depth;
};

thread_local int NestingGuard::s_depth = 0;

void append_document_body(std::string& out, const bson_iter_t& document, bool array) {
    const NestingGuard nesting;
    bson_iter_t child;
    // The library's checks found the value well-formed; recursion cannot fail.
    if (!bson_iter_recurse(&document, &child)) {
        out += array ? "[]" : "{}";
        return;
    }
    out += array ? '[' : '{';
    bool first = true;
    while (bson_iter_next(&child)) {
        if (!first) out += ',';
        first = false;
        if (!array) {
            append_json_string(out, std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
            out += ':';
        }
        append_bson_json(out, child);
    }
    out += array ? ']' : '}';
}

}  // namespace

Bson new_bson() {
    Bson doc(bson_new());
    if (!doc) throw std::bad_alloc();
    return doc;
}

void append_json_as_bson(bson_t* doc, std::string_view key, const Json& value) {
    // Keys go to libbson as counted bytes; a copy ends the text for the calls that read up to NUL.
    const std::string name(key);
    append_value(doc, name.c_str(), key_length(name), value);
}

Bson json_object_to_bson_document(const Json& object) {
    Bson doc = new_bson();
    append_members(doc.get(), object);
    return doc;
}

bool is_extended_form(const Json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    // The forms are known by whether their text parses: try them on a scratch document.
    const Bson scratch = new_bson();
    return append_extended_form(scratch.get(), "v", 1, value);
}

std::optional<Bson> json_to_bson_document(const Json& value) {
    if (!value.is_object() || is_extended_form(value)) return std::nullopt;
    return json_object_to_bson_document(value);
}

void append_bson_json(std::string& out, const bson_iter_t& value) {
    switch (bson_iter_type(&value)) {
        case BSON_TYPE_DOUBLE: append_json_number(out, bson_iter_double_unsafe(&value)); break;
        case BSON_TYPE_UTF8: {
            std::size_t length;
            const char* text = bson_iter_utf8_unsafe(&value, &length);
            append_json_string(out, std::string_view(text, length));
            break;
        }
        case BSON_TYPE_DOCUMENT: append_document_body(out, value, false); break;
        case BSON_TYPE_ARRAY: append_document_body(out, value, true); break;
        case BSON_TYPE_BOOL: out += bson_iter_bool_unsafe(&value) ? "true" : "false"; break;
        case BSON_TYPE_NULL: out += "null"; break;
        case BSON_TYPE_INT32:
        case BSON_TYPE_INT64: {
            char buffer[24];
            const std::int64_t number = bson_iter_type(&value) == BSON_TYPE_INT32 ? bson_iter_int32_unsafe(&value)
                                                                                   : bson_iter_int64_unsafe(&value);
            out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
            break;
        }
        case BSON_TYPE_OID: {
            char hex[25];
            bson_oid_to_string(bson_iter_oid_unsafe(&value), hex);
            out += R"({"$oid":")";
            out.append(hex, 24);
            out += "\"}";
            break;
        }
        case BSON_TYPE_DATE_TIME: {
            char text[48];
            const char* end = write_date_text(text, bson_iter_date_time(&value));
            out += R"({"$date":")";
            out.append(text, static_cast<std::size_t>(end - text));
            out += "\"}";
            break;
        }
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t decimal;
            bson_iter_decimal128_unsafe(&value, &decimal);
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&decimal, text);
            out += R"({"$numberDecimal":")";
            out += text;
            out += "\"}";
            break;
        }
        default: append_json_string(out, bson_debug_text(value)); break;
    }
}

void append_bson_document_json(std::string& out, const bson_t& doc) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &doc)) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    while (bson_iter_next(&iter)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, std::string_view(bson_iter_key(&iter), bson_iter_key_len(&iter)));
        out += ':';
        append_bson_json(out, iter);
    }
    out += '}';
}

// The tree forms read back the text the writer makes, so the two never differ.
Json bson_to_json(const bson_iter_t& value) {
    std::string text;
    append_bson_json(text, value);
    return Json::parse(text);
}

Json bson_document_to_json_object(const bson_t& doc) {
    std::string text;
    append_bson_document_json(text, doc);
    return Json::parse(text);
}

std::string bson_date_text(std::int64_t ms) {
    char text[48];
    return std::string(text, write_date_text(text, ms));
}

const char* bson_type_name(bson_type_t type) {
    switch (type) {
        case BSON_TYPE_DOUBLE: return "Double";
        case BSON_TYPE_UTF8: return "String";
        case BSON_TYPE_ARRAY: return "Array";
        case BSON_TYPE_DOCUMENT: return "Document";
        case BSON_TYPE_BOOL: return "Boolean";
        case BSON_TYPE_NULL: return "Null";
        case BSON_TYPE_INT32: return "Int32";
        case BSON_TYPE_INT64: return "Int64";
        case BSON_TYPE_OID: return "ObjectId";
        case BSON_TYPE_DATE_TIME: return "DateTime";
        case BSON_TYPE_DECIMAL128: return "Decimal128";
        default: return "Unknown";
    }
}

}  // namespace qdb::mongo
