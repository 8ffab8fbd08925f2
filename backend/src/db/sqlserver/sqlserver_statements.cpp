#include "db/sqlserver/sqlserver_statements.hpp"

#include <cctype>

#include "db/error.hpp"

namespace qdb::mssql {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The placeholder of the next value, or NULL for a JSON null.
std::string place(const Json& value, Statement& statement) {
    if (value.is_null()) return "NULL";
    statement.params.push_back(json_to_sqlserver_param(value));
    return "@P" + std::to_string(statement.params.size());
}

// Where the quoted name or literal opening at `start` ends: past its closing
// quote (a doubled one is part of the text), or at the end of `sql`.
std::size_t quoted_end(const std::string& sql, std::size_t start) {
    const char close = sql[start] == '[' ? ']' : sql[start];
    for (std::size_t i = start + 1; i < sql.size(); ++i) {
        if (sql[i] != close) continue;
        if (i + 1 < sql.size() && sql[i + 1] == close) {
            ++i;
            continue;
        }
        return i + 1;
    }
    return sql.size();
}

}  // namespace

Statement inline_empty_texts(const Statement& statement) {
    bool any = false;
    for (const auto& p : statement.params)
        any = any || (std::holds_alternative<std::string>(p) && std::get<std::string>(p).empty());
    if (!any) return statement;
    // Old placeholder number -> new one, 0 for an inlined value.
    std::vector<std::size_t> renumber(statement.params.size() + 1, 0);
    Statement out;
    for (std::size_t i = 0; i < statement.params.size(); ++i) {
        const auto& p = statement.params[i];
        if (std::holds_alternative<std::string>(p) && std::get<std::string>(p).empty()) continue;
        out.params.push_back(p);
        renumber[i + 1] = out.params.size();
    }
    // The driver's own statements: outside quoted names and literals "@P"
    // occurs only as a placeholder; inside them (a column named "k@P1") it
    // is text and stays as it is.
    const std::string& sql = statement.sql;
    for (std::size_t i = 0; i < sql.size();) {
        if (const char quote = sql[i]; quote == '[' || quote == '\'' || quote == '"') {
            const std::size_t end = quoted_end(sql, i);
            out.sql.append(sql, i, end - i);
            i = end;
            continue;
        }
        if (sql.compare(i, 2, "@P") == 0 && i + 2 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 2]))) {
            std::size_t end = i + 2;
            std::size_t n = 0;
            while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end])))
                n = n * 10 + static_cast<std::size_t>(sql[end++] - '0');
            if (n >= 1 && n < renumber.size()) {
                out.sql += renumber[n] ? "@P" + std::to_string(renumber[n]) : std::string("N''");
                i = end;
                continue;
            }
        }
        out.sql += sql[i++];
    }
    return out;
}

std::string with_database(std::string_view pattern, std::string_view quoted_database) {
    std::string out;
    constexpr std::string_view kMark = "{db}";
    std::size_t at = 0;
    for (;;) {
        const std::size_t next = pattern.find(kMark, at);
        out += pattern.substr(at, next - at);
        if (next == std::string_view::npos) return out;
        out += quoted_database;
        at = next + kMark.size();
    }
}

std::string qualified_table(std::string_view database, std::string_view table) {
    std::string out = sqlserver_quote_identifier("database", database);
    out += '.';
    out += sqlserver_quote_identifier("schema", "dbo");
    out += '.';
    out += sqlserver_quote_identifier("table", table);
    return out;
}

bool statement_returns_rows(std::string_view query) {
    const std::string upper = upper_after_leading_comments(query);
    const std::string_view word = first_word(upper);
    if (word == "SELECT" || word == "VALUES" || word == "EXEC" || word == "EXECUTE" ||
        word == "SHOW")
        return true;
    return word == "WITH" && !contains_write_keyword(upper);
}

Statement insert_statement(std::string_view database, std::string_view table, const Json& data) {
    check_insert_data(data);
    Statement s;
    std::vector<std::string> columns, values;
    for (const auto& [name, value] : data.items()) {
        columns.push_back(sqlserver_quote_identifier("column", name));
        values.push_back(place(value, s));
    }
    s.sql = "INSERT INTO " + qualified_table(database, table) + " (" + join(columns, ", ") +
            ") VALUES (" + join(values, ", ") + ")";
    return s;
}

Statement update_statement(std::string_view database, std::string_view table,
                           const Json& primary_key, const Json& data) {
    check_update_objects(primary_key, data);
    if (data.empty() || primary_key.empty())
        throw DbError::invalid_input("UPDATE requires at least one column and a primary key");
    Statement s;
    std::vector<std::string> assignments, conditions;
    for (const auto& [name, value] : data.items()) {
        const std::string column = sqlserver_quote_identifier("column", name);
        assignments.push_back(column + " = " + place(value, s));
    }
    for (const auto& [name, value] : primary_key.items()) {
        const std::string column = sqlserver_quote_identifier("column", name);
        conditions.push_back(column + " = " + place(value, s));
    }
    s.sql = "UPDATE " + qualified_table(database, table) + " SET " + join(assignments, ", ") +
            " WHERE " + join(conditions, " AND ");
    return s;
}

Statement delete_statement(std::string_view database, std::string_view table,
                           const Json& primary_key) {
    check_delete_key(primary_key);
    Statement s;
    std::vector<std::string> conditions;
    for (const auto& [name, value] : primary_key.items()) {
        const std::string column = sqlserver_quote_identifier("column", name);
        conditions.push_back(column + " = " + place(value, s));
    }
    s.sql = "DELETE FROM " + qualified_table(database, table) + " WHERE " +
            join(conditions, " AND ");
    return s;
}

