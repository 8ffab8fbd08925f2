#include "db/mysql/mariadb.hpp"

namespace qdb {

MariaDbDriver MariaDbDriver::connect(const ConnectionConfig& config) { return MariaDbDriver(MySqlDriver::connect(config)); }

}  // namespace qdb
