#include "app/bridge.hpp"

#include "app/task_runner.hpp"

namespace qdb {

void Bridge::call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply) {
    if (command.starts_with("plugin:")) {
        if (m_plugins && m_plugins(command, origin, args, reply)) return;
    } else if (m_dispatcher.dispatch(command, std::move(args), reply)) {
        return;
    }
    reply(false, Json(command_not_found(command)));
}

void Bridge::call_body(std::string command, CallOrigin origin, std::string body, Reply reply) {
    m_runner.post([self = *this, command = std::move(command), origin = std::move(origin), body = std::move(body),
                   reply = std::move(reply)]() mutable {
        Json parsed = Json::parse(body, nullptr, false);
        CallArgs args = parsed.is_discarded() ? CallArgs(BytesPayload{std::move(body)}) : CallArgs(std::move(parsed));
        self.call(command, origin, std::move(args), std::move(reply));
    });
}

}  // namespace qdb
