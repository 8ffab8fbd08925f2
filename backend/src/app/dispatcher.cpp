#include "app/dispatcher.hpp"

#include <mutex>
#include <unordered_map>

#include "app/packaging.hpp"
#include "app/task_runner.hpp"
#include "commands/commands.hpp"

namespace qdb {

struct Dispatcher::Impl {
    std::shared_ptr<AppState> state;
    TaskRunner& runner;
    std::unordered_map<std::string, Handler> extra;
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, TaskRunner& runner)
    : m_impl(std::make_shared<Impl>(Impl{std::move(state), runner, {}})) {}

void Dispatcher::add_command(std::string name, Handler handler) {
    m_impl->extra.insert_or_assign(std::move(name), std::move(handler));
}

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
    } catch (const std::exception& e) {
        reply(false, Json(DbError::database(e.what()).display()));
    }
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
        impl->runner.post([impl, handler = entry.handler, name = std::string(command),
                           args = std::move(args), reply = std::move(reply)] {
            answer(name, args, reply, [&](const Args& a) { return handler(*impl->state, a); });
        });
        return true;
    }
    auto extra = m_impl->extra.find(std::string(command));
    if (extra == m_impl->extra.end()) return false;
    m_impl->runner.post([handler = extra->second, name = std::string(command),
                         args = std::move(args), reply = std::move(reply)] {
        answer(name, args, reply, handler);
    });
    return true;
}

}  // namespace qdb
