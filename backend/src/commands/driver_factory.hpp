#pragma once

#include "db/records.hpp"
#include "state/app_state.hpp"

namespace qdb {

// The only place drivers are made. Blocks while the kind's constructor opens
// its first connection; throws the constructor's DbError unchanged.
DriverPtr create_driver(const ConnectionConfig& config);

}  // namespace qdb
