// get_table_ddl: a CREATE TABLE text rebuilt from the catalogue.
#include "db/error.hpp"
#include <cstring>
#include "db/sqlserver/sqlserver.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace qdb {

namespace {

constexpr std::string_view kDdlColumnsSql =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
    "c.NUMERIC_SCALE, c.IS_NULLABLE, c.COLUMN_DEFAULT FROM {db}.INFORMATION_SCHEMA.COLUMNS c WHERE "
    "c.TABLE_SCHEMA = 'dbo' AND c.TABLE_NAME = @P1 ORDER BY c.ORDINAL_POSITION";

constexpr std::string_view kDdlKeySql =
    "SELECT kcu.COLUMN_NAME FROM {db}.INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN "
    "{db}.INFORMATION_SCHEMA.KEY_COLUMN_USAGE kcu ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND "
    "tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA "
    "= 'dbo' AND tc.TABLE_NAME = @P1 ORDER BY kcu.ORDINAL_POSITION";

// One row per column pair of each foreign key, in key order.
constexpr std::string_view kDdlForeignKeysSql =
    "SELECT fk.name AS CONSTRAINT_NAME, cp.name AS COLUMN_NAME, sr.name AS REF_SCHEMA, tr.name AS "
    "REF_TABLE, cr.name AS REF_COL FROM {db}.sys.foreign_keys fk JOIN {db}.sys.foreign_key_columns "
    "fkc ON fkc.constraint_object_id = fk.object_id JOIN {db}.sys.tables tp ON tp.object_id = "
    "fk.parent_object_id JOIN {db}.sys.schemas sp ON sp.schema_id = tp.schema_id JOIN "
    "{db}.sys.columns cp ON cp.object_id = fkc.parent_object_id AND cp.column_id = "
    "fkc.parent_column_id JOIN {db}.sys.tables tr ON tr.object_id = fk.referenced_object_id JOIN "
    "{db}.sys.schemas sr ON sr.schema_id = tr.schema_id JOIN {db}.sys.columns cr ON cr.object_id = "
    "fkc.referenced_object_id AND cr.column_id = fkc.referenced_column_id WHERE sp.name = 'dbo' AND "
    "tp.name = @P1 ORDER BY fk.name, fkc.constraint_column_id";

int column_named(DBPROCESS* p, std::string_view name) {
    for (int c = 1; c <= dbnumcols(p); ++c)
        if (const char* n = dbcolname(p, c); n && name == n) return c;
    return 0;
}

std::optional<std::string> text(DBPROCESS* p, int c) {
    if (c <= 0) return std::nullopt;
    const int type = dbcoltype(p, c);
    const BYTE* data = dbdata(p, c);
    if (!data || (type != SYBCHAR && type != SYBVARCHAR && type != SYBTEXT && type != SYBNTEXT &&
                  type != SYBNVARCHAR))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(dbdatlen(p, c)));
}

// Each catalogue query answers exactly one result set, rows or none.
void one_result_set(DBPROCESS*) {}

std::optional<std::int64_t> integer(DBPROCESS* p, int c) {
    if (c <= 0) return std::nullopt;
    const BYTE* data = dbdata(p, c);
    if (!data) return std::nullopt;
    switch (dbcoltype(p, c)) {
        case SYBINT1: return *data;
        case SYBINT2: { std::int16_t v; std::memcpy(&v, data, 2); return v; }
        case SYBINT4: { std::int32_t v; std::memcpy(&v, data, 4); return v; }
        case SYBINT8: { std::int64_t v; std::memcpy(&v, data, 8); return v; }
        default: return std::nullopt;
    }
}

}  // namespace

std::string SqlServerDriver::get_table_ddl(std::string_view database, std::string_view table) {
    const std::string db = mssql::sqlserver_quote_identifier("database", database);
    const std::string table_name(table);
    std::vector<mssql::DdlColumn> columns;
    std::vector<std::string> key;
    std::vector<mssql::DdlForeignKey> foreign_keys;
    {
        auto lease = client(database, true);
        lease->call_rows({mssql::with_database(kDdlColumnsSql, db), {table_name}}, [&](DBPROCESS* p) {
            mssql::DdlColumn c;
            c.name = text(p, column_named(p, "COLUMN_NAME")).value_or("");
            c.data_type = text(p, column_named(p, "DATA_TYPE")).value_or("");
            c.max_length = integer(p, column_named(p, "CHARACTER_MAXIMUM_LENGTH"));
            c.precision = integer(p, column_named(p, "NUMERIC_PRECISION"));
            c.scale = integer(p, column_named(p, "NUMERIC_SCALE"));
            c.is_nullable = text(p, column_named(p, "IS_NULLABLE"));
            c.column_default = text(p, column_named(p, "COLUMN_DEFAULT"));
            columns.push_back(std::move(c));
        }, one_result_set);
        lease->call_rows({mssql::with_database(kDdlKeySql, db), {table_name}}, [&](DBPROCESS* p) {
            if (auto name = text(p, 1)) key.push_back(std::move(*name));
        }, one_result_set);
        lease->call_rows({mssql::with_database(kDdlForeignKeysSql, db), {table_name}},
                         [&](DBPROCESS* p) {
                             auto get = [&](std::string_view n) {
                                 return text(p, column_named(p, n)).value_or("");
                             };
                             foreign_keys.push_back({get("CONSTRAINT_NAME"), get("COLUMN_NAME"),
                                                     get("REF_SCHEMA"), get("REF_TABLE"),
                                                     get("REF_COL")});
                         },
                         one_result_set);
    }
    // Every table has a column: none means no such table in dbo.
    if (columns.empty()) throw DbError::invalid_input(table_not_found_text(table));
    return mssql::assemble_table_ddl(db, table, columns, key, foreign_keys);
}

}  // namespace qdb
