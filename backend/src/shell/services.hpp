#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop.hpp"
#include "shell/events.hpp"
#include "shell/plugin_host.hpp"
#include "shell/store.hpp"
#include "shell/updater.hpp"

namespace qdb::shell {

// The program as it was started, for plugin:process|restart.
struct StartInfo {
    std::filesystem::path program;   // resolved at start-up, before any update renames it
    std::vector<std::string> argv;
};
StartInfo capture_start(int argc, char** argv);

// Every plugin service the page reaches, behind one router.
class ShellServices {
public:
    ShellServices(StartInfo start, UpdaterSettings updater, std::filesystem::path config_folder,
                  ChannelSink channels, std::shared_ptr<WindowControl> window,
                  std::shared_ptr<DialogService> dialogs);

    PluginHost& host() { return m_host; }
    EventService& events() { return *m_events; }
    StoreService& store() { return *m_store; }

private:
    PluginHost m_host;
    std::shared_ptr<StoreService> m_store;
    std::shared_ptr<EventService> m_events;
};

// Re-executes the program; returns only when exec failed (with its reason).
std::string restart_process(const StartInfo& start);

}  // namespace qdb::shell
