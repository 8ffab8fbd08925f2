#pragma once
// Internal to the DynamoDB driver: attribute values in their wire form
// ({"S": "x"}, {"N": "42"}, {"M": {...}}) to and from the program's JSON,
// the client-side filter tests and the column builders.

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace qdb::dynamodb {

// Attribute name to key type ("HASH", "RANGE") of a table's KeySchema; a
// name given twice keeps its last type. "KEY" marks a key attribute whose
// type is not known (a Scan's LastEvaluatedKey names the key, not its parts).
using KeyTypeMap = std::map<std::string, std::string, std::less<>>;

// The JSON form of an attribute value, appended as compact JSON text. An N
// keeps its own digits: a signed 64-bit integer is written as one, any other
// number as the shortest float text when that float is exactly the number,
// else as its own digits; a text that is no number is a JSON string.
void append_attribute_json(std::string& out, const Json& attribute);
// The same as a JSON tree, read as the bridge reads a cell sent back: a
// number a double does not hold is an exact number (db/json.hpp).
Json attribute_to_json(const Json& attribute);

// null -> NULL, boolean -> BOOL, number -> N (its JSON text; an exact
// number its literal), string -> S, array -> L, object -> M.
Json json_to_attribute(const Json& value);
// A JSON object to an attribute map; anything else is InvalidInput "Expected JSON object".
Json json_to_attribute_map(const Json& value);

// An edited value as an attribute, keeping what the user did not change of
// `stored` (the attribute as read, none when there is none): a value that
// shows as the stored one is written as stored (bytes, sets, digits), maps
// are matched by name and lists by place; a changed NS or SS stays a set
// while every element fits it. A binary placeholder ("[Binary]") with no
// stored value behind it is refused (InvalidInput).
Json json_to_attribute_keeping(const Json& value, const Json* stored);
// Whether converting `value` depends on what is stored (a map, a list, a placeholder).
bool needs_stored(const Json& value);

// Whether `text` reads as a 64-bit float the way the filters and N values
// are read: optional sign, digits with optional fraction and exponent, or
// inf, infinity or nan in any letter case; no blanks. A decimal past the
// double's range reads as an infinity from 1 up, else as a zero.
bool parse_float_text(std::string_view text, double& value);

// The filter view of one attribute (null when missing).
struct FilterValue {
    bool null = true;        // missing, or NULL, or a number that is not finite
    bool number = false;     // a JSON number
    bool past_range = false; // a number past the double's range, compared by its digits
    double as_double = 0;    // when `number`
    std::string text;        // json_value_text: "" for null, a string bare, else compact JSON
};
FilterValue filter_value(const Json* attribute);

// `value` against the filter text: numerically when the value is a number
// and the text reads as one (NaN on either side: equal), as doubles unless
// one side is past their range; else byte by byte.
std::weak_ordering compare_with_text(const FilterValue& value, std::string_view text);

// SQL LIKE over code points: % any run, _ one character, no escape, case
// counts. Linear in the text for each % (no exponential backtracking).
bool dynamodb_like(std::string_view text, std::string_view pattern);

bool item_matches_filters(const std::vector<FilterCondition>& filters, const Json& item);

KeyTypeMap key_type_map(const Json& key_schema);
// A key column is one the table's own key schema names, partition or sort key:
// both must be sent to address an item.
// A definition whose name or type is there but no text: Database "response error".
std::vector<ColumnInfo> attribute_columns(const Json& definitions, const KeyTypeMap& keys);
std::vector<ColumnInfo> scan_column_infos(const std::vector<std::string>& names, const KeyTypeMap& keys);
std::vector<ColumnInfo> statement_column_infos(const std::vector<std::string>& names);

// "Binary", "Number", "String", "Unknown".
std::string_view scalar_type_name(std::string_view type);

// The hash by which attribute names are looked up: SipHash under a key
// drawn at random for each run, so that no names a table stores can be made
// to collide (a fixed hash lets 16-byte names that share a slot be found in
// a few hundred tries each, and turns a page quadratic).
std::uint64_t name_hash(std::string_view name);

// The attribute names of the items read, each once, in byte order once
// sorted. Looked up by name_hash: a set ordered as it grows would compare
// every name of a wide item (40,000 of them) a dozen times, scattered in
// memory; open addressing over the names keeps no node of its own per name.
class ColumnNames {
public:
    void add(const std::string& name);
    void add_names(const Json& item) {
        for (auto it = item.begin(); it != item.end(); ++it) add(it.key());
    }
    // The names in byte order; no name is added after this.
    std::vector<std::string> sort();
    // After sort: the place in the sorted names of one that was added, npos for any other.
    std::size_t position_of(std::string_view name) const;
    std::size_t size() const { return m_names.size(); }

private:
    std::size_t slot_of(std::string_view name) const;  // its own slot, or the free one where it would go
    void index_all();

    std::vector<std::string> m_names;    // in the order they came
    std::vector<std::uint32_t> m_slots;  // id + 1 at the first free slot from the hash, 0 when free
    std::vector<std::size_t> m_places;   // sorted place of each, by id
};

// One row of `item` for the sorted `columns`: each cell the attribute's JSON, null when absent.
void append_item_row(RowSet& rows, const Json& item, const ColumnNames& columns);

}  // namespace qdb::dynamodb
