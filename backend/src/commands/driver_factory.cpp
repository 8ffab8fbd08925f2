/*
 * Picks the driver class for the configured kind, lets its connect function open the connection,
 * and returns the result as a shared DriverPtr. The kinds differ in one step: most connect
 * functions return a driver object that is moved into make_shared, while those for SQLite and SQL
 * Server already return something that converts to DriverPtr.
 */
#include "commands/driver_factory.hpp"

#include <memory>
#include <string>

#include "db/dynamodb/dynamodb.hpp"
#include "db/postgres/cockroachdb.hpp"
#include "db/postgres/postgres.hpp"
#include "db/mysql/mariadb.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/tidb.hpp"
#include "db/mongo/mongo.hpp"
#include "db/redis/redis.hpp"
#include "db/sqlite/sqlite.hpp"
#include "db/sqlserver/sqlserver.hpp"

namespace qdb {

namespace {

constexpr const char* kOracleRefusal =
    "Oracle support is not available in this build. Oracle requires the Oracle Instant Client "
    "(OCI), a proprietary native library that must be installed separately. This feature may be "
    "added in a future release.";

}  // namespace

DriverPtr create_driver(const ConnectionConfig& config) {
    // There is no default label, so compilers that check switches over enumerations can warn when
    // a new kind has no case.
    switch (config.driver) {
        // Refused before any connection is tried; the user sees this text in place of a network
        // error.
        case DriverType::Oracle: throw DbError::database(kOracleRefusal);
        case DriverType::Sqlite: return SqliteDriver::connect(config);
        case DriverType::Postgres:
            return std::make_shared<PostgresDriver>(PostgresDriver::connect(config));
        case DriverType::CockroachDb:
            return std::make_shared<CockroachDbDriver>(CockroachDbDriver::connect(config));
        case DriverType::MySql: return std::make_shared<MySqlDriver>(MySqlDriver::connect(config));
        case DriverType::MariaDb:
            return std::make_shared<MariaDbDriver>(MariaDbDriver::connect(config));
        case DriverType::Tidb: return std::make_shared<TidbDriver>(TidbDriver::connect(config));
        case DriverType::Redis: return std::make_shared<RedisDriver>(RedisDriver::connect(config));
        case DriverType::DynamoDb: return std::make_shared<DynamoDbDriver>(DynamoDbDriver::connect(config));
        case DriverType::SqlServer: return SqlServerDriver::connect(config);
        case DriverType::MongoDb: return std::make_shared<MongoDriver>(MongoDriver::connect(config));
    }
    // Without this throw, such a value would run off the end of a function that must return
    // something, which is undefined behaviour.
    throw DbError::invalid_input("unknown database kind");  // a value outside the enumeration
}

// Only the SQL Server driver has a process-wide step here.
void prepare_drivers() { SqlServerDriver::prepare_environment(); }

}  // namespace qdb
