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

// Called once at start-up on the context thread.
AppContext app_context(const AssetTable& table);

}  // namespace qdb::shell
