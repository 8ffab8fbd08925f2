// Row and column changes of the PostgreSQL driver.
#include <functional>
#include <optional>

#include "db/error.hpp"
#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// Every name is checked in a statement of its own, in the order schema,
// table, column: the operands of one + are evaluated in no fixed order.
std::string qualified(std::string_view schema, std::string_view table) {
    const auto quoted_schema = postgres_quote_identifier(schema, "schema");
    return quoted_schema + "." + postgres_quote_identifier(table, "table");
}

// "a" = $1, "b" = $2 ..., numbering on from `next`; with `compare`, each
// = is the operator it gives for the column (a condition, not an assignment).
std::string assignments(const Json& object, int& next, std::string_view separator,
                        const std::function<std::string(std::string_view)>& compare = {}) {
    std::string out;
    for (const auto& [key, value] : object.items()) {
        if (!out.empty()) out += separator;
        out += postgres_quote_identifier(key, "column") + " " + (compare ? compare(key) : std::string("=")) + " $" +
               std::to_string(next++);
    }
    return out;
}

std::vector<std::string> names_of(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
}

// libpq sends a text up to its first NUL, so "a\0b" would be stored, or
// compared, as "a". Nested strings are written escaped and keep theirs.
void bind_members(pg::Params& params, const Json& object) {
    for (const auto& [key, value] : object.items()) {
        if (value.is_string())
            refuse_nul(value.get_ref<const std::string&>(), "value for column " + key);
        pg::bind_json_value(params, value);
    }
}

// libpq's escaping stops at a NUL, so a default "a\0b" would become 'a'.
std::string default_literal(PGconn* conn, std::string_view text) {
    refuse_nul(text, "default value");
    return pg::string_literal(conn, text);
}

}  // namespace

void PostgresDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    check_insert_data(data);
    std::string columns;
    std::string placeholders;
    int next = 1;
    for (const auto& [key, value] : data.items()) {
        if (next > 1) {
            columns += ", ";
            placeholders += ", ";
        }
        columns += postgres_quote_identifier(key, "column");
        placeholders += "$" + std::to_string(next++);
    }
    const auto target = qualified(database, table);
    const std::string sql = "INSERT INTO " + target + " (" + columns + ") VALUES (" + placeholders + ")";
    pg::Params params;
    bind_members(params, data);
    const auto unchanged = pg::code_free(target, database, table);
    auto session = m_pool->acquire();
    // "INSERT 0 0": a BEFORE trigger stored the row elsewhere, or a rule did
    // instead; the server keeps a statement a rule rewrote as it was, so it is
    // prepared anew next time.
    if (pg::affected_rows(session->exec_restoring(sql, params, pg::Expect::command("INSERT"), &unchanged).get()) == 0)
        session->forget_statement(sql, params);
}

PostgresDriver::PostgresDriver(std::shared_ptr<SessionPool> pool, bool cockroach)
    : m_pool(std::move(pool)), m_cockroach(cockroach), m_key_operators(std::make_shared<pg::KeyOperatorCache>()) {}

// An edit keyed by a primary key: `statement` writes the statement with
// the key's comparisons from `compare` and the values bound. Each key
// column compares by its type's own operators (column_operators), read
// once per table and kept: the statement's guard that the key's types are
// still those makes a kept answer that no longer holds match no row (its
// statement triggers still fire), and the edit is then written anew. An
// edit whose key's types are as kept runs only its statement.
std::uint64_t PostgresDriver::keyed_edit(
    std::string_view database, std::string_view table, const Json& primary_key, std::string_view tag,
    const std::function<std::string(const std::function<std::string(std::string_view)>&, pg::Params&)>& statement) {
    const auto unchanged = pg::code_free(qualified(database, table), database, table);
    auto session = m_pool->acquire();
    const auto run = [&](const std::function<std::string(std::string_view)>& compare,
                         const pg::ColumnOperators* guard) {
        pg::Params params;
        std::string sql = statement(compare, params);
        if (guard) sql += pg::same_types_guard(*guard, names_of(primary_key));
        const auto done =
            pg::affected_rows(session->exec_restoring(sql, params, pg::Expect::command(tag), &unchanged).get());
        // A rule may have rewritten it to nothing; the server never re-plans that.
        if (done == 0) session->forget_statement(sql, params);
        return done;
    };
    if (m_cockroach) return run([](std::string_view) { return std::string("="); }, nullptr);
    const auto keys = names_of(primary_key);
    const auto run_with = [&](const pg::ColumnOperators& operators) {
        return run([&](std::string_view column) { return pg::column_operator(operators, column, "="); }, &operators);
    };
    std::string cache_key = std::string(database) + '\0' + std::string(table);
    for (const auto& name : keys) (cache_key += '\0') += name;
    const auto read = [&] {
        auto operators = pg::column_operators(*session, database, table, keys);
        m_key_operators->store(cache_key, operators);
        return operators;
    };
    const auto kept = m_key_operators->find(cache_key);
    if (!kept) return run_with(read());
    std::optional<DbError> failure;
    try {
        if (const auto done = run_with(*kept); done > 0) return done;
    } catch (const DbError& error) {
        // Only a statement the server refused leaves the session for another.
        if (PQstatus(session->raw()) != CONNECTION_OK || PQtransactionStatus(session->raw()) != PQTRANS_IDLE) throw;
        failure = error;
    }
    // No row, or a failure: the kept operators may be out of date.
    const auto operators = read();
    if (operators == *kept) {
        if (failure) throw *failure;
        return 0;
    }
    return run_with(operators);
}

