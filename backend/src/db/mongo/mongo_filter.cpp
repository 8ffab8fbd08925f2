// The filter documents of key look-ups and of the grid's filter rows.
#include "db/mongo/mongo_filter.hpp"

#include <limits>
#include <optional>

#include "db/error.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::mongo {

namespace {

// Turns grid filter rows and primary keys into MongoDB filter documents. rows_filter checks each
// row and passes it to condition_of, which picks a builder method of Condition for the operator,
// takes the finished document out and leaves append_list to join several of them. A row's text is
// tested as an ObjectId before it is tested as a number, and a numeric text is matched in both
// forms because stored documents may hold either. primary_key_filter skips these readings and
// converts members as they are given. Two text helpers stand beside this: one for LIKE patterns,
// one for percent-encoding.
bool is_object_id_text(std::string_view name, const Json& value) {
    if (name != "_id" || !value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 24 && bson_oid_is_valid(text.data(), text.size());
}

// `value` under `key`, an ObjectId when it stands for the "_id" named `name`.
void append_key_member(bson_t* doc, std::string_view key, std::string_view name, const Json& value) {
    if (!is_object_id_text(name, value)) return append_json_as_bson(doc, key, value);
    bson_oid_t oid;
    // libbson wants 24 hexadecimal digits here, which is_object_id_text has just established.
    bson_oid_init_from_string(&oid, value.get_ref<const std::string&>().c_str());
    const std::string counted(key);
    bson_append_oid(doc, counted.c_str(), static_cast<int>(counted.size()), &oid);
}

// A filter value that is wholly a JSON number ("30", "-1.5", "2e3"): Int64
// when it is an integer in range, Double otherwise.
std::optional<Json> number_of(const std::string& text) {
    // The test of both ends is more than a shortcut: the JSON parser skips surrounding blanks, so
    // " 30" and "30 " would otherwise pass as numbers although their text differs from "30".
    if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) ||
        text.back() < '0' || text.back() > '9')
        return std::nullopt;
    // With exceptions turned off, a text such as "007" or "2024-01-05" yields a discarded value,
    // which is_number() rejects, so it stays a text.
    Json number = Json::parse(text, nullptr, false);
    if (!number.is_number()) return std::nullopt;
    // The parser keeps non-negative integers as unsigned. 9223372036854775807 still fits Int64 and
    // passes unchanged; 9223372036854775808 does not and becomes a Double.
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Json(number.get<double>());
    return number;
}

// Builds the document of a single condition. Call one builder method, or write through get(), then
// take() once; after that the document has been moved out and the object has nothing left to fill.
class Condition {
public:
    explicit Condition(const std::string& column) : m_column(column), m_doc(new_bson()) {}
    bson_t* get() { return m_doc.get(); }
    Bson take() { return std::move(m_doc); }

