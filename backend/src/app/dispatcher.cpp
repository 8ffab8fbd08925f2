#include "app/dispatcher.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "app/connection_lanes.hpp"
#include "app/lasting_work.hpp"
#include "app/packaging.hpp"
#include "app/task_runner.hpp"
#include "app/threads.hpp"
#include "commands/commands.hpp"

namespace qdb {

struct Dispatcher::Impl {
    Impl(std::shared_ptr<AppState> s, TaskRunner& calls_runner, TaskRunner& control_runner, std::size_t per_connection)
        : state(std::move(s)), calls(calls_runner), control(control_runner), lanes(calls_runner, per_connection) {}

    std::shared_ptr<AppState> state;
    TaskRunner& calls;
    TaskRunner& control;
    ConnectionLanes lanes;
    std::unordered_map<std::string, Handler> extra;
    LastingWork lasting;  // write_file and the added commands, until they end
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, TaskRunner& calls, TaskRunner& control,
                       std::size_t per_connection)
    : m_impl(std::make_shared<Impl>(std::move(state), calls, control, per_connection)) {}

void Dispatcher::add_command(std::string name, Handler handler) {
    m_impl->extra.insert_or_assign(std::move(name), std::move(handler));
}

void Dispatcher::finish_lasting_work() { m_impl->lasting.close_and_wait(); }

std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

namespace {

// Runs one call to its single answer; nothing thrown escapes.
template <class Fn>
void answer(const std::string& command, const CallArgs& call_args, const Reply& reply, Fn&& fn) {
    try {
        const Args args(command, call_args);
        reply(true, fn(args));
    } catch (const ArgRefusal& e) {
        reply(false, Json(e.what()));
    } catch (const DbError& e) {
        reply(false, Json(e.display()));
    } catch (const std::system_error& e) {
        // A thread the handler needed (a pool's upkeep, say) could not be had;
        // any other system error (a file's) says what it is.
        const bool no_thread = is_thread_start_failure(e);
        reply(false, Json(DbError::database(no_thread ? std::string(kNoThreadText) : e.what()).display()));
    } catch (const std::exception& e) {
        reply(false, Json(DbError::database(e.what()).display()));
    }
}

// The lane of a call: its connectionId, so that one connection's calls share
// one. connect and test_connection of a profile share a lane of their own,
// so that a reconnect does not wait behind the old connection's stuck calls.
// None when the arguments do not say; the handler then refuses them.
std::optional<std::string> lane_of(std::string_view command, const CallArgs& args) {
    const Json* json = std::get_if<Json>(&args);
    if (!json || !json->is_object()) return std::nullopt;
    const bool opens = command == "connect" || command == "test_connection";
    const Json* holder = json;
    if (opens) {
        auto config = json->find("config");
        if (config == json->end() || !config->is_object()) return std::nullopt;
        holder = &*config;
    }
    auto id = holder->find(opens ? "id" : "connectionId");
    if (id == holder->end() || !id->is_string()) return std::nullopt;
    return (opens ? "connect:" : "") + id->get<std::string>();
}

// Commands that need no server, and disconnect, which must never wait
// behind the calls it ends.
bool runs_outside_lanes(std::string_view command) { return command == "disconnect" || command == "write_file"; }

void refuse_no_thread(const Reply& reply) {
    reply(false, Json(DbError::database(std::string(kNoThreadText)).display()));
}

}  // namespace

bool Dispatcher::dispatch(std::string_view command, CallArgs args, Reply reply) {
    if (command == "is_packaged_msix") {
        reply(true, Json(is_packaged_msix()));
        return true;
    }
    for (const CommandEntry& entry : command_table()) {
        if (entry.name != command) continue;
        auto impl = m_impl;
        const std::optional<std::string> lane = runs_outside_lanes(command) ? std::nullopt : lane_of(command, args);
        // Each task gets a copy of the reply: when no worker can take it, the
        // call is answered here instead.
        if (command == "disconnect") {
            if (!impl->control.post([impl, handler = entry.handler, args = std::move(args), reply] {
                    // Calls still waiting end first, so none of them starts on the closing connection.
                    if (auto id = lane_of("disconnect", args)) impl->lanes.close(*id);
                    answer("disconnect", args, reply, [&](const Args& a) { return handler(*impl->state, a); });
                }))
                refuse_no_thread(reply);
            return true;
        }
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        auto run = [impl, handler = entry.handler, name = std::string(command), args = std::move(args),
                    shared_reply] {
            answer(name, args, *shared_reply, [&](const Args& a) { return handler(*impl->state, a); });
        };
        bool started = true;
        if (!lane) {
            // Without a lane, a call other than write_file lacks its first
            // argument (the connection id or the profile) and is refused
            // before any driver is looked up.
            if (command == "write_file") {
                // Refused unrun, it holds nothing that the end would wait for.
                started = impl->calls.post([run = std::move(run), hold = impl->lasting.hold()] { run(); });
            } else {
                started = impl->control.post(std::move(run));
            }
        } else {
            started = impl->lanes.post(*lane, std::move(run), [shared_reply] {
                (*shared_reply)(false, Json(DbError::database(kDisconnectedText).display()));
            });
        }
        if (!started) refuse_no_thread(*shared_reply);
        return true;
    }
    auto extra = m_impl->extra.find(std::string(command));
    if (extra == m_impl->extra.end()) return false;
    // The credential commands may wait on the keyring's unlock prompt for as
    // long as the user leaves it: like a server's call, not on the workers
    // kept for disconnect and reading bodies.
    if (!m_impl->calls.post([handler = extra->second, name = std::string(command), args = std::move(args), reply,
                             hold = m_impl->lasting.hold()] { answer(name, args, reply, handler); }))
        refuse_no_thread(reply);
    return true;
}

}  // namespace qdb