void PostgresDriver::update_row(std::string_view database, std::string_view table,
                                Json primary_key, Json data) {
    check_update_objects(primary_key, data);
    if (data.empty()) throw DbError::invalid_input("UPDATE requires at least one column");
    if (primary_key.empty()) throw DbError::invalid_input("UPDATE requires a primary key filter");
    int next = 1;
    const auto set = assignments(data, next, ", ");
    assignments(primary_key, next, " AND ");  // every key name checked before any statement
    const auto target = qualified(database, table);
    const auto done = keyed_edit(database, table, primary_key, "UPDATE", [&](const auto& compare, pg::Params& params) {
        int number = static_cast<int>(data.size()) + 1;
        bind_members(params, data);
        bind_members(params, primary_key);
        return "UPDATE " + target + " SET " + set + " WHERE " + assignments(primary_key, number, " AND ", compare);
    });
    if (done == 0) throw DbError::database(kNoRowMatched);
}

void PostgresDriver::delete_row(std::string_view database, std::string_view table,
                                Json primary_key) {
    check_delete_key(primary_key);
    int next = 1;
    assignments(primary_key, next, " AND ");  // every key name checked before any statement
    const auto target = qualified(database, table);
    const auto done = keyed_edit(database, table, primary_key, "DELETE", [&](const auto& compare, pg::Params& params) {
        int number = 1;
        bind_members(params, primary_key);
        return "DELETE FROM " + target + " WHERE " + assignments(primary_key, number, " AND ", compare);
    });
    if (done == 0) throw DbError::database(kNoRowMatched);
}

void PostgresDriver::add_column(std::string_view database, std::string_view table,
                                std::string_view column_name, std::string_view data_type,
                                bool nullable, std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kPostgresDataTypes);
    const auto target = qualified(database, table);
    std::string sql = "ALTER TABLE " + target + " ADD COLUMN " +
                      postgres_quote_identifier(column_name, "column") + " " +
                      std::string(data_type) + (nullable ? "" : " NOT NULL");
    auto session = m_pool->acquire();
    if (default_value) sql += " DEFAULT " + default_literal(session->raw(), *default_value);
    session->exec_restoring(sql, {}, pg::Expect::command());
}

void PostgresDriver::drop_column(std::string_view database, std::string_view table,
                                 std::string_view column_name) {
    const auto target = qualified(database, table);
    const std::string sql =
        "ALTER TABLE " + target + " DROP COLUMN " + postgres_quote_identifier(column_name, "column");
    auto session = m_pool->acquire();
    session->exec_restoring(sql, {}, pg::Expect::command());
}

void PostgresDriver::rename_column(std::string_view database, std::string_view table,
                                   std::string_view old_name, std::string_view new_name) {
    const auto target = qualified(database, table);
    const auto from = postgres_quote_identifier(old_name, "column");
    const std::string sql = "ALTER TABLE " + target + " RENAME COLUMN " + from + " TO " +
                            postgres_quote_identifier(new_name, "column");
    auto session = m_pool->acquire();
    session->exec_restoring(sql, {}, pg::Expect::command());
}

// One transaction: the column changes whole or not at all.
void PostgresDriver::modify_column(std::string_view database, std::string_view table,
                                   std::string_view column_name, std::string_view new_data_type,
                                   bool nullable, std::optional<std::string_view> default_value) {
    validate_data_type(new_data_type, kPostgresDataTypes);
    auto session = m_pool->acquire();
    const auto target = qualified(database, table);
    const std::string alter =
        "ALTER TABLE " + target + " ALTER COLUMN " + postgres_quote_identifier(column_name, "column");
    std::vector<std::string> statements{
        alter + " TYPE " + std::string(new_data_type),
        alter + (nullable ? " DROP NOT NULL" : " SET NOT NULL"),
    };
    if (default_value)
        statements.push_back(alter + " SET DEFAULT " +
                             default_literal(session->raw(), *default_value));
    session->exec("BEGIN", {}, pg::Expect::command());
    try {
        for (const auto& statement : statements) session->exec_restoring(statement, {}, pg::Expect::command());
        session->exec("COMMIT", {}, pg::Expect::command());
    } catch (const DbError&) {
        // A broken connection has nothing to roll back; the pool drops it.
        if (PQtransactionStatus(session->raw()) != PQTRANS_IDLE) {
            try {
                session->exec("ROLLBACK", {}, pg::Expect::command());
            } catch (const DbError&) {
            }
        }
        throw;
    }
}

}  // namespace qdb
