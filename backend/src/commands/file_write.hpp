#pragma once

#include <string>
#include <string_view>

namespace qdb {

// Checks the target path and content, then replaces the file atomically.
// Throws DbError (InvalidInput) with the refusal texts.
void validated_write_file(const std::string& path, std::string_view content);

}  // namespace qdb
