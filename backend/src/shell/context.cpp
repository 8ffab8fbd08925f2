/*
 * Builds the shared asset server from the given table and built-in policy.
 */
#include "shell/context.hpp"

#include "shell/app_config.hpp"

namespace qdb::shell {

AppContext app_context(const AssetTable& table) {
    return AppContext{std::make_shared<const AssetServer>(table, std::string(kContentSecurityPolicy))};
}

}  // namespace qdb::shell
