#pragma once

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace qdb {

// Runs the build of the application context on its own thread with an 8 MiB
// stack (the generated context is large) and waits for it. Start-up cannot go
// on without it: a thread that cannot be made, or a build that throws, ends
// the process with status 101 after one line on standard error.
template <class Build>
auto build_on_context_thread(Build build) -> decltype(build()) {
    using Result = decltype(build());
    struct Job {
        Build build;
        std::optional<Result> result;
    } job{std::move(build), std::nullopt};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            pthread_setname_np(pthread_self(), "app-context");
            try {
                j->result.emplace(j->build());
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "failed to spawn a thread with an 8 MiB stack: %s\n", std::strerror(rc));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

}  // namespace qdb
