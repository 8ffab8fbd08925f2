#pragma once

// The definition of a column as ADD COLUMN and MODIFY COLUMN state it. MODIFY
// states the column anew and forgets every attribute it does not name, so the
// ones the change leaves alone are read from the catalogue and named again.

#include <optional>
#include <string>
#include <string_view>

#include "db/mysql/mysql_connection.hpp"

namespace qdb::mysql {

// A column default as a quoted text that this session reads back as typed.
std::string default_literal(Connection& c, std::string_view text);

// What follows the column's name in ADD COLUMN: the type, NULL or NOT NULL
// and the default, when one is given.
std::string added_definition(Connection& c, std::string_view type, bool nullable,
                             std::optional<std::string_view> default_value);

// What follows the column's name in MODIFY COLUMN: the new type and
// nullability, the given default or else the column's own, and its
// collation, ON UPDATE, AUTO_INCREMENT, INVISIBLE, comment and (MariaDB)
// CHECK as the server holds them. A column the catalogue does not list gets the added form, and
// the server names what is wrong with it.
std::string modified_definition(Connection& c, std::string_view database, std::string_view table,
                                std::string_view column, std::string_view type, bool nullable,
                                std::optional<std::string_view> default_value);

}  // namespace qdb::mysql
