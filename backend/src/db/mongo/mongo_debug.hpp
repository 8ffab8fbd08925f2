#pragma once
// Internal to the MongoDB driver: the debug texts of the BSON kinds that
// JSON cannot hold (Regex { pattern: "ab", options: "i" }, MinKey, ...).

#include <bson/bson.h>

#include <string>

namespace qdb::mongo {

std::string bson_debug_text(const bson_iter_t& value);

}  // namespace qdb::mongo
