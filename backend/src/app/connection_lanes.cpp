#include "app/connection_lanes.hpp"

#include "app/task_runner.hpp"

namespace qdb {

void ConnectionLanes::post(const std::string& key, std::function<void()> run, std::function<void()> refuse) {
    {
        std::lock_guard guard(m_mutex);
        Lane& lane = m_lanes[key];
        if (lane.running >= m_per_lane) {
            lane.waiting.push_back({std::move(run), std::move(refuse)});
            return;
        }
        ++lane.running;
    }
    start(key, {std::move(run), std::move(refuse)});
}

void ConnectionLanes::start(const std::string& key, Call call) {
    m_runner.post([this, key, run = std::move(call.run)] {
        try {
            run();
        } catch (...) {
            // The dispatcher's tasks answer their own failures; nothing else may stop the lane.
        }
        finished(key);
    });
}

void ConnectionLanes::finished(const std::string& key) {
    Call next;
    {
        std::lock_guard guard(m_mutex);
        auto it = m_lanes.find(key);
        if (it == m_lanes.end()) return;
        Lane& lane = it->second;
        if (lane.waiting.empty()) {
            if (--lane.running == 0) m_lanes.erase(it);
            return;
        }
        // The finished call's place goes to the first waiting one.
        next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
    }
    start(key, std::move(next));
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
