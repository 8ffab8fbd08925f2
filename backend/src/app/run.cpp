#include "app/run.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "app/context_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/process_end.hpp"
#include "app/serve.hpp"
#include "app/task_runner.hpp"
#include "app/threads.hpp"
#include "commands/driver_factory.hpp"
#include "shell/app_config.hpp"
#include "shell/context.hpp"
#include "shell/credentials.hpp"
#include "shell/services.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

namespace qdb {

namespace {

constexpr std::string_view kUsage = "usage: quenfeldb [--serve [--port N]]\n";
constexpr std::string_view kHelp =
    "Opens the Quenfel Database Management window.\n"
    "\n"
    "  --serve      serve the window's bridge to a browser on 127.0.0.1 instead; the\n"
    "               first line printed is the address, with the session's token\n"
    "  --port N     the port for --serve (0, the default, picks a free one)\n"
    "  --help       print this text\n"
    "  --version    print the version\n";

struct Options {
    bool help = false;
    bool version = false;
    bool serve = false;
    std::uint16_t port = 0;
    // Test-only, with --serve: the updater's manifest address (plain http
    // allowed), its public key (Base64 of a minisign key file), the file an
    // update replaces, and the answer of every file dialog.
    std::optional<std::string> updater_endpoint;
    std::optional<std::string> updater_pubkey;
    std::optional<std::string> install_path;
    std::optional<std::string> dialog_answer;
    // Test-only, with --serve: the loopback host's receive time-out and
    // connection cap.
    std::optional<unsigned long> receive_timeout_ms;
    std::optional<unsigned long> max_connections;
    // Test-only, with --serve: the threads past which none starts, as under
    // a low process limit.
    std::optional<unsigned long> max_threads;
    bool test_option = false;
};

// A whole number from 1 to max, or nothing.
std::optional<unsigned long> read_count(const std::string& value, unsigned long max) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || n == 0 || n > max) return std::nullopt;
    return n;
}

std::optional<Options> parse_options(int argc, char** argv, std::string& error) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--serve") {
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
        } else if (arg == "--test-updater-endpoint" && i + 1 < argc) {
            options.updater_endpoint = argv[++i], options.test_option = true;
        } else if (arg == "--test-updater-pubkey" && i + 1 < argc) {
            options.updater_pubkey = argv[++i], options.test_option = true;
        } else if (arg == "--test-install-path" && i + 1 < argc) {
            options.install_path = argv[++i], options.test_option = true;
        } else if (arg == "--test-dialog-answer" && i + 1 < argc) {
            options.dialog_answer = argv[++i], options.test_option = true;
        } else if (arg == "--test-dialog-cancel") {
            options.dialog_answer.reset(), options.test_option = true;
        } else if ((arg == "--test-receive-timeout-ms" || arg == "--test-max-connections" ||
                    arg == "--test-max-threads") &&
                   i + 1 < argc) {
            const std::string value = argv[++i];
            const auto n = read_count(value, 1'000'000);
            if (!n) {
                error = "invalid " + std::string(arg) + ": " + value;
                return std::nullopt;
            }
            (arg == "--test-max-connections" ? options.max_connections
             : arg == "--test-max-threads"   ? options.max_threads
                                             : options.receive_timeout_ms) = *n;
            options.test_option = true;
        } else {
            error = "unknown argument: " + std::string(arg);
            return std::nullopt;
        }
    }
    if (options.test_option && !options.serve) {
        error = "the --test-* options need --serve";
        return std::nullopt;
    }
    return options;
}

// Each open connection and running call holds a few descriptors (a Redis call
// about four); the usual soft limit of 1,024 would run out near 200 calls.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // at worst the limit stays as it was
}

}  // namespace