    // {column: {op: value}}
    void compare(const char* op, const Json& value) { compare_into(m_doc.get(), op, value); }
    // {column: {op: [text, number]}}
    void either(const char* op, const Json& text, const Json& number) {
        // libbson writes children straight into their parent, so the list must be closed before
        // `inner`, and `inner` before the document is used. The keys "0" and "1" are the array
        // positions.
        bson_t inner, list;
        begin(m_doc.get(), &inner);
        bson_append_array_begin(&inner, op, -1, &list);
        append_json_as_bson(&list, "0", text);
        append_json_as_bson(&list, "1", number);
        bson_append_array_end(&inner, &list);
        bson_append_document_end(m_doc.get(), &inner);
    }
    // {"$or": [{column: {op: text}}, {column: {op: number}}]}
    void compare_both(const char* op, const Json& text, const Json& number) {
        // MongoDB range operators compare within one type, so "30" finds only texts and 30 only
        // numbers. For column "age" and "$gt" the result is {"$or": [{"age": {"$gt": "30"}},
        // {"age": {"$gt": 30}}]}. `alternative` can be reused because it is closed before the
        // second begin.
        bson_t list, alternative;
        bson_append_array_begin(m_doc.get(), "$or", -1, &list);
        bson_append_document_begin(&list, "0", -1, &alternative);
        compare_into(&alternative, op, text);
        bson_append_document_end(&list, &alternative);
        bson_append_document_begin(&list, "1", -1, &alternative);
        compare_into(&alternative, op, number);
        bson_append_document_end(&list, &alternative);
        bson_append_array_end(m_doc.get(), &list);
    }
    // {column: {"$regex": re, "$options": "i"}}, inside "$not" when negated.
    void regex(const std::string& pattern, bool negated) {
        bson_t inner, negation;
        begin(m_doc.get(), &inner);
        // Both options go to the same level: directly under the column, or one level deeper when
        // "$not" is open.
        bson_t* target = &inner;
        if (negated) {
            bson_append_document_begin(&inner, "$not", -1, &negation);
            target = &negation;
        }
        bson_append_utf8(target, "$regex", -1, pattern.data(), static_cast<int>(pattern.size()));
        bson_append_utf8(target, "$options", -1, "i", 1);
        if (negated) bson_append_document_end(&inner, &negation);
        bson_append_document_end(m_doc.get(), &inner);
    }

private:
    // Opens the column's subdocument in `doc`; the caller must close it with
    // bson_append_document_end on the same pair.
    void begin(bson_t* doc, bson_t* inner) {
        bson_append_document_begin(doc, m_column.data(), static_cast<int>(m_column.size()), inner);
    }
    void compare_into(bson_t* doc, const char* op, const Json& value) {
        bson_t inner;
        begin(doc, &inner);
        append_json_as_bson(&inner, op, value);
        bson_append_document_end(doc, &inner);
    }

    // Held by reference, so the filter row must outlive this object. condition_of satisfies this
    // by using it only locally.
    const std::string& m_column;
    Bson m_doc;
};

const char* comparison_name(FilterOperator op) {
    switch (op) {
        case FilterOperator::Gt: return "$gt";
        case FilterOperator::Gte: return "$gte";
        case FilterOperator::Lt: return "$lt";
        // Only Lte gets here, since condition_of calls this for the four range operators alone.
        default: return "$lte";
    }
}

Bson condition_of(const FilterCondition& filter, FilterOperator op) {
    Condition condition(filter.column);
    const Json text = filter.value.value_or(std::string());
    // The ObjectId test goes first because an "_id" of 24 decimal digits would also parse as a
    // number.
    const std::optional<Json> number =
        is_object_id_text(filter.column, text) ? std::nullopt : number_of(text.get_ref<const std::string&>());
    switch (op) {
        // A number gives {"age": {"$in": ["30", 30]}}; any other text is written as plain
        // equality, {"name": "Ann"}.
        case FilterOperator::Eq:
            if (number)
                condition.either("$in", text, *number);
            else
                append_primary_key_value(condition.get(), filter.column, text);
            break;
        case FilterOperator::Neq:
            // "$nin" demands that neither form matches. Two "$ne" conditions under "$or" would let
            // every single value through, since 30 differs from "30" and the reverse.
            if (number) {
                condition.either("$nin", text, *number);
            } else {
                bson_t inner;
                bson_append_document_begin(condition.get(), filter.column.data(),
                                           static_cast<int>(filter.column.size()), &inner);
                append_key_member(&inner, "$ne", filter.column, text);
                bson_append_document_end(condition.get(), &inner);
            }
            break;
        case FilterOperator::Gt:
        case FilterOperator::Gte:
        case FilterOperator::Lt:
        case FilterOperator::Lte:
            if (number)
                condition.compare_both(comparison_name(op), text, *number);
            else
                condition.compare(comparison_name(op), text);
            break;
        // Patterns work on the text alone, even when it reads as a number.
        case FilterOperator::Like:
        case FilterOperator::NotLike:
            condition.regex(like_to_regex(text.get_ref<const std::string&>()), op == FilterOperator::NotLike);
            break;
        // In MongoDB, equality with null also matches documents that lack the field, and "$ne"
        // null leaves them out.
        case FilterOperator::IsNull: condition.compare("$eq", nullptr); break;
        case FilterOperator::IsNotNull: condition.compare("$ne", nullptr); break;
    }
    return condition.take();
}

