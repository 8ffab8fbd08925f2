#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

namespace qdb {

// The program's own threads during calls (the task runners' workers, the
// loopback host's connections) start here. Like std::thread's constructor,
// start_thread throws std::system_error when the system gives no thread.
std::thread start_thread(std::function<void()> body);

// Test-only: from `threads` threads in the process on, start_thread fails as
// it would under a low limit on processes (RLIMIT_NPROC, which binds no
// root-run test). 0 lifts the ceiling.
void set_test_thread_ceiling(std::size_t threads);

// Whether `e` is what a thread that could not start throws (std::thread's
// constructor, start_thread): a std::system_error itself with EAGAIN. Errors
// derived from it, a file system's say, keep their own text.
bool is_thread_start_failure(const std::system_error& e);

// What a call answers (as a Database error) when no thread can be had for it.
inline constexpr std::string_view kNoThreadText =
    "No thread could be started for the call, so it was not run: the system's limit on threads is reached";

}  // namespace qdb
