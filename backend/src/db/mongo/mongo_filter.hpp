#pragma once
// Internal to the MongoDB driver: filter documents and connection-text helpers.

#include <string>
#include <string_view>
#include <vector>

#include "db/mongo/mongo_convert.hpp"

namespace qdb::mongo {

// "%" any run, "_" one character, regex metacharacters escaped, anchored.
std::string like_to_regex(std::string_view pattern);

// Blank, '#', '%', '/', ':', '?', '@', '[' and ']' as %XX; every other byte kept.
std::string percent_encode_userinfo(std::string_view text);

// A filter row's value: "_id" typed as 24 hexadecimal digits is an
// ObjectId, anything else converts as JSON does.
void append_primary_key_value(bson_t* doc, std::string_view name, const Json& value);
// The filter that addresses one document by its key object, each member
// converted as JSON does ({"$oid": ...} for an ObjectId).
Bson primary_key_filter(const Json& key);

// The filter of a page of documents. Rows whose logic is "or" (any case)
// after the first become alternatives, all others conditions that must
// hold; a value that reads wholly as a JSON number is compared both as
// the text and as the number.
Bson rows_filter(const std::vector<FilterCondition>& filters);

}  // namespace qdb::mongo
