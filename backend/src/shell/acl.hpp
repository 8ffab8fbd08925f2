#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qdb {
struct CallOrigin;
}

namespace qdb::shell {

// The plugin commands the main window's own pages may call ("plugin:store|get"
// and the like), ordered by name.
std::span<const std::string_view> allowed_plugin_commands();

// Nothing when the call may run; otherwise the refusal text
// "Command X not allowed by ACL".
std::optional<std::string> check_acl(std::string_view command, const CallOrigin& origin);

}  // namespace qdb::shell
