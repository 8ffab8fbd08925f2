/*
 * Keeps the page's subscriptions to named events and, separately, a mailbox of channel messages.
 * Listening stores the event name and channel under a fresh id; emitting sends one message through
 * the sink for each matching entry, and the plugin commands are thin wrappers around these calls.
 * In the mailbox one side pushes while the other waits and takes everything at once. Each class
 * guards its state with its own mutex.
 */
#include "shell/events.hpp"

#include <vector>

namespace qdb::shell {

std::uint64_t EventService::listen(const std::string& event, std::uint64_t channel) {
    std::lock_guard lock(m_mutex);
    // Ids count up and are not reused, so a late unlisten cannot remove a newer listener.
    const auto id = m_next_id++;
    m_listeners[id] = Listener{event, channel};
    return id;
}

void EventService::unlisten(const std::string& event, std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_listeners.find(id);
    // The id counts only together with its event: unlisten("b", 3) leaves listener 3 of "a" in
    // place, and an unknown id is ignored.
    if (it != m_listeners.end() && it->second.event == event) m_listeners.erase(it);
}

void EventService::emit(const std::string& event, const Json& payload) {
    // Targets are copied under the lock and served after it is released, so the sink may call back
    // into this service without a deadlock. A listener removed in between can still get this
    // message.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, listener] : m_listeners)
            if (listener.event == event) targets.emplace_back(id, listener.channel);
    }
    for (const auto& [id, channel] : targets) m_sink(channel, Json{{"event", event}, {"id", id}, {"payload", payload}});
}

void add_event_commands(PluginHost& host, std::shared_ptr<EventService> events) {
    using Run = PluginHost::Run;
    host.add("plugin:event|listen", Run::Inline, [events](const PluginArgs& args) -> Json {
        return events->listen(args.text("event"), args.channel("handler"));
    });
    host.add("plugin:event|unlisten", Run::Inline, [events](const PluginArgs& args) -> Json {
        events->unlisten(args.text("event"), args.unsigned_integer("eventId"));
        return nullptr;
    });
    auto emit = [events](const PluginArgs& args) -> Json {
        const Json* payload = args.find("payload");
        events->emit(args.text("event"), payload ? *payload : Json(nullptr));
        return nullptr;
    };
    host.add("plugin:event|emit", Run::Inline, emit);
    host.add("plugin:event|emit_to", Run::Inline, emit);  // one window: every target is ours
}

void EventQueue::push(std::uint64_t channel, const Json& message) {
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(Json{{"channel", channel}, {"message", message}});
        // A page that stopped collecting must not grow the queue without end.
        if (m_messages.size() > 10000) m_messages.pop_front();
    }
    m_ready.notify_all();
}

Json EventQueue::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Returns at once when messages already wait; after a timeout the queue is empty and so is the
    // answer.
    m_ready.wait_for(lock, wait, [this] { return !m_messages.empty(); });
    Json out = Json::array();
    while (!m_messages.empty()) {
        out.push_back(std::move(m_messages.front()));
        m_messages.pop_front();
    }
    return out;
}

}  // namespace qdb::shell
