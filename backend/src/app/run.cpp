#include "app/run.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/serve.hpp"
#include "app/task_runner.hpp"
#include "state/app_state.hpp"

namespace qdb {

namespace {

struct Options {
    bool serve = false;
    std::uint16_t port = 0;
};

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--serve") {
            options.serve = true;
        } else if (arg == "--port" && i + 1 < argc) {
            const std::string value = argv[++i];
            char* end = nullptr;
            const unsigned long port = std::strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port > 65535) {
                error = "invalid port: " + value;
                return std::nullopt;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else {
            error = "unknown argument: " + std::string(arg);
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int run(int argc, char** argv) {
    std::string error;
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::cerr << "quenfeldb: " << error << "\nusage: quenfeldb [--serve [--port N]]\n";
        return 2;
    }

    auto state = std::make_shared<AppState>();
    TaskRunner runner;
    Dispatcher dispatcher(state, runner);
    Bridge bridge(dispatcher);

    if (options->serve) {
        try {
            ServeOptions serve;
            serve.port = options->port;
            return run_serve(bridge, serve);
        } catch (const std::exception& e) {
            std::cerr << "error while running the application: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "error while running the application: the desktop window is not part of this "
                 "build; start with --serve\n";
    return 1;
}

}  // namespace qdb