bool is_or(std::string_view logic) {
    return logic.size() == 2 && (logic[0] == 'o' || logic[0] == 'O') && (logic[1] == 'r' || logic[1] == 'R');
}

void append_list(bson_t* doc, const char* name, const std::vector<Bson>& first, const std::vector<Bson>& second) {
    bson_t list;
    bson_append_array_begin(doc, name, -1, &list);
    // One index runs through both groups, because a BSON array is a document keyed "0", "1", "2"
    // in order: two conditions in `first` and one in `second` get 0, 1 and 2.
    std::uint32_t index = 0;
    for (const auto* group : {&first, &second}) {
        for (const Bson& condition : *group) {
            const char* key;
            char buffer[16];
            // `key` may point into `buffer`, so it has to be used within this pass of the loop.
            const auto length = bson_uint32_to_string(index++, &key, buffer, sizeof buffer);
            bson_append_document(&list, key, static_cast<int>(length), condition.get());
        }
    }
    bson_append_array_end(doc, &list);
}

}  // namespace

// Example: "a_b%" becomes "^a.b.*$", and "5.0%" becomes "^5\.0.*$". A backslash is an ordinary
// character here and does not escape a following '%' or '_'.
std::string like_to_regex(std::string_view pattern) {
    std::string out = "^";
    out.reserve(pattern.size() + 8);
    for (const char c : pattern) {
        switch (c) {
            case '%': out += ".*"; break;
            case '_': out += '.'; break;
            case '$': case '(': case ')': case '*': case '+': case '.': case '?':
            case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
                out += '\\';
                out += c;
                break;
            default: out += c;
        }
    }
    out += '$';
    return out;
}

// Example: "p@s:1" becomes "p%40s%3A1". '%' is itself encoded, so decoding gives back the original
// text.
std::string percent_encode_userinfo(std::string_view text) {
    constexpr std::string_view kReserved = " #%/:?@[]";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (kReserved.find(c) == std::string_view::npos) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        // The high half comes first: '@' is 0x40, so the digits are kHex[4] and kHex[0].
        out += kHex[byte >> 4];
        out += kHex[byte & 0xf];
    }
    return out;
}

// The field name serves both as the key written and as the name tested for "_id"; under "$ne" the
// two differ.
void append_primary_key_value(bson_t* doc, std::string_view name, const Json& value) {
    append_key_member(doc, name, name, value);
}

Bson primary_key_filter(const Json& key) {
    if (!key.is_object()) throw DbError::invalid_input("Expected JSON object for primary key");
    // An empty filter matches every document, so a key without members must not get through.
    if (key.empty()) throw DbError::invalid_input("Primary key filter is empty");
    // A write addresses exactly the kind it was given: the grid sends an
    // ObjectId as {"$oid": ...}, so a text "_id" is a text even when it
    // reads as 24 hexadecimal digits.
    Bson filter = new_bson();
    for (const auto& [name, value] : key.items()) append_json_as_bson(filter.get(), name, value);
    return filter;
}

Bson rows_filter(const std::vector<FilterCondition>& filters) {
    std::vector<Bson> all, any;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const FilterCondition& filter = filters[i];
        if (filter.column.empty()) throw DbError::invalid_input("Filter column name is empty");
        // BSON keys end at a NUL byte, so a name holding one could not be written whole.
        refuse_nul(filter.column, "Filter column name");
        const FilterOperator op = parse_filter_operator(filter.op);
        (i > 0 && is_or(filter.logic) ? any : all).push_back(condition_of(filter, op));
    }
    if (!any.empty()) {
        Bson filter = new_bson();
        append_list(filter.get(), "$or", all, any);
        return filter;
    }
    // No rows means an empty filter, which selects all documents. It also avoids an empty "$and"
    // list, which MongoDB rejects.
    if (all.empty()) return new_bson();
    if (all.size() == 1) return std::move(all.front());
    Bson filter = new_bson();
    append_list(filter.get(), "$and", all, {});
    return filter;
}

}  // namespace qdb::mongo
