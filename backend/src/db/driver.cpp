#include "db/driver.hpp"

namespace qdb {

void DatabaseDriver::replace_document(std::string_view, std::string_view, Json, Json) {
    throw DbError::invalid_input("replace_document is only supported for MongoDB");
}

}  // namespace qdb
