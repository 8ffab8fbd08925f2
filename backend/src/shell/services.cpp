/*
 * Assembles the plugin commands into one host and restarts the program on request. The constructor
 * creates the store, event and updater services and registers each group of commands; window and
 * dialog handlers share ownership of the objects they act on. The start information recorded from
 * main's arguments travels into the restart handler, which replaces the running process with a
 * fresh one.
 */
#include "shell/services.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/app_config.hpp"

namespace qdb::shell {
namespace {

void add_app_commands(PluginHost& host) {
    using Run = PluginHost::Run;
    host.add("plugin:app|name", Run::Inline, [](const PluginArgs&) -> Json { return kProductName; });
    host.add("plugin:app|version", Run::Inline, [](const PluginArgs&) -> Json { return kVersion; });
    host.add("plugin:app|identifier", Run::Inline, [](const PluginArgs&) -> Json { return kIdentifier; });
    host.add("plugin:app|shell_version", Run::Inline, [](const PluginArgs&) -> Json { return kVersion; });
}

void add_window_commands(PluginHost& host, std::shared_ptr<WindowControl> window) {
    using Method = void (WindowControl::*)(Reply);
    // Pairs each command's last part with a virtual method, so one table serves every kind of
    // window control.
    const std::pair<const char*, Method> commands[] = {
        {"minimize", &WindowControl::minimize},
        {"toggle_maximize", &WindowControl::toggle_maximize},
        {"maximize", &WindowControl::maximize},
        {"close", &WindowControl::close},
        {"is_maximized", &WindowControl::is_maximized},
        {"start_dragging", &WindowControl::start_dragging},
        {"internal_toggle_maximize", &WindowControl::internal_toggle_maximize},
    };
    for (const auto& [name, method] : commands) {
        // The closure copies the method pointer and shares the window, so it stays valid after the
        // loop and this function end.
        host.add_async(std::string("plugin:window|") + name, [window, method = method](const PluginArgs& args, Reply reply) {
            const std::string label = args.label();
            // Thrown while the reply is still unused, so the router can answer with this text.
            if (label != kMainWindow) throw PluginError("window not found: " + label);
            ((*window).*method)(std::move(reply));
        });
    }
}

void add_dialog_commands(PluginHost& host, std::shared_ptr<DialogService> dialogs) {
    // Missing options and options of another type become an empty object, so the dialog service
    // can look up keys without testing the type.
    auto options = [](const PluginArgs& args) {
        const Json* value = args.find("options");
        return value && value->is_object() ? *value : Json::object();
    };
    host.add_async("plugin:dialog|open", [dialogs, options](const PluginArgs& args, Reply reply) {
        dialogs->open(options(args), std::move(reply));
    });
    host.add_async("plugin:dialog|save", [dialogs, options](const PluginArgs& args, Reply reply) {
        dialogs->save(options(args), std::move(reply));
    });
}

}  // namespace

StartInfo capture_start(int argc, char** argv) {
    StartInfo start;
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length. On failure n
    // is -1 and argv[0] is used instead.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    start.program = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string(argc > 0 ? argv[0] : "");
    for (int i = 0; i < argc; ++i) start.argv.emplace_back(argv[i]);
    return start;
}

// Returns only when the start failed, with the system's error text; on success execv replaces this
// process and nothing after it runs.
std::string restart_process(const StartInfo& start) {
    // Nothing of this process (sockets, files) may leak into the new one.
    for (int fd = 3; fd < 1024; ++fd) {
        // Closed descriptors answer -1 and are skipped. Open ones are only marked, not closed, so
        // they stay usable here if execv fails; 0 to 2 are left alone and carry over to the new
        // program.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    std::vector<char*> argv;
    // execv takes non-const pointers and a closing null. The pointers lead into start.argv, which
    // must stay unchanged until the call.
    for (const auto& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(start.program.c_str(), argv.data());
    return std::strerror(errno);
}

ShellServices::ShellServices(StartInfo start, UpdaterSettings updater, std::filesystem::path config_folder,
                             ChannelSink channels, std::shared_ptr<WindowControl> window,
                             std::shared_ptr<DialogService> dialogs)
    : m_store(std::make_shared<StoreService>(std::move(config_folder))),
      m_events(std::make_shared<EventService>(channels)) {
    add_app_commands(m_host);
    add_store_commands(m_host, m_store);
    add_event_commands(m_host, m_events);
    add_updater_commands(m_host, std::make_shared<Updater>(std::move(updater)), channels);
    add_window_commands(m_host, std::move(window));
    add_dialog_commands(m_host, std::move(dialogs));
    // On the store's own queue: every store write that came before has reached the disk.
    m_host.add("plugin:process|restart", PluginHost::Run::Ordered, [start = std::move(start)](const PluginArgs&) -> Json {
        // Reached as an error only after a failed start, since restart_process does not return
        // otherwise; a successful restart therefore sends no reply.
        throw PluginError("cannot restart the program: " + restart_process(start));
    });
}

}  // namespace qdb::shell
