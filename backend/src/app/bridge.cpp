#include "app/bridge.hpp"

namespace qdb {

void Bridge::call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply) {
    if (command.starts_with("plugin:")) {
        if (m_plugins && m_plugins(command, origin, args, reply)) return;
    } else if (m_dispatcher.dispatch(command, std::move(args), reply)) {
        return;
    }
    reply(false, Json(command_not_found(command)));
}

}  // namespace qdb
