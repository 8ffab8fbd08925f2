#include "shell/context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "shell/app_config.hpp"

namespace qdb::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct Job {
    const AssetTable* table;
    AppContext context;
    bool failed = false;
};

void* context_thread(void* raw) {
    auto* job = static_cast<Job*>(raw);
    try {
        job->context = app_context(*job->table);
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

AppContext app_context(const AssetTable& table) {
    return AppContext{std::make_shared<const AssetServer>(table, std::string(kContentSecurityPolicy))};
}

AppContext build_context(const AssetTable& table) {
    Job job{&table, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
        std::exit(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::cerr << "the generated application context failed during creation" << std::endl;
        std::exit(101);
    }
    return job.context;
}

}  // namespace qdb::shell
