#pragma once

#include "db/records.hpp"
#include "state/app_state.hpp"

namespace qdb {

// The only place drivers are made. Blocks while the kind's constructor opens
// its first connection; throws the constructor's DbError unchanged.
DriverPtr create_driver(const ConnectionConfig& config);

// What the client libraries need of the process before its first thread
// starts (environment they read while other threads may change it).
void prepare_drivers();

}  // namespace qdb
