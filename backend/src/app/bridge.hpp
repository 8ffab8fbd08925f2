#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace qdb {

// Who is calling: hosts fill it so that permission checks can tell the main
// window's own pages from anything else.
struct CallOrigin {
    std::string window = "main";
    bool own_page = true;
};

// Routes one call of either host: bare names to the dispatcher, "plugin:"
// names to the plugin router (the shell's services), anything else refused
// with "Command X not found". Every call is answered exactly once.
class Bridge {
public:
    // Returns false when it does not know the command; must not wait.
    using PluginRouter =
        std::function<bool(std::string_view command, const CallOrigin& origin, CallArgs& args,
                           Reply& reply)>;

    explicit Bridge(Dispatcher& dispatcher) : m_dispatcher(dispatcher) {}

    void set_plugin_router(PluginRouter router) { m_plugins = std::move(router); }

    void call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply);

private:
    Dispatcher& m_dispatcher;
    PluginRouter m_plugins;
};

}  // namespace qdb
