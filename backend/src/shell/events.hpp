#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/json.hpp"
#include "shell/plugin_host.hpp"

namespace qdb::shell {

// Listeners of named shell events ("qdb://resize" when the window's size
// changes); each listener is a channel of the page.
class EventService {
public:
    explicit EventService(ChannelSink sink) : m_sink(std::move(sink)) {}

    std::uint64_t listen(const std::string& event, std::uint64_t channel);
    void unlisten(const std::string& event, std::uint64_t id);
    // Delivers {"event", "id", "payload"} to every listener of the event.
    void emit(const std::string& event, const Json& payload);

private:
    struct Listener {
        std::string event;
        std::uint64_t channel;
    };
    ChannelSink m_sink;
    std::mutex m_mutex;
    std::map<std::uint64_t, Listener> m_listeners;
    std::uint64_t m_next_id = 1;
};

inline constexpr std::string_view kResizedEvent = "qdb://resize";

// plugin:event|listen {event, target, handler: channel} -> id,
// plugin:event|unlisten {event, eventId}, plugin:event|emit {event, payload},
// plugin:event|emit_to {target, event, payload}.
void add_event_commands(PluginHost& host, std::shared_ptr<EventService> events);

// The loopback host's channel transport: messages wait here until the page
// collects them with GET /events.
class EventQueue {
public:
    void push(std::uint64_t channel, const Json& message);
    // Waits up to `wait` for at least one message; answers
    // [{"channel": N, "message": ...}, ...] (possibly empty).
    Json take(std::chrono::milliseconds wait);

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Json> m_messages;
};

}  // namespace qdb::shell
