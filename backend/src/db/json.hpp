#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qdb {

// Objects keep their members in insertion order everywhere.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 (a server's raw bytes) is replaced, never thrown.
inline std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qdb
