#include "commands/driver_factory.hpp"

#include <memory>
#include <string>

#include "db/postgres/cockroachdb.hpp"
#include "db/postgres/postgres.hpp"
#include "db/mysql/mariadb.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/tidb.hpp"
#include "db/mongo/mongo.hpp"
#include "db/redis/redis.hpp"
#include "db/sqlite/sqlite.hpp"

namespace qdb {

namespace {

constexpr const char* kOracleRefusal =
    "Oracle support is not available in this build. Oracle requires the Oracle Instant Client "
    "(OCI), a proprietary native library that must be installed separately. This feature may be "
    "added in a future release.";

[[noreturn]] void not_built(DriverType type) {
    throw DbError::database(std::string("The ") + driver_type_name(type) +
                            " driver is not available in this build yet");
}

}  // namespace

DriverPtr create_driver(const ConnectionConfig& config) {
    switch (config.driver) {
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
        case DriverType::MongoDb: return std::make_shared<MongoDriver>(MongoDriver::connect(config));
        case DriverType::SqlServer:
        case DriverType::DynamoDb: not_built(config.driver);
    }
    not_built(config.driver);
}

}  // namespace qdb
