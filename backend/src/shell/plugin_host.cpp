/*
 * Routes plugin calls to registered handlers and reads their arguments. A call passes the
 * permission check, the handler lookup and the payload check, then its JSON moves into a
 * PluginArgs whose readers throw on bad input. Async handlers receive the reply itself; sync ones
 * are wrapped in a task that turns a result or exception into the reply and runs at once or on one
 * of two worker queues. Registration has to be finished before calls arrive, as the handler map
 * has no lock.
 */
#include "shell/plugin_host.hpp"

#include <future>

#include "shell/acl.hpp"
#include "shell/app_config.hpp"

namespace qdb::shell {

// Arguments that are not an object count as having no keys. The pointer leads into this object's
// own JSON and lives no longer than it.
const Json* PluginArgs::find(std::string_view key) const {
    if (!m_args.is_object()) return nullptr;
    const auto it = m_args.find(key);
    return it == m_args.end() ? nullptr : &*it;
}

void PluginArgs::refuse(std::string_view key, const std::string& reason) const {
    throw PluginError("invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + reason);
}

const Json& PluginArgs::required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    return *value;
}

std::string PluginArgs::text(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_string()) refuse(key, "expected a string, found " + std::string(json_type_name(value)));
    return value.get<std::string>();
}

std::uint64_t PluginArgs::unsigned_integer(std::string_view key) const {
    const Json& value = required(key);
    // A signed value is accepted when it is not negative: 5 passes either way, while -1 and the
    // floating-point 2.0 are refused.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        refuse(key, "expected a non-negative integer, found " + dump_json(value));
    return value.get<std::uint64_t>();
}

std::uint64_t PluginArgs::channel(std::string_view key) const {
    const Json& value = required(key);
    // Only an object is searched; for other values end() stands in and the next test refuses them.
    const auto it = value.is_object() ? value.find("$channel") : value.end();
    if (!value.is_object() || it == value.end() || !it->is_number_unsigned())
        refuse(key, "expected a channel {\"$channel\": N}, found " + dump_json(value));
    return it->get<std::uint64_t>();
}

std::string PluginArgs::label() const {
    const Json* value = find("label");
    if (!value || value->is_null()) return std::string(kMainWindow);
    if (!value->is_string()) refuse("label", "expected a string, found " + std::string(json_type_name(*value)));
    return value->get<std::string>();
}

// The thread starts inside the constructor and uses the mutex, queue and flag at once, so m_thread
// must stay the last member declared.
SerialQueue::SerialQueue() : m_thread([this] {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        // Waking with no tasks means stopping; tasks still queued are run before the thread ends.
        if (m_tasks.empty()) return;
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // The lock is free while a task runs, so even the task itself may post. Tasks must not
        // throw, because nothing on this thread catches.
        lock.unlock();
        task();
        lock.lock();
    }
}) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so that the worker cannot miss it between testing the condition and
        // going to sleep.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

std::string not_provided(std::string_view command) {
    return "Command " + std::string(command) + " is not provided by this shell";
}

// Adding a command again replaces its earlier handler.
void PluginHost::add(std::string command, Run where, SyncHandler handler) {
    m_handlers[std::move(command)] = Entry{where, std::move(handler), {}};
}

void PluginHost::add_async(std::string command, AsyncHandler handler) {
    m_handlers[std::move(command)] = Entry{Run::Inline, {}, std::move(handler)};
}

// Returns true on every path: refusals are answered here, other calls are handed to their handler.
bool PluginHost::route(std::string_view command, const CallOrigin& origin, CallArgs& args, Reply& reply) {
    if (auto refusal = check_acl(command, origin)) {
        reply(false, Json(*refusal));
        return true;
    }
    const auto it = m_handlers.find(command);
    if (it == m_handlers.end()) {
        reply(false, Json(not_provided(command)));
        return true;
    }
    if (std::holds_alternative<BytesPayload>(args)) {
        reply(false, Json("invalid args for command `" + std::string(command) +
                          "`: expected a JSON object but the call used a bytes payload"));
        return true;
    }
    // The arguments are moved out, so the caller must not read args after this.
    PluginArgs call(std::string(command), std::move(std::get<Json>(args)));
    const Entry& entry = it->second;
    if (entry.async) {
        try {
            // The handler gets a copy of the reply, which leaves this one for the catch below. A
            // handler may therefore throw only before it has answered.
            entry.async(call, reply);
        } catch (const std::exception& error) {
            reply(false, Json(error.what()));
        }
        return true;
    }
    // The task owns its handler, arguments and reply, so it can run after this call has returned.
    auto work = [handler = entry.sync, call = std::move(call), reply = std::move(reply)]() {
        Json result;
        try {
            result = handler(call);
        } catch (const std::exception& error) {
            reply(false, Json(error.what()));
            return;
        }
        // Outside the try, so an exception from the reply itself does not lead to a second answer.
        reply(true, std::move(result));
    };
    switch (entry.where) {
        case Run::Inline: work(); break;
        case Run::Ordered: m_ordered.post(std::move(work)); break;
        case Run::Background: m_background.post(std::move(work)); break;
    }
    return true;
}

// The router captures this host, which must outlive it.
Bridge::PluginRouter PluginHost::router() {
    return [this](std::string_view command, const CallOrigin& origin, CallArgs& args, Reply& reply) {
        return route(command, origin, args, reply);
    };
}

// Posts a marker to each queue and waits for both; a marker runs only after everything posted
// before it. Calling this from a task on either queue would wait for itself forever.
void PluginHost::drain() {
    std::promise<void> ordered, background;
    m_ordered.post([&] { ordered.set_value(); });
    m_background.post([&] { background.set_value(); });
    ordered.get_future().wait();
    background.get_future().wait();
}

void PluginHost::drain_ordered() {
    std::promise<void> ordered;
    m_ordered.post([&] { ordered.set_value(); });
    ordered.get_future().wait();
}

}  // namespace qdb::shell
