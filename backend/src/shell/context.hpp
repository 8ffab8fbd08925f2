#pragma once

#include <memory>

#include "shell/assets.hpp"

namespace qdb::shell {

// The built-in configuration as the running shell uses it: the asset
// protocol with its policy (the rest of the configuration is constants of
// app_config.hpp and the permission table of acl.cpp).
struct AppContext {
    std::shared_ptr<const AssetServer> assets;
};

AppContext app_context(const AssetTable& table);

// Builds the context on a short-lived thread with an 8 MiB stack and waits for
// it; on failure writes one line to standard error and ends the process with
// status 101.
AppContext build_context(const AssetTable& table);

}  // namespace qdb::shell
