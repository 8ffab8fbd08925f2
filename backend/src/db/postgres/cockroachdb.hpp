#pragma once

#include <string>
#include <vector>

#include "db/forwarding.hpp"
#include "db/postgres/postgres.hpp"

namespace qdb {

// CockroachDB speaks the PostgreSQL protocol: everything goes to the held
// PostgreSQL driver except the database listing.
class CockroachDbDriver final : public ForwardingDriver<PostgresDriver> {
public:
    static CockroachDbDriver connect(const ConnectionConfig& config, PoolSettings settings = {});

    using ForwardingDriver::ForwardingDriver;

    std::vector<std::string> list_databases() override;
};

// The names of a "SHOW DATABASES" result without CockroachDB's own databases.
std::vector<std::string> cockroach_drop_system_databases(const std::vector<Json>& rows);

}  // namespace qdb
