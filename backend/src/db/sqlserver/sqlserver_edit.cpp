// Row edits and column changes of the SQL Server driver.
#include "db/error.hpp"
#include "db/sqlserver/sqlserver.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace qdb {

using mssql::Statement;

namespace {

// A disconnect does not stop a change once its request has begun to go out:
// it answers as usual (see TdsClient::edit).
template <class Lease>
Lease editing(Lease lease) {
    lease->edit = true;
    return lease;
}

}  // namespace

void SqlServerDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    const Statement statement = mssql::insert_statement(database, table, data);
    editing(client(database))->call(statement);
}

void SqlServerDriver::update_row(std::string_view database, std::string_view table,
                                 Json primary_key, Json data) {
    const Statement statement = mssql::update_statement(database, table, primary_key, data);
    if (editing(client(database))->call(statement).affected == 0) throw DbError::database(kNoRowMatched);
}

void SqlServerDriver::delete_row(std::string_view database, std::string_view table,
                                 Json primary_key) {
    const Statement statement = mssql::delete_statement(database, table, primary_key);
    if (editing(client(database))->call(statement).affected == 0) throw DbError::database(kNoRowMatched);
}

void SqlServerDriver::add_column(std::string_view database, std::string_view table,
                                 std::string_view column_name, std::string_view data_type,
                                 bool nullable, std::optional<std::string_view> default_value) {
    const std::string sql =
        mssql::add_column_sql(database, table, column_name, data_type, nullable, default_value);
    editing(client(database))->call({sql, {}});
}

void SqlServerDriver::drop_column(std::string_view database, std::string_view table,
                                  std::string_view column_name) {
    const std::string sql = mssql::drop_column_sql(database, table, column_name);
    editing(client(database))->call({sql, {}});
}

void SqlServerDriver::rename_column(std::string_view database, std::string_view table,
                                    std::string_view old_name, std::string_view new_name) {
    const Statement statement = mssql::rename_column_statement(database, table, old_name, new_name);
    // sp_rename finds the column only from inside the table's own database.
    editing(client(database))->call(statement);
}

void SqlServerDriver::modify_column(std::string_view database, std::string_view table,
                                    std::string_view column_name, std::string_view new_data_type,
                                    bool nullable, std::optional<std::string_view> default_value) {
    const std::vector<std::string> statements = mssql::modify_column_sql(
        database, table, column_name, new_data_type, nullable, default_value);
    auto lease = editing(client(database));
    mssql::TdsClient& c = *lease;
    // Both changes or neither. BEGIN runs as a plain batch: a transaction
    // begun inside sp_executesql and left open there fails the call.
    c.may_hold_transaction = true;
    c.batch("BEGIN TRANSACTION");
    try {
        for (const auto& sql : statements) c.call({sql, {}});
        c.batch("COMMIT TRANSACTION");
        c.may_hold_transaction = false;
    } catch (const DbError&) {
        try {
            c.set_answer_bound(m_answer_bound);  // ours, unlike the change itself
            c.batch("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
            c.may_hold_transaction = false;
        } catch (const DbError&) {
            // The pool's reset tries again, or drops the client.
        }
        throw;
    }
}

}  // namespace qdb
