#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/json.hpp"
#include "db/records.hpp"

namespace qdb {

// What a call ended by disconnect answers, whether it ran or still waited.
inline constexpr const char* kDisconnectedText = "The connection was closed by disconnect";

// How long an exchange whose answer is short by nature (a ping, a connect,
// the catalogue and page reads of the kinds that bound them) waits for the
// server's next byte: 30 s. Tests shorten it; drivers read it when made.
std::chrono::milliseconds answer_bound();
void set_answer_bound(std::chrono::milliseconds bound);
// "The server did not answer within 30 s".
std::string no_answer_text(std::chrono::milliseconds bound);

// One database connection (usually a pool of them). Operations block the
// calling worker thread and throw DbError; several run at once on one driver,
// so every implementation guards its own pool or client.
class DatabaseDriver {
public:
    virtual ~DatabaseDriver() = default;

    // Ends the operations running on this driver and refuses later ones, each
    // with a Database error of kDisconnectedText; disconnect calls it. The
    // default does nothing: those drivers' calls run to their end.
    virtual void interrupt() {}

    virtual void ping() = 0;
    virtual QueryResult execute_query(std::string_view query,
                                      std::optional<std::string_view> database) = 0;
    virtual std::vector<std::string> list_databases() = 0;
    virtual std::vector<TableInfo> list_tables(std::string_view database) = 0;
    virtual std::vector<ColumnInfo> list_columns(std::string_view database,
                                                 std::string_view table) = 0;
    virtual QueryResult get_rows(std::string_view database, std::string_view table,
                                 std::uint32_t limit, std::uint32_t offset,
                                 const std::vector<FilterCondition>& filters) = 0;
    virtual void insert_row(std::string_view database, std::string_view table, Json data) = 0;
    virtual void update_row(std::string_view database, std::string_view table, Json primary_key,
                            Json data) = 0;
    virtual void delete_row(std::string_view database, std::string_view table,
                            Json primary_key) = 0;
    virtual std::string get_table_ddl(std::string_view database, std::string_view table) = 0;
    virtual std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view database) = 0;
    virtual void add_column(std::string_view database, std::string_view table,
                            std::string_view column_name, std::string_view data_type,
                            bool nullable, std::optional<std::string_view> default_value) = 0;
    virtual void drop_column(std::string_view database, std::string_view table,
                             std::string_view column_name) = 0;
    virtual void rename_column(std::string_view database, std::string_view table,
                               std::string_view old_name, std::string_view new_name) = 0;
    virtual void modify_column(std::string_view database, std::string_view table,
                               std::string_view column_name, std::string_view new_data_type,
                               bool nullable, std::optional<std::string_view> default_value) = 0;
    // Only documents stores replace whole documents; everyone else refuses.
    virtual void replace_document(std::string_view database, std::string_view collection,
                                  Json id, Json replacement);
};

}  // namespace qdb
