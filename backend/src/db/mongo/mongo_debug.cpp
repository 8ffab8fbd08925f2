// Debug texts: a kind's name, then its fields as "name: value" inside
// " { ... }", or its one field inside parentheses, or the name alone.
#include "db/mongo/mongo_debug.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "db/json.hpp"
#include "db/mongo/mongo_convert.hpp"

namespace qdb::mongo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Quoted, with backslash escapes for quotes, backslashes and control characters.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

template <class Int>
void append_number(std::string& out, Int value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_oid(std::string& out, const bson_oid_t* oid) {
    char hex[25];
    bson_oid_to_string(oid, hex);
    out += "ObjectId(\"";
    out.append(hex, 24);
    out += "\")";
}

const char* subtype_name(unsigned subtype) {
    constexpr const char* kNames[] = {"Generic", "Function", "BinaryOld", "UuidOld", "Uuid",
                                      "Md5",     "Encrypted", "Column",   "Sensitive", "Vector"};
    return subtype < std::size(kNames) ? kNames[subtype] : nullptr;
}

void append_debug(std::string& out, const bson_iter_t& value);

// A scope document's members in the same notation: {"a": Int32(5)}.
void append_document(std::string& out, const bson_iter_t& document_iter, bool array) {
    out += array ? "[" : "{";
    bool first = true;
    bson_iter_t child = document_iter;
    while (bson_iter_next(&child)) {
        if (!first) out += ", ";
        first = false;
        if (!array) {
            append_quoted(out, std::string_view(bson_iter_key(&child), bson_iter_key_len(&child)));
            out += ": ";
        }
        append_debug(out, child);
    }
    out += array ? "]" : "}";
}

void append_nested(std::string& out, const bson_iter_t& value, bool array) {
    bson_iter_t child;
    out += array ? "Array(" : "Document(";
    if (bson_iter_recurse(&value, &child))
        append_document(out, child, array);
    else
        out += array ? "[]" : "{}";
    out += ')';
}

void append_double(std::string& out, double value) {
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value < 0 ? "-inf" : "inf";
    else
        append_json_number(out, value);
}

void append_debug(std::string& out, const bson_iter_t& value) {
    switch (bson_iter_type(&value)) {
        case BSON_TYPE_DOUBLE:
            out += "Double(";
            append_double(out, bson_iter_double(&value));
            out += ')';
            break;
        case BSON_TYPE_UTF8: {
            std::uint32_t length;
            const char* text = bson_iter_utf8(&value, &length);
            out += "String(";
            append_quoted(out, std::string_view(text, length));
            out += ')';
            break;
        }
        case BSON_TYPE_DOCUMENT: append_nested(out, value, false); break;
        case BSON_TYPE_ARRAY: append_nested(out, value, true); break;
        case BSON_TYPE_BOOL: out += bson_iter_bool(&value) ? "Boolean(true)" : "Boolean(false)"; break;
        case BSON_TYPE_NULL: out += "Null"; break;
        case BSON_TYPE_INT32:
            out += "Int32(";
            append_number(out, bson_iter_int32(&value));
            out += ')';
            break;
        case BSON_TYPE_INT64:
            out += "Int64(";
            append_number(out, bson_iter_int64(&value));
            out += ')';
            break;
        case BSON_TYPE_OID: append_oid(out, bson_iter_oid(&value)); break;
        case BSON_TYPE_DATE_TIME:
            out += "DateTime(";
            out += bson_date_text(bson_iter_date_time(&value));
            out += ')';
            break;
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t decimal;
            bson_iter_decimal128(&value, &decimal);
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&decimal, text);
            out += "Decimal128(";
            out += text;
            out += ')';
            break;
        }
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            const char* pattern = bson_iter_regex(&value, &options);
            out += "Regex { pattern: ";
            append_quoted(out, pattern ? pattern : "");
            out += ", options: ";
            append_quoted(out, options ? options : "");
            out += " }";
            break;
        }
        case BSON_TYPE_CODE: {
            std::uint32_t length;
            const char* code = bson_iter_code(&value, &length);
            out += "JavaScriptCode(";
            append_quoted(out, std::string_view(code, length));
            out += ')';
            break;
        }
        case BSON_TYPE_CODEWSCOPE: {
            std::uint32_t length = 0, scope_length = 0;
            const std::uint8_t* scope = nullptr;
            const char* code = bson_iter_codewscope(&value, &length, &scope_length, &scope);
            out += "JavaScriptCodeWithScope { code: ";
            append_quoted(out, std::string_view(code ? code : "", code ? length : 0));
            out += ", scope: Document(";
            bson_iter_t members;
            if (scope && bson_iter_init_from_data(&members, scope, scope_length))
                append_document(out, members, false);
            else
                out += "{}";
            out += ") }";
            break;
        }
        case BSON_TYPE_TIMESTAMP: {
            std::uint32_t time = 0, increment = 0;
            bson_iter_timestamp(&value, &time, &increment);
            out += "Timestamp { time: ";
            append_number(out, time);
            out += ", increment: ";
            append_number(out, increment);
            out += " }";
            break;
        }
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            std::uint32_t length = 0;
            const std::uint8_t* bytes = nullptr;
            bson_iter_binary(&value, &subtype, &length, &bytes);
            const auto number = static_cast<unsigned>(subtype);
            out += "Binary { subtype: ";
            if (const char* name = subtype_name(number)) {
                out += name;
            } else {
                out += number >= 0x80 ? "UserDefined(" : "Reserved(";
                append_number(out, number);
                out += ')';
            }
            out += ", bytes: [";
            for (std::uint32_t i = 0; i < length; ++i) {
                if (i) out += ", ";
                append_number(out, static_cast<unsigned>(bytes[i]));
            }
            out += "] }";
            break;
        }
        case BSON_TYPE_SYMBOL: {
            std::uint32_t length;
            const char* symbol = bson_iter_symbol(&value, &length);
            out += "Symbol(";
            append_quoted(out, std::string_view(symbol, length));
            out += ')';
            break;
        }
        case BSON_TYPE_UNDEFINED: out += "Undefined"; break;
        case BSON_TYPE_MAXKEY: out += "MaxKey"; break;
        case BSON_TYPE_MINKEY: out += "MinKey"; break;
        case BSON_TYPE_DBPOINTER: {
            std::uint32_t length = 0;
            const char* collection = nullptr;
            const bson_oid_t* oid = nullptr;
            bson_iter_dbpointer(&value, &length, &collection, &oid);
            out += "DbPointer { namespace: ";
            append_quoted(out, std::string_view(collection ? collection : "", collection ? length : 0));
            out += ", id: ";
            if (oid) append_oid(out, oid);
            out += " }";
            break;
        }
        default: out += "Unknown"; break;
    }
}

}  // namespace

std::string bson_debug_text(const bson_iter_t& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

}  // namespace qdb::mongo
