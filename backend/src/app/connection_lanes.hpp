#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qdb {

class TaskRunner;

// Calls of one connection share a lane: at most `per_lane` of them hold a
// worker at once, the rest wait in the lane's own queue without one. A server
// that stalls thus ties up a few workers of its own; the runner starts others
// for everyone else. A worker that finishes a call goes on with the next one
// waiting in its lane, so that handing a place on needs no new thread.
class ConnectionLanes {
public:
    static constexpr std::size_t kPerLane = 8;

    explicit ConnectionLanes(TaskRunner& runner, std::size_t per_lane = kPerLane)
        : m_runner(runner), m_per_lane(per_lane == 0 ? 1 : per_lane) {}
    ConnectionLanes(const ConnectionLanes&) = delete;
    ConnectionLanes& operator=(const ConnectionLanes&) = delete;

    // Starts `run` on a worker when the lane has room, else queues it; a call
    // still queued when its lane is closed gets `refuse` instead, at once.
    // False when the lane had room but the runner no worker for it: the call
    // is dropped unrun and the caller answers for it.
    [[nodiscard]] bool post(const std::string& key, std::function<void()> run, std::function<void()> refuse);

    // Refuses every call queued on the lane; running ones are left to finish.
    void close(const std::string& key);

    std::size_t running(const std::string& key) const;
    std::size_t waiting(const std::string& key) const;

private:
    struct Call {
        std::function<void()> run;
        std::function<void()> refuse;
    };
    struct Lane {
        std::size_t running = 0;
        std::deque<Call> waiting;
    };

    void run_lane(const std::string& key, std::function<void()> run);
    std::function<void()> finished(const std::string& key);

    TaskRunner& m_runner;
    const std::size_t m_per_lane;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Lane> m_lanes;  // a lane with nothing running is dropped
};

}  // namespace qdb