int run(int argc, char** argv) {
    raise_open_file_limit();
    // A large result is millions of small JSON values built on worker threads;
    // growing their heaps in big steps instead of page by page saves a system
    // call per few values.
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);
    std::string error;
    const auto options = parse_options(argc, argv, error);
    if (!options) {
        std::cerr << "quenfeldb: " << error << "\n" << kUsage;
        return 2;
    }
    if (options->help) {
        std::cout << kUsage << "\n" << kHelp;
        return 0;
    }
    if (options->version) {
        std::cout << "quenfeldb " << shell::kVersion << "\n";
        return 0;
    }

    if (options->max_threads) set_test_thread_ceiling(*options->max_threads);
    prepare_drivers();
    const auto start = shell::capture_start(argc, argv);

    // The shell's plugins: settings store, dialogs, updater, process control
    // and the window's own services.
    auto events_queue = std::make_shared<shell::EventQueue>();
    std::shared_ptr<shell::DesktopWindow> window;
    shell::ChannelSink channels;
    std::shared_ptr<shell::WindowControl> window_control;
    std::shared_ptr<shell::DialogService> dialogs;
    if (options->serve) {
        channels = [events_queue](std::uint64_t channel, const Json& message) { events_queue->push(channel, message); };
        window_control = std::make_shared<shell::NoWindow>();
        dialogs = std::make_shared<shell::FixedDialogs>(options->dialog_answer);
    } else {
        window = std::make_shared<shell::DesktopWindow>();
        channels = [window](std::uint64_t channel, const Json& message) { window->send_channel(channel, message); };
        window_control = window;
        dialogs = window;
    }
    auto updater = shell::default_updater_settings(start.program);
    if (options->updater_endpoint) updater.endpoint = *options->updater_endpoint, updater.allow_plain_http = true;
    if (options->updater_pubkey) updater.public_key = *options->updater_pubkey;
    if (options->install_path) updater.install_path = *options->install_path;
    shell::ShellServices services(start, updater, shell::StoreService::default_folder(), channels, window_control,
                                  dialogs);

    // The managed state and the dispatcher, with the credential commands.
    auto state = std::make_shared<AppState>();
    // Calls that may wait on a server (or, the credential commands, on the
    // keyring's unlock prompt), and apart from them what must answer however
    // many of those are stuck: reading a call's body, disconnect. Declared
    // after `calls`, the control runner ends first: its tasks post onto the
    // other. Its tasks are short, and it keeps two workers for them: when the
    // system gives no more threads, a disconnect still reaches its handler
    // and frees what stuck calls hold.
    TaskRunner calls;
    TaskRunner control(TaskRunner::kIdleExit, 2);
    Dispatcher dispatcher(state, calls, control);
    for (auto& [name, handler] : shell::credential_commands()) dispatcher.add_command(name, std::move(handler));
    Bridge bridge(dispatcher, control);
    bridge.set_plugin_router(services.host().router());

    // What the process waits for when it ends: calls read before the end
    // reach their handlers, then file and credential writes and the settings
    // store's queue finish. Calls waiting on a server are left to end with
    // the process.
    const auto finish = [&bridge, &dispatcher, &services] {
        bridge.close_and_wait();
        dispatcher.finish_lasting_work();
        services.host().drain_ordered();
    };

    const auto context = build_on_context_thread([] { return shell::app_context(shell::embedded_assets()); });

    if (options->serve) {
        try {
            ServeOptions serve;
            serve.port = options->port;
            if (options->receive_timeout_ms)
                serve.receive_timeout = std::chrono::milliseconds(*options->receive_timeout_ms);
            if (options->max_connections) serve.max_connections = *options->max_connections;
            serve.assets = [assets = context.assets](std::string_view target) -> std::optional<StaticResponse> {
                auto asset = assets->serve(target);
                if (!asset) return std::nullopt;
                return StaticResponse{200, std::move(asset->content_type), std::move(asset->body),
                                      std::move(asset->headers)};
            };
            serve.events = [events_queue] { return dump_json(events_queue->take(std::chrono::seconds(20))); };
            // The host's stop: a terminal's interrupt or a SIGTERM.
            const StopSignals stop([&finish] { end_process(0, finish); });
            return run_serve(bridge, serve);
        } catch (const std::exception& e) {
            std::cerr << "error while running the application: " << e.what() << "\n";
            return 1;
        }
    }
    auto on_resized = [&services](int width, int height) {
        services.events().emit(std::string(shell::kResizedEvent), Json{{"width", width}, {"height", height}});
    };
    const int status = shell::run_window(
        *window, context.assets,
        [&bridge](std::string command, const CallOrigin& origin, std::string body, Reply reply) {
            bridge.call_body(std::move(command), origin, std::move(body), std::move(reply));
        },
        on_resized);
    end_process(status, finish);
}

}  // namespace qdb
