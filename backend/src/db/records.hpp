#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/json.hpp"
#include "db/row_set.hpp"

namespace qdb {

// In order of declaration; the texts are those the front end sends.
enum class DriverType {
    MySql,
    MongoDb,
    Postgres,
    Redis,
    SqlServer,
    Sqlite,
    MariaDb,
    CockroachDb,
    Tidb,
    Oracle,
    DynamoDb,
};

const char* driver_type_name(DriverType type);

struct ConnectionConfig {
    std::string id;
    std::string name;
    DriverType driver = DriverType::MySql;
    std::optional<std::string> connectionString;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::optional<std::string> database;
    std::optional<std::string> sslMode;
    std::optional<std::string> instanceName;
    std::optional<bool> trustServerCertificate;
    std::optional<std::string> encrypt;
    std::optional<std::string> appName;
    std::optional<std::string> filePath;
};

struct FilterCondition {
    std::string logic;
    std::string column;
    std::string op;  // the member "operator"
    std::optional<std::string> value;
};

struct ColumnInfo {
    std::string name;
    std::string dataType;
    bool isNullable = false;
    bool isPrimaryKey = false;
};

struct TableInfo {
    std::string name;
    std::string tableType;
    std::optional<std::int64_t> rowCount;
};

struct ForeignKeyInfo {
    std::string tableName;
    std::string columnName;
    std::string referencedTable;
    std::string referencedColumn;
};

struct QueryResult {
    std::vector<ColumnInfo> columns;
    RowSet rows;  // each a JSON array in column order
    std::uint64_t affectedRows = 0;
    std::uint64_t executionTimeMs = 0;
};

// A record or argument that cannot be read; what() is the JSON reader's
// refusal text ("missing field `id`", "invalid type: ...").
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the JSON reader names a value it found: "null", "string \"x\"",
// "integer `-1`", "floating point `1.5`", "map", "sequence", "boolean `true`".
std::string describe_json_value(const Json& value);

// A JSON integer: either library form, or an exact number of digits alone.
bool is_json_integer(const Json& value);
// A JSON integer (signed or unsigned form) within 0..max; none otherwise.
std::optional<std::uint64_t> read_unsigned_integer(const Json& integer, std::uint64_t max);

ConnectionConfig read_connection_config(const Json& value);
FilterCondition read_filter_condition(const Json& value);
DriverType read_driver_type(const Json& value);

// Copies nullability and key flags from the table's catalogue onto the result
// columns of the same name.
void merge_column_flags(std::vector<ColumnInfo>& columns, const std::vector<ColumnInfo>& catalogue);

Json to_json(const ColumnInfo& column);
Json to_json(const TableInfo& table);
Json to_json(const ForeignKeyInfo& key);
// The answer {columns, rows, affectedRows, executionTimeMs} as text, the
// rows moved in as they stand.
ReplyValue to_reply(QueryResult result);

}  // namespace qdb
