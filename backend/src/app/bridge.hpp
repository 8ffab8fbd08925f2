#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/lasting_work.hpp"

namespace qdb {

class TaskRunner;

// Who is calling: hosts fill it so that permission checks can tell the main
// window's own pages from anything else.
struct CallOrigin {
    std::string window = "main";
    bool own_page = true;
};

// Routes one call of either host: names of the form "plugin:NAME|COMMAND" to
// the plugin router (the shell's services), every other name to the
// dispatcher; what neither knows is refused with "Command X not found". Every
// call is answered exactly once.
// Deeper arguments are refused before any handler sees them: handlers copy and
// write JSON recursively, and a few hundred kilobytes of brackets would
// otherwise exhaust a worker's stack.
inline constexpr std::size_t kMaxArgumentDepth = 512;

class Bridge {
public:
    // Returns false when it does not know the command; must not wait.
    using PluginRouter =
        std::function<bool(std::string_view command, const CallOrigin& origin, CallArgs& args,
                           Reply& reply)>;

    Bridge(Dispatcher& dispatcher, TaskRunner& runner) : m_dispatcher(dispatcher), m_runner(runner) {}

    void set_plugin_router(PluginRouter router) { m_plugins = std::move(router); }

    void call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply);

    // The entry of both hosts: the call's body as it arrived. JSON text becomes
    // the arguments (read by parse_json_exact, so that a number keeps its
    // digits), anything else a bytes payload; arguments nested deeper than
    // kMaxArgumentDepth are refused with an "Invalid input" text. Checking,
    // parsing and routing run on a worker, so the caller (the window's main
    // loop) never waits on a large body.
    void call_body(std::string command, CallOrigin origin, std::string body, Reply reply);

    // When the program ends: calls that arrive from now on are refused with
    // the Database error of kEndingText, and this returns once each call that
    // came before has reached its handler (a settings write is then on the
    // store's queue).
    void close_and_wait() { m_reading.close_and_wait(); }

private:
    Dispatcher m_dispatcher;  // a handle: a call still queued keeps it when the bridge is gone
    TaskRunner& m_runner;
    PluginRouter m_plugins;
    LastingWork m_reading;  // bodies being read, shared by the copies in queued calls
};

// The message of a call refused at the end, answered as a Database error:
// like a closed connection's, the refusal is no fault of the call's input.
inline constexpr std::string_view kEndingText = "The program is ending";

// Whether arrays and objects in the JSON text nest deeper than limit; brackets
// inside strings do not count. Not a validation: the parser does that.
bool nested_deeper_than(std::string_view json_text, std::size_t limit);

}  // namespace qdb
