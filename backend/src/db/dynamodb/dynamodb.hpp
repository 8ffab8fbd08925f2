#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver.hpp"

namespace qdb {

namespace dynamodb {
class Client;
}

// The driver of DynamoDB connections: one pseudo-database, tables scanned
// and filtered here, PartiQL in the console. It holds one client, built from
// the profile alone, that every operation shares.
class DynamoDbDriver final : public DatabaseDriver {
public:
    // The connection form stores this as host when the custom endpoint is blank.
    static constexpr std::string_view kServiceDomain = "amazonaws.com";
    static constexpr std::chrono::milliseconds kConnectBound{10'000};
    static constexpr std::chrono::milliseconds kStallBound{60'000};

    // Builds the client; contacts nothing and cannot fail.
    static DynamoDbDriver connect(const ConnectionConfig& config, std::chrono::milliseconds connect_bound = kConnectBound,
                                  std::chrono::milliseconds stall_bound = kStallBound);

    void interrupt() override;
    void ping() override;
    QueryResult execute_query(std::string_view query, std::optional<std::string_view> database) override;
    std::vector<std::string> list_databases() override;
    std::vector<TableInfo> list_tables(std::string_view database) override;
    std::vector<ColumnInfo> list_columns(std::string_view database, std::string_view table) override;
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override;
    void insert_row(std::string_view database, std::string_view table, Json data) override;
    void update_row(std::string_view database, std::string_view table, Json primary_key, Json data) override;
    void delete_row(std::string_view database, std::string_view table, Json primary_key) override;
    std::string get_table_ddl(std::string_view database, std::string_view table) override;
    std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view database) override;
    void add_column(std::string_view database, std::string_view table, std::string_view column_name,
                    std::string_view data_type, bool nullable,
                    std::optional<std::string_view> default_value) override;
    void drop_column(std::string_view database, std::string_view table, std::string_view column_name) override;
    void rename_column(std::string_view database, std::string_view table, std::string_view old_name,
                       std::string_view new_name) override;
    void modify_column(std::string_view database, std::string_view table, std::string_view column_name,
                       std::string_view new_data_type, bool nullable,
                       std::optional<std::string_view> default_value) override;

    // What the client was built with: the region and the address it speaks to.
    const std::string& region() const;
    const std::string& url() const;
    const std::optional<std::string>& session_token() const;

private:
    explicit DynamoDbDriver(std::shared_ptr<const dynamodb::Client> client);
    std::shared_ptr<const dynamodb::Client> m_client;
};

// The endpoint a profile's host and port name; none for the region's own.
std::optional<std::string> dynamodb_endpoint(std::string_view host, std::uint16_t port);

}  // namespace qdb
