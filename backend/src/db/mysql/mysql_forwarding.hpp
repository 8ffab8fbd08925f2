#pragma once

#include "db/forwarding.hpp"
#include "db/mysql/mysql.hpp"

namespace qdb {

// MariaDB and TiDB: the MySQL driver, unchanged.
using MySqlForwardingDriver = ForwardingDriver<MySqlDriver>;

}  // namespace qdb
