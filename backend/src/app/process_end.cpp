#include "app/process_end.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

// Built with AddressSanitizer, the process checks its leaks before it ends:
// _Exit skips the check that would run at exit.
#if defined(__SANITIZE_ADDRESS__)
#define QDB_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QDB_CHECKS_LEAKS 1
#endif
#endif
#ifdef QDB_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

namespace qdb {

namespace {

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The write end of the live StopSignals' pipe, for the handler.
volatile sig_atomic_t g_signal_fd = -1;

void on_signal(int) {
    const int saved = errno;
    const char byte = kSignalled;
    const int fd = g_signal_fd;
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
        // Nothing a handler can do about it.
    }
    errno = saved;
}

void set_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void end_process(int status, const std::function<void()>& finish) {
    if (finish) finish();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef QDB_CHECKS_LEAKS
    // Calls stuck on a server are still running: what their threads hold is
    // reachable, not leaked. A leak ends the process here with LSan's status.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

StopSignals::StopSignals(std::function<void()> stop) {
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    m_thread = std::thread([this, stop = std::move(stop)] {
        char byte = 0;
        while (::read(m_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (byte != kSignalled) return;
        set_handler(SIG_DFL);
        stop();
    });
    g_signal_fd = m_pipe[1];
    set_handler(on_signal);
}

StopSignals::~StopSignals() {
    set_handler(SIG_DFL);
    g_signal_fd = -1;
    const char byte = kQuit;
    if (::write(m_pipe[1], &byte, 1) < 0) {
        // A pipe of one byte's use does not fill; at worst the thread is already gone.
    }
    m_thread.join();
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

}  // namespace qdb
