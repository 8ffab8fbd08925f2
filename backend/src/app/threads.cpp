/*
 * Starts threads, with an optional ceiling on how many the process may have. At a ceiling of zero,
 * start_thread neither counts nor locks; above zero, it reads the count from /proc and refuses
 * with the same error code that a failed thread start gives.
 */
#include "app/threads.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <typeinfo>

namespace qdb {

namespace {

std::atomic<std::size_t> g_ceiling{0};
// Counting and starting under one lock, so that two starts cannot both pass
// the last free place.
std::mutex g_counting;

std::size_t threads_in_process() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
    // An unreadable status counts as zero threads, so no nonzero ceiling is reached and the start
    // goes ahead.
    return 0;
}

}  // namespace

void set_test_thread_ceiling(std::size_t threads) { g_ceiling = threads; }

bool is_thread_start_failure(const std::system_error& e) {
    // typeid asks for the exact dynamic type, where a catch clause would also take derived errors.
    return typeid(e) == typeid(std::system_error) && e.code() == std::errc::resource_unavailable_try_again;
}

std::thread start_thread(std::function<void()> body) {
    const std::size_t ceiling = g_ceiling.load();
    if (ceiling == 0) return std::thread(std::move(body));
    std::lock_guard guard(g_counting);
    // With a ceiling of 8, a start passes at 7 running threads and fails at 8.
    if (threads_in_process() >= ceiling)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
}

}  // namespace qdb
