// Column definitions of ADD COLUMN and MODIFY COLUMN (mysql_column.hpp).

#include "db/mysql/mysql_column.hpp"

#include <map>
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
// it; LEVEL tells it from a table's constraint of that name.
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
    bool short_answer = false;  // refused once the result is read to its end
    EachRow sink([&](std::span<const Field> fields, std::span<const Cell> cells) {
        if (fields.size() < kColumnCount || cells.size() < kColumnCount) {
            short_answer = true;
            return;
        }
        const auto text = [&](ColumnIndex i) { return read_text(fields[i], cells[i]); };
        if (text(kSchema) != database || text(kTable) != table) return;
        found = Definition{text(kDefault), text(kExtra).value_or(""), text(kCollation),
                           text(kComment).value_or(""),
                           text(kVersion).value_or("").find("MariaDB") != std::string::npos, std::nullopt};
    });
    c.run(kColumnSql, params, sink);
    if (short_answer) throw DbError::database("the column catalogue answered too few columns");
    if (found && found->mariadb) found->check = column_check(c, database, table, column);
    return found;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool has(const std::string& extra, std::string_view words) { return upper(extra).find(words) != std::string::npos; }

bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A word, optionally followed by "(" digits ")": current_timestamp(3), utf8mb4_bin.
bool plain_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && word_char(text[i])) ++i;
    if (i == 0) return false;
    if (i == text.size()) return true;
    if (text[i] != '(' || text.back() != ')') return false;
    for (++i; i + 1 < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Names and expressions the server lists are spliced only when they are
// plain words, as every collation and ON UPDATE expression is.
std::string plain(const std::string& text, std::string_view what) {
    if (!plain_word(text))
        throw DbError::database("The column's " + std::string(what) + " as the server lists it cannot be restated: " +
                                text);
    return text;
}

// Types that hold a collation, by the leading word the allow-list checks.
bool character_type(std::string_view type) {
    const std::string word = upper(type.substr(0, type.find_first_of(" (")));
    for (std::string_view t : {"CHAR", "VARCHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT", "ENUM", "SET"})
        if (word == t) return true;
    return false;
}

bool current_time(const std::string& raw) {
    const std::string word = upper(raw.substr(0, raw.find('(')));
    return (word == "CURRENT_TIMESTAMP" || word == "NOW") && plain_word(raw);
}

bool bit_literal(const std::string& raw) {
    if (raw.size() < 3 || raw.compare(0, 2, "b'") != 0 || raw.back() != '\'') return false;
    return raw.find_first_not_of("01", 2) == raw.size() - 1;
}

// The text after DEFAULT for the default as listed: MariaDB lists it as an
// expression already, MySQL as the bare value.
std::optional<std::string> default_sql(Connection& c, const Definition& d) {
    if (!d.default_value) return std::nullopt;
    const std::string& raw = *d.default_value;
    if (d.mariadb || current_time(raw) || bit_literal(raw)) return raw;
    if (has(d.extra, "DEFAULT_GENERATED")) return "(" + raw + ")";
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
    if (has(d->extra, "VIRTUAL GENERATED") || has(d->extra, "STORED GENERATED") ||
        has(d->extra, "PERSISTENT GENERATED"))
        throw DbError::invalid_input("Column " + std::string(column) +
                                     " is generated: changing it here would drop its expression");
    const std::string new_type(type);
    const bool auto_increment = has(d->extra, "AUTO_INCREMENT");
    std::string out = new_type;
    // Without COLLATE the column would take the table's collation.
    if (d->collation && character_type(new_type)) out += " COLLATE " + plain(*d->collation, "collation");
    out += nullable ? " NULL" : " NOT NULL";
    std::optional<std::string> kept = default_value ? default_literal(c, *default_value) : default_sql(c, *d);
    // A NOT NULL column cannot keep a NULL default, nor an AUTO_INCREMENT one any.
    if (kept && ((!nullable && upper(*kept) == "NULL") || auto_increment)) kept.reset();
    if (kept) out += " DEFAULT " + *kept;
    if (const auto at = upper(d->extra).find("ON UPDATE "); at != std::string::npos) {
        const std::string rest = d->extra.substr(at + 10);
        out += " ON UPDATE " + plain(rest.substr(0, rest.find(' ')), "ON UPDATE expression");
    }
    if (auto_increment) out += " AUTO_INCREMENT";
    if (has(d->extra, "INVISIBLE")) out += " INVISIBLE";
    if (!d->comment.empty()) out += " COMMENT " + default_literal(c, d->comment);
    if (d->check) out += " CHECK (" + *d->check + ")";
    return out;
}

}  // namespace qdb::mysql
