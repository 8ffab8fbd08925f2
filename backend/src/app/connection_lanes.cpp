#include "app/connection_lanes.hpp"

#include "app/task_runner.hpp"

namespace qdb {

bool ConnectionLanes::post(const std::string& key, std::function<void()> run, std::function<void()> refuse) {
    std::lock_guard guard(m_mutex);
    Lane& lane = m_lanes[key];
    if (lane.running >= m_per_lane) {
        lane.waiting.push_back({std::move(run), std::move(refuse)});
        return true;
    }
    // Posted under the lock: were the place given back after a failure, a
    // call queued meanwhile would wait with no worker left to start it.
    if (!m_runner.post([this, key, run = std::move(run)]() mutable { run_lane(key, std::move(run)); })) {
        if (lane.running == 0) m_lanes.erase(key);
        return false;
    }
    ++lane.running;
    return true;
}

void ConnectionLanes::run_lane(const std::string& key, std::function<void()> run) {
    while (run) {
        try {
            run();
        } catch (...) {
            // The dispatcher's tasks answer their own failures; nothing else may stop the lane.
        }
        // The finished call is released only after the look-up: what it holds
        // may be what keeps the lanes alive (the dispatcher's calls hold it).
        run = finished(key);
    }
}

std::function<void()> ConnectionLanes::finished(const std::string& key) {
    std::lock_guard guard(m_mutex);
    auto it = m_lanes.find(key);
    if (it == m_lanes.end()) return nullptr;
    Lane& lane = it->second;
    if (lane.waiting.empty()) {
        if (--lane.running == 0) m_lanes.erase(it);
        return nullptr;
    }
    // The finished call's place goes to the first waiting one.
    auto next = std::move(lane.waiting.front().run);
    lane.waiting.pop_front();
    return next;
}

void ConnectionLanes::close(const std::string& key) {
    std::deque<Call> refused;
    {
        std::lock_guard guard(m_mutex);
        auto it = m_lanes.find(key);
        if (it == m_lanes.end()) return;
        refused.swap(it->second.waiting);
    }
    // Answered outside the lock: a reply may post further calls.
    for (Call& call : refused) call.refuse();
}

std::size_t ConnectionLanes::running(const std::string& key) const {
    std::lock_guard guard(m_mutex);
    auto it = m_lanes.find(key);
    return it == m_lanes.end() ? 0 : it->second.running;
}

std::size_t ConnectionLanes::waiting(const std::string& key) const {
    std::lock_guard guard(m_mutex);
    auto it = m_lanes.find(key);
    return it == m_lanes.end() ? 0 : it->second.waiting.size();
}

}  // namespace qdb
