#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/bridge.hpp"
#include "db/json.hpp"

namespace qdb::shell {

// A plugin's refusal; its text is what the page's call rejects with.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a plugin call's arguments by key; refusals name the command and key.
class PluginArgs {
public:
    PluginArgs(std::string command, Json args) : m_command(std::move(command)), m_args(std::move(args)) {}

    const Json& raw() const { return m_args; }
    const Json* find(std::string_view key) const;  // null when absent
    const Json& required(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::uint64_t unsigned_integer(std::string_view key) const;
    // A channel reference {"$channel": N} made by the page.
    std::uint64_t channel(std::string_view key) const;
    // The window label, defaulting to the caller's own.
    std::string label() const;

    [[noreturn]] void refuse(std::string_view key, const std::string& reason) const;

private:
    std::string m_command;
    Json m_args;
};

// Pushes one message to a channel of the page; each host delivers its own way.
using ChannelSink = std::function<void(std::uint64_t channel, const Json& message)>;

// One thread working through its queue in order, so that calls that depend on
// order (store writes) run in the order they arrived.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();  // finishes what is queued, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task);

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

// The plugin router: the permission table first, then the service that
// provides the command; a granted command no service provides is answered
// with a text saying so. Never waits on the caller's thread.
class PluginHost {
public:
    using SyncHandler = std::function<Json(const PluginArgs&)>;
    using AsyncHandler = std::function<void(const PluginArgs&, Reply)>;
    enum class Run { Inline, Ordered, Background };

    // Inline handlers run on the caller's thread and must not block; Ordered
    // ones on one queue in arrival order; Background ones on another.
    void add(std::string command, Run where, SyncHandler handler);
    // The handler answers through the reply, from any thread, exactly once.
    void add_async(std::string command, AsyncHandler handler);

    bool route(std::string_view command, const CallOrigin& origin, CallArgs& args, Reply& reply);
    Bridge::PluginRouter router();

    // Work that is pending on the queues ends before this returns.
    void drain();
    // The same for the ordered queue only (the settings store's writes); the
    // other one may be waiting on the network.
    void drain_ordered();

private:
    struct Entry {
        Run where = Run::Inline;
        SyncHandler sync;
        AsyncHandler async;
    };
    std::map<std::string, Entry, std::less<>> m_handlers;
    SerialQueue m_ordered;
    SerialQueue m_background;
};

std::string not_provided(std::string_view command);

}  // namespace qdb::shell
