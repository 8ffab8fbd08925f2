#pragma once

#include "db/mysql/mysql_forwarding.hpp"

namespace qdb {

class TidbDriver final : public MySqlForwardingDriver {
public:
    using MySqlForwardingDriver::MySqlForwardingDriver;

    // The profile goes to the MySQL driver unchanged; so does its error.
    static TidbDriver connect(const ConnectionConfig& config);
};

}  // namespace qdb
