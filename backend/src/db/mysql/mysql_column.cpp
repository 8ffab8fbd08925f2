// Column definitions of ADD COLUMN and MODIFY COLUMN (mysql_column.hpp).

#include "db/mysql/mysql_column.hpp"

#include <map>
#include <regex>
#include <span>

#include "db/error.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_convert.hpp"
#include "db/mysql/mysql_run.hpp"

namespace qdb::mysql {

namespace {

constexpr std::string_view kColumnSql = R"sql(
SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_DEFAULT, EXTRA, COLLATION_NAME, COLUMN_COMMENT, VERSION()
FROM information_schema.COLUMNS
WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND COLUMN_NAME = ?)sql";

enum ColumnIndex : std::size_t { kSchema, kTable, kDefault, kExtra, kCollation, kComment, kVersion, kColumnCount };

// MariaDB keeps a CHECK written on a column with the column, and MODIFY drops
// it; LEVEL (since 10.2.38) tells it from a table's constraint of that name.
// Read whole, so that a server without LEVEL answers too (its checks are then
// left as MODIFY leaves them).
constexpr std::string_view kColumnCheckSql = R"sql(
SELECT * FROM information_schema.CHECK_CONSTRAINTS
WHERE CONSTRAINT_SCHEMA = ? AND TABLE_NAME = ? AND CONSTRAINT_NAME = ?)sql";

struct Definition {
    std::optional<std::string> default_value;  // as the catalogue lists it
    std::string extra;
    std::optional<std::string> collation;
    std::string comment;
    bool mariadb = false;
    std::optional<std::string> check;  // MariaDB's CHECK of the column
};

Params names(std::string_view database, std::string_view table, std::string_view column) {
    Params params;
    params.add_text(std::string(database));
    params.add_text(std::string(table));
    params.add_text(std::string(column));
    return params;
}

std::optional<std::string> column_check(Connection& c, std::string_view database, std::string_view table,
                                        std::string_view column) {
    Params params = names(database, table, column);
    std::optional<std::string> found;
    EachRow sink([&](std::span<const Field> fields, std::span<const Cell> cells) {
        std::map<std::string, std::optional<std::string>> row;
        for (std::size_t i = 0; i < fields.size() && i < cells.size(); ++i)
            row[fields[i].name] = read_text(fields[i], cells[i]);
        if (row["CONSTRAINT_SCHEMA"] == database && row["TABLE_NAME"] == table && row["LEVEL"] == "Column")
            found = row["CHECK_CLAUSE"];
    });
    c.run(kColumnCheckSql, params, sink);
    return found;
}

// information_schema compares names without regard to case; on a server
// that keeps table names by case, only the row of this very table counts.
std::optional<Definition> read_definition(Connection& c, std::string_view database, std::string_view table,
                                          std::string_view column) {
    Params params = names(database, table, column);
    std::optional<Definition> found;
    EachRow sink([&](std::span<const Field> fields, std::span<const Cell> cells) {
        if (fields.size() < kColumnCount) throw DbError::database("the column catalogue answered too few columns");
        const auto text = [&](ColumnIndex i) { return read_text(fields[i], cells[i]); };
        if (text(kSchema) != database || text(kTable) != table) return;
        found = Definition{text(kDefault), text(kExtra).value_or(""), text(kCollation),
                           text(kComment).value_or(""),
                           text(kVersion).value_or("").find("MariaDB") != std::string::npos};
    });
    c.run(kColumnSql, params, sink);
    if (found && found->mariadb) found->check = column_check(c, database, table, column);
    return found;
}

bool has(const std::string& extra, const char* pattern) {
    return std::regex_search(extra, std::regex(pattern, std::regex::icase));
}

// Names and expressions the server lists are spliced only when they are
// plain words, as every collation and ON UPDATE expression is.
std::string plain(const std::string& text, std::string_view what) {
    static const std::regex word(R"([A-Za-z0-9_]+(\(\d*\))?)");
    if (!std::regex_match(text, word))
        throw DbError::database("The column's " + std::string(what) + " as the server lists it cannot be restated: " +
                                text);
    return text;
}

