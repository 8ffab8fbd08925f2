#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qdb {

// Work whose effect must outlive the process (a file or a credential being
// written, a call's body on its way to the settings store): the process ends
// only once all of it has finished. Database calls are never held: they may
// wait on a server for ever.
class LastingWork {
public:
    using Hold = std::shared_ptr<const void>;

    LastingWork() : m_state(std::make_shared<State>()) {}

    // The work counts until the last copy of its hold is released. Once
    // close_and_wait has begun, nothing more is taken on: the hold is empty.
    Hold hold() const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return nullptr;
        return std::make_shared<Held>(m_state);
    }

    // Takes nothing more on and returns once what was held has finished.
    void close_and_wait() const {
        std::unique_lock lock(m_state->mutex);
        m_state->closed = true;
        m_state->idle.wait(lock, [this] { return m_state->count == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t count = 0;
        bool closed = false;
    };
    // Made under the state's lock by hold().
    struct Held {
        explicit Held(std::shared_ptr<State> s) : state(std::move(s)) { ++state->count; }
        ~Held() {
            std::lock_guard lock(state->mutex);
            if (--state->count == 0) state->idle.notify_all();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> m_state;  // shared with the holds, which may outlive this handle
};

}  // namespace qdb
