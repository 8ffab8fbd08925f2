#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/driver.hpp"
#include "db/pool.hpp"

namespace qdb {

class PgSession;  // one libpq connection; defined in postgres_session.hpp
namespace pg {
class Params;
class KeyOperatorCache;
}

// PostgreSQL over libpq. A profile fixes one database; every `database`
// argument of the operations names a schema inside it.
class PostgresDriver final : public DatabaseDriver {
public:
    using SessionPool = Pool<PgSession>;

    // Opens one connection through a new pool before it returns, so an
    // unreachable server or a refused login fails here.
    static PostgresDriver connect(const ConnectionConfig& config, PoolSettings settings = {});

    void ping() override;
    QueryResult execute_query(std::string_view query,
                              std::optional<std::string_view> database) override;
    std::vector<std::string> list_databases() override;
    std::vector<TableInfo> list_tables(std::string_view database) override;
    std::vector<ColumnInfo> list_columns(std::string_view database,
                                         std::string_view table) override;
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset,
                         const std::vector<FilterCondition>& filters) override;
    void insert_row(std::string_view database, std::string_view table, Json data) override;
    void update_row(std::string_view database, std::string_view table, Json primary_key,
                    Json data) override;
    void delete_row(std::string_view database, std::string_view table, Json primary_key) override;
    std::string get_table_ddl(std::string_view database, std::string_view table) override;
    std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view database) override;
    void add_column(std::string_view database, std::string_view table, std::string_view column_name,
                    std::string_view data_type, bool nullable,
                    std::optional<std::string_view> default_value) override;
    void drop_column(std::string_view database, std::string_view table,
                     std::string_view column_name) override;
    void rename_column(std::string_view database, std::string_view table,
                       std::string_view old_name, std::string_view new_name) override;
    void modify_column(std::string_view database, std::string_view table,
                       std::string_view column_name, std::string_view new_data_type,
                       bool nullable, std::optional<std::string_view> default_value) override;

    // For tests: how many connections the pool holds open.
    std::size_t open_connections() const;

private:
    PostgresDriver(std::shared_ptr<SessionPool> pool, bool cockroach);

    std::uint64_t keyed_edit(std::string_view database, std::string_view table, const Json& primary_key,
                             std::string_view tag,
                             const std::function<std::string(const std::function<std::string(std::string_view)>&,
                                                             pg::Params&)>& statement);

    std::shared_ptr<SessionPool> m_pool;
    bool m_cockroach;  // CockroachDB serves the profile: statements name operators bare
    std::shared_ptr<pg::KeyOperatorCache> m_key_operators;
    std::chrono::milliseconds m_answer_bound = answer_bound();  // the ping's; statements wait
};

// Checks and double-quotes one name; the name's InvalidInput error otherwise.
std::string postgres_quote_identifier(std::string_view name, std::string_view kind);

// One foreign-key line of the DDL text.
std::string postgres_foreign_key_clause(std::string_view constraint_name,
                                        const std::vector<std::string>& columns,
                                        std::string_view referenced_schema,
                                        std::string_view referenced_table,
                                        const std::vector<std::string>& referenced_columns);

}  // namespace qdb
