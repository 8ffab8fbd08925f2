#include "db/postgres/cockroachdb.hpp"

#include <algorithm>
#include <array>

namespace qdb {

namespace {

constexpr std::array<std::string_view, 5> kSystemDatabases{
    "system", "pg_catalog", "pg_extension", "crdb_internal", "information_schema"};

}  // namespace

CockroachDbDriver CockroachDbDriver::connect(const ConnectionConfig& config,
                                             PoolSettings settings) {
    return CockroachDbDriver(PostgresDriver::connect(config, std::move(settings)));
}

std::vector<std::string> cockroach_drop_system_databases(const std::vector<Json>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) {
        if (!row.is_array() || row.empty() || !row[0].is_string()) continue;
        const auto& name = row[0].get_ref<const std::string&>();
        if (std::find(kSystemDatabases.begin(), kSystemDatabases.end(), name) ==
            kSystemDatabases.end())
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> CockroachDbDriver::list_databases() {
    const auto rows = m_inner.execute_query("SHOW DATABASES", std::nullopt).rows;
    return cockroach_drop_system_databases(std::vector<Json>(rows.begin(), rows.end()));
}

}  // namespace qdb