const std::regex kCharacterType(R"(^\s*((n|var|nvar)?char|(tiny|medium|long|n)?text|enum|set)\b)", std::regex::icase);
const std::regex kCurrentTime(R"(^(current_timestamp|now)(\(\d*\))?$)", std::regex::icase);
const std::regex kBits(R"(^b'[01]*'$)");

// The text after DEFAULT for the default as listed: MariaDB lists it as an
// expression already, MySQL as the bare value.
std::optional<std::string> default_sql(Connection& c, const Definition& d) {
    if (!d.default_value) return std::nullopt;
    const std::string& raw = *d.default_value;
    if (d.mariadb || std::regex_match(raw, kCurrentTime) || std::regex_match(raw, kBits)) return raw;
    if (has(d.extra, R"(\bDEFAULT_GENERATED\b)")) return "(" + raw + ")";
    return default_literal(c, raw);
}

}  // namespace

// A backslash is doubled unless the session's sql_mode takes it as it is
// (NO_BACKSLASH_ESCAPES, told by the server's status flags). An empty text
// is null under EMPTY_STRING_IS_NULL: there it goes as empty bytes in
// utf8mb4, which that mode leaves as they are.
std::string default_literal(Connection& c, std::string_view text) {
    if (text.empty()) {
        bool empty_is_null = false;
        Params none;
        EachRow sink([&](std::span<const Field>, std::span<const Cell> cells) {
            empty_is_null = !cells.empty() && read_int64(cells[0]).value_or(0) != 0;
        });
        c.run("SELECT FIND_IN_SET('EMPTY_STRING_IS_NULL', @@SESSION.sql_mode) > 0", none, sink);
        if (empty_is_null) return "_utf8mb4 X''";
    }
    return text_literal(text, !c.no_backslash_escapes());
}

std::string added_definition(Connection& c, std::string_view type, bool nullable,
                             std::optional<std::string_view> default_value) {
    std::string out = std::string(type) + (nullable ? " NULL" : " NOT NULL");
    if (default_value) out += " DEFAULT " + default_literal(c, *default_value);
    return out;
}

std::string modified_definition(Connection& c, std::string_view database, std::string_view table,
                                std::string_view column, std::string_view type, bool nullable,
                                std::optional<std::string_view> default_value) {
    const std::optional<Definition> d = read_definition(c, database, table, column);
    if (!d) return added_definition(c, type, nullable, default_value);
    if (has(d->extra, R"(\b(VIRTUAL|STORED|PERSISTENT) GENERATED\b)"))
        throw DbError::invalid_input("Column " + std::string(column) +
                                     " is generated: changing it here would drop its expression");
    const std::string new_type(type);
    const bool auto_increment = has(d->extra, R"(\bauto_increment\b)");
    std::string out = new_type;
    // Without COLLATE the column would take the table's collation.
    if (d->collation && std::regex_search(new_type, kCharacterType)) out += " COLLATE " + plain(*d->collation, "collation");
    out += nullable ? " NULL" : " NOT NULL";
    std::optional<std::string> kept = default_value ? default_literal(c, *default_value) : default_sql(c, *d);
    // A NOT NULL column cannot keep a NULL default, nor an AUTO_INCREMENT one any.
    if (kept && ((!nullable && std::regex_match(*kept, std::regex("null", std::regex::icase))) || auto_increment))
        kept.reset();
    if (kept) out += " DEFAULT " + *kept;
    std::smatch on_update;
    if (std::regex_search(d->extra, on_update, std::regex(R"(\bon update (\S+))", std::regex::icase)))
        out += " ON UPDATE " + plain(on_update[1].str(), "ON UPDATE expression");
    if (auto_increment) out += " AUTO_INCREMENT";
    if (has(d->extra, R"(\bINVISIBLE\b)")) out += " INVISIBLE";
    if (!d->comment.empty()) out += " COMMENT " + default_literal(c, d->comment);
    if (d->check) out += " CHECK (" + *d->check + ")";
    return out;
}

}  // namespace qdb::mysql
