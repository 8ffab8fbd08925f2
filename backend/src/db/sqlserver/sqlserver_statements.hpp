#pragma once
// Internal to the SQL Server driver: the statements it sends, built and
// checked before any client is taken, and the DDL text assembled from
// catalogue rows. Pure, so the unit tests cover every text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/json.hpp"
#include "db/sql_helpers.hpp"
#include "db/sqlserver/sqlserver_values.hpp"

namespace qdb::mssql {

struct Statement {
    std::string sql;
    std::vector<SqlServerParam> params;  // @P1, @P2 ... in order
};

// db-lib sends a parameter of length zero as NULL: an empty text is
// written into the statement as N'' instead, and the later placeholders
// move down by one.
Statement inline_empty_texts(const Statement& statement);

// Fills every "{db}" of a catalogue statement with the quoted database.
std::string with_database(std::string_view pattern, std::string_view quoted_database);

// [db].[dbo].[table], checked in that order.
std::string qualified_table(std::string_view database, std::string_view table);

// Rows path or count path of a user's statement: its first word after
// leading blanks and comments.
bool statement_returns_rows(std::string_view query);

// Row edits. A JSON null is written as NULL into the text and takes no
// placeholder: an untyped NULL parameter clashes with date, GUID and xml
// columns.
Statement insert_statement(std::string_view database, std::string_view table, const Json& data);
Statement update_statement(std::string_view database, std::string_view table,
                           const Json& primary_key, const Json& data);
Statement delete_statement(std::string_view database, std::string_view table,
                           const Json& primary_key);

// Column changes. SQL Server takes no parameter in DEFAULT, so a default
// travels as an escaped N'...' literal.
std::string add_column_sql(std::string_view database, std::string_view table,
                           std::string_view column, std::string_view data_type, bool nullable,
                           std::optional<std::string_view> default_value);
std::string drop_column_sql(std::string_view database, std::string_view table,
                            std::string_view column);
Statement rename_column_statement(std::string_view database, std::string_view table,
                                  std::string_view old_name, std::string_view new_name);
// The ALTER COLUMN and, with a default, the ADD DEFAULT that follows it.
std::vector<std::string> modify_column_sql(std::string_view database, std::string_view table,
                                           std::string_view column,
                                           std::string_view new_data_type, bool nullable,
                                           std::optional<std::string_view> default_value);

// One page: ordered by the key columns when the table has any, else by
// nothing in particular.
std::string page_sql(std::string_view qualified, const WhereClause& where,
                     const std::vector<std::string>& key_columns, std::uint32_t limit,
                     std::uint32_t offset);

// What get_table_ddl reads of each catalogue row; absent values stay empty.
struct DdlColumn {
    std::string name;
    std::string data_type;
    std::optional<std::int64_t> max_length;
    std::optional<std::int64_t> precision;
    std::optional<std::int64_t> scale;
    std::optional<std::string> is_nullable;
    std::optional<std::string> column_default;
};
struct DdlForeignKey {
    std::string constraint_name;
    std::string column;
    std::string referenced_schema;
    std::string referenced_table;
    std::string referenced_column;
};
std::string ddl_type_text(const DdlColumn& column);
std::string assemble_table_ddl(std::string_view quoted_database, std::string_view table,
                               const std::vector<DdlColumn>& columns,
                               const std::vector<std::string>& key_columns,
                               const std::vector<DdlForeignKey>& foreign_keys);

}  // namespace qdb::mssql
