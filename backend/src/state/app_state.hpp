#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/driver.hpp"
#include "state/fair_rw_lock.hpp"

namespace qdb {

using DriverPtr = std::shared_ptr<DatabaseDriver>;

// The registry of open connections, keyed by the profile's id byte for byte.
// The lock covers one map operation; no driver work runs under it.
class AppState {
public:
    DriverPtr get_connection(std::string_view id) const;  // null when absent
    DriverPtr get_driver(std::string_view id) const;      // throws ConnectionNotFound
    void insert(std::string id, DriverPtr driver);
    DriverPtr take(std::string_view id);  // removes and returns the entry; null when absent

private:
    mutable FairRwLock m_lock;
    std::unordered_map<std::string, DriverPtr> m_connections;
};

}  // namespace qdb
