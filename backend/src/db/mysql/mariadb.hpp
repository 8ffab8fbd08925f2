#pragma once

#include "db/mysql/mysql_forwarding.hpp"

namespace qdb {

class MariaDbDriver final : public MySqlForwardingDriver {
public:
    using MySqlForwardingDriver::MySqlForwardingDriver;

    // The profile goes to the MySQL driver unchanged; so does its error.
    static MariaDbDriver connect(const ConnectionConfig& config);
};

}  // namespace qdb
