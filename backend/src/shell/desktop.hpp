#pragma once

#include <optional>
#include <string>

#include "app/dispatcher.hpp"
#include "db/json.hpp"

namespace qdb::shell {

// What the window commands act on. The window mode drives the GTK window on
// the main loop; the loopback host has no window and acts on nothing.
class WindowControl {
public:
    virtual ~WindowControl() = default;
    // Each answers through the reply exactly once, from any thread.
    virtual void minimize(Reply reply) = 0;
    virtual void toggle_maximize(Reply reply) = 0;
    virtual void maximize(Reply reply) = 0;
    virtual void close(Reply reply) = 0;
    virtual void is_maximized(Reply reply) = 0;  // JSON boolean
    virtual void start_dragging(Reply reply) = 0;
    // The title bar's double click: toggles unless the window cannot be resized.
    virtual void internal_toggle_maximize(Reply reply) = 0;
};

class NoWindow : public WindowControl {
public:
    void minimize(Reply reply) override { reply(true, nullptr); }
    void toggle_maximize(Reply reply) override { reply(true, nullptr); }
    void maximize(Reply reply) override { reply(true, nullptr); }
    void close(Reply reply) override { reply(true, nullptr); }
    void is_maximized(Reply reply) override { reply(true, false); }
    void start_dragging(Reply reply) override { reply(true, nullptr); }
    void internal_toggle_maximize(Reply reply) override { reply(true, nullptr); }
};

// File choosers: the chosen path as a JSON string, or null when cancelled.
// options: {title?, filters?: [{name, extensions: [..]}], defaultPath?,
// multiple?, directory?}.
class DialogService {
public:
    virtual ~DialogService() = default;
    virtual void open(const Json& options, Reply reply) = 0;
    virtual void save(const Json& options, Reply reply) = 0;
};

// The loopback host's stand-in: every dialog answers the path given by a
// test-only option, or null (cancel) without one.
class FixedDialogs : public DialogService {
public:
    explicit FixedDialogs(std::optional<std::string> answer) : m_answer(std::move(answer)) {}
    void open(const Json&, Reply reply) override { answer(reply); }
    void save(const Json&, Reply reply) override { answer(reply); }

private:
    void answer(const Reply& reply) const { reply(true, m_answer ? Json(*m_answer) : Json(nullptr)); }
    std::optional<std::string> m_answer;
};

}  // namespace qdb::shell
