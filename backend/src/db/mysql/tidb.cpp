/*
 * Opens a MySqlDriver first, then moves it into the forwarding wrapper.
 */
#include "db/mysql/tidb.hpp"

namespace qdb {

TidbDriver TidbDriver::connect(const ConnectionConfig& config) { return TidbDriver(MySqlDriver::connect(config)); }

}  // namespace qdb
