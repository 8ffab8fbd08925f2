#pragma once

#include <functional>
#include <thread>

namespace qdb {

// Ends the process with `status` once `finish` has returned (it waits for
// what must reach the disk) and standard output and error are flushed.
// Nothing else is waited for: calls stuck on a server would keep the
// runners' destructors from ever returning, so no destructor runs; open
// connections end with the process.
[[noreturn]] void end_process(int status, const std::function<void()>& finish);

// While it lives, SIGTERM and SIGINT run `stop` on a thread of its own, once:
// a second signal ends the process at once. One at a time.
class StopSignals {
public:
    explicit StopSignals(std::function<void()> stop);
    ~StopSignals();  // the signals' own handling again
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    int m_pipe[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace qdb