std::string add_column_sql(std::string_view database, std::string_view table,
                           std::string_view column, std::string_view data_type, bool nullable,
                           std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kSqlServerDataTypes);
    std::string sql = "ALTER TABLE " + qualified_table(database, table) + " ADD ";
    sql += sqlserver_quote_identifier("column", column);
    sql += ' ';
    sql += data_type;
    sql += nullable ? " NULL" : " NOT NULL";
    if (default_value) sql += " DEFAULT " + nvarchar_literal(*default_value);
    return sql;
}

std::string drop_column_sql(std::string_view database, std::string_view table,
                            std::string_view column) {
    std::string sql = "ALTER TABLE " + qualified_table(database, table) + " DROP COLUMN ";
    return sql + sqlserver_quote_identifier("column", column);
}

Statement rename_column_statement(std::string_view database, std::string_view table,
                                  std::string_view old_name, std::string_view new_name) {
    validate_identifier(database, "database");
    validate_identifier(table, "table");
    validate_identifier(old_name, "column");
    validate_identifier(new_name, "column");
    std::string object(database);
    object += ".dbo.";
    object += table;
    object += '.';
    object += old_name;
    return {"EXEC sp_rename @P1, @P2, @P3",
            {std::move(object), std::string(new_name), std::string("COLUMN")}};
}

std::vector<std::string> modify_column_sql(std::string_view database, std::string_view table,
                                           std::string_view column,
                                           std::string_view new_data_type, bool nullable,
                                           std::optional<std::string_view> default_value) {
    validate_data_type(new_data_type, kSqlServerDataTypes);
    const std::string qualified = qualified_table(database, table);
    const std::string quoted = sqlserver_quote_identifier("column", column);
    std::vector<std::string> out;
    out.push_back("ALTER TABLE " + qualified + " ALTER COLUMN " + quoted + " " +
                  std::string(new_data_type) + (nullable ? " NULL" : " NOT NULL"));
    if (default_value)
        out.push_back("ALTER TABLE " + qualified + " ADD DEFAULT " +
                      nvarchar_literal(*default_value) + " FOR " + quoted);
    return out;
}

std::string page_sql(std::string_view qualified, const WhereClause& where,
                     const std::vector<std::string>& key_columns, std::uint32_t limit,
                     std::uint32_t offset) {
    std::string order;
    for (const auto& key : key_columns) {
        if (!order.empty()) order += ", ";
        order += bracket(key);
    }
    if (order.empty()) order = "(SELECT NULL)";
    std::string sql = "SELECT * FROM ";
    sql += qualified;
    sql += where.clause;
    sql += " ORDER BY " + order + " OFFSET " + std::to_string(offset) + " ROWS FETCH NEXT " +
           std::to_string(limit) + " ROWS ONLY";
    return sql;
}

std::string ddl_type_text(const DdlColumn& column) {
    const std::string t = to_upper_unicode(column.data_type);
    const bool sized = t == "CHAR" || t == "NCHAR" || t == "VARCHAR" || t == "NVARCHAR" ||
                       t == "BINARY" || t == "VARBINARY";
    if (sized && column.max_length) {
        if (*column.max_length == -1) return t + "(MAX)";
        return t + "(" + std::to_string(*column.max_length) + ")";
    }
    if ((t == "DECIMAL" || t == "NUMERIC") && column.precision && column.scale)
        return t + "(" + std::to_string(*column.precision) + "," + std::to_string(*column.scale) +
               ")";
    return t;
}

std::string assemble_table_ddl(std::string_view quoted_database, std::string_view table,
                               const std::vector<DdlColumn>& columns,
                               const std::vector<std::string>& key_columns,
                               const std::vector<DdlForeignKey>& foreign_keys) {
    std::vector<std::string> lines;
    for (const auto& c : columns) {
        std::string line = "  " + bracket(c.name) + " " + ddl_type_text(c);
        if (c.is_nullable && *c.is_nullable == "NO") line += " NOT NULL";
        if (c.column_default) line += " DEFAULT " + *c.column_default;
        lines.push_back(std::move(line));
    }
    if (!key_columns.empty()) {
        std::vector<std::string> quoted;
        for (const auto& k : key_columns) quoted.push_back(bracket(k));
        lines.push_back("  PRIMARY KEY (" + join(quoted, ", ") + ")");
    }
    // Consecutive rows of one constraint form one line.
    for (std::size_t i = 0; i < foreign_keys.size();) {
        const DdlForeignKey& first = foreign_keys[i];
        std::vector<std::string> own, referenced;
        std::size_t j = i;
        for (; j < foreign_keys.size() &&
               foreign_keys[j].constraint_name == first.constraint_name;
             ++j) {
            own.push_back(bracket(foreign_keys[j].column));
            referenced.push_back(bracket(foreign_keys[j].referenced_column));
        }
        if (!first.constraint_name.empty())
            lines.push_back("  CONSTRAINT " + bracket(first.constraint_name) + " FOREIGN KEY (" +
                            join(own, ", ") + ") REFERENCES " +
                            bracket(first.referenced_schema) + "." +
                            bracket(first.referenced_table) + " (" + join(referenced, ", ") +
                            ")");
        i = j;
    }
    return "CREATE TABLE " + std::string(quoted_database) + ".[dbo]." + bracket(table) + " (\n" +
           join(lines, ",\n") + "\n);";
}

}  // namespace qdb::mssql
