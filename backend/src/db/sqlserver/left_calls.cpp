#include "db/sqlserver/left_calls.hpp"

#include <map>
#include <mutex>

namespace qdb::mssql {

namespace {

std::mutex g_mutex;
std::map<std::string, std::size_t>& g_running() {
    static auto* running = new std::map<std::string, std::size_t>;  // outlives any left thread
    return *running;
}

}  // namespace

std::shared_ptr<const void> LeftCalls::leave(const std::string& connection) {
    {
        std::lock_guard lock(g_mutex);
        ++g_running()[connection];
    }
    return std::shared_ptr<const void>(new std::string(connection), [](const std::string* key) {
        {
            std::lock_guard lock(g_mutex);
            auto& running = g_running();
            if (auto it = running.find(*key); it != running.end() && --it->second == 0) running.erase(it);
        }
        delete key;
    });
}

bool LeftCalls::running(const std::string& connection) {
    std::lock_guard lock(g_mutex);
    return g_running().contains(connection);
}

std::size_t LeftCalls::count() {
    std::lock_guard lock(g_mutex);
    std::size_t n = 0;
    for (const auto& [key, left] : g_running()) n += left;
    return n;
}

}  // namespace qdb::mssql
