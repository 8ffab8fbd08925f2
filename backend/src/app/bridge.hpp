#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace qdb {

class TaskRunner;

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

    Bridge(Dispatcher& dispatcher, TaskRunner& runner) : m_dispatcher(dispatcher), m_runner(runner) {}

    void set_plugin_router(PluginRouter router) { m_plugins = std::move(router); }

    void call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply);

    // A call as both hosts receive it, a request body: JSON text becomes the
    // arguments, anything else a bytes payload. Parsing and routing run on a
    // worker, so the caller (the window's main loop) never waits on a large body.
    void call_body(std::string command, CallOrigin origin, std::string body, Reply reply);

private:
    Dispatcher m_dispatcher;  // a handle: a call still queued keeps it when the bridge is gone
    TaskRunner& m_runner;
    PluginRouter m_plugins;
};

}  // namespace qdb
