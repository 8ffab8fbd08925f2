#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/driver.hpp"
#include "db/pool.hpp"

namespace qdb {

namespace mssql {
class TdsClient;  // one FreeTDS session; defined in tds_client.hpp
// The pool's hold on one client. The client is shared with the thread of
// its request under way: a request that never comes back from db-lib keeps
// its session to itself, and the pool only lets go of it.
struct PooledTds {
    std::shared_ptr<TdsClient> client;
};
}  // namespace mssql

// SQL Server over FreeTDS's db-lib. Tables are those of schema dbo of the
// database each operation names; the driver keeps its own pool of at most
// five logged-in clients.
class SqlServerDriver final : public DatabaseDriver {
public:
    using ClientPool = Pool<mssql::PooledTds>;
    // A client on loan: goes back to the pool when it ends.
    class PooledClient {
    public:
        explicit PooledClient(ClientPool::Lease lease) : m_lease(std::move(lease)) {}
        mssql::TdsClient* operator->() const { return m_lease->client.get(); }
        mssql::TdsClient& operator*() const { return *m_lease->client; }

    private:
        ClientPool::Lease m_lease;
    };
    static constexpr std::size_t kPoolSize = 5;

    // Opens and logs in the first client, which waits idle in the pool.
    // `open_bound` limits TCP connect and log-in of every client, and then,
    // each in all, the probe for why a TLS log-in failed or the session's
    // settings.
    static std::shared_ptr<SqlServerDriver> connect(const ConnectionConfig& config,
                                                    std::chrono::seconds open_bound = std::chrono::seconds(15));
    ~SqlServerDriver() override;
    // Names the process's FreeTDS configuration in the environment, which
    // FreeTDS reads at every log-in: once, at start-up, before any thread
    // that could read the environment meanwhile is running.
    static void prepare_environment();

    void interrupt() override;
    void ping() override;
    QueryResult execute_query(std::string_view query,
                              std::optional<std::string_view> database) override;
    std::vector<std::string> list_databases() override;
    std::vector<TableInfo> list_tables(std::string_view database) override;
    std::vector<ColumnInfo> list_columns(std::string_view database,
                                         std::string_view table) override;
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override;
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

    // For tests: clients open, idle and waiting for one.
    std::size_t open_clients() const;
    std::size_t idle_clients() const;
    std::size_t waiting() const;

    struct PrivateTag {};
    SqlServerDriver(PrivateTag, ConnectionConfig profile, std::string section, std::chrono::seconds open_bound);

private:
    // A client of the pool, its current database set to `database` (the
    // profile's when empty) before it is handed over. `bounded`: the
    // server gets the answer bound for each call (the ping's and the
    // catalogue's, which are ours).
    PooledClient client(std::string_view database, bool bounded = false);

    ConnectionConfig m_profile;
    std::string m_section;  // of the FreeTDS configuration file
    std::chrono::seconds m_open_bound;
    std::chrono::milliseconds m_answer_bound = answer_bound();
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ClientPool> m_pool;
};

}  // namespace qdb
