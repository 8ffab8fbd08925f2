#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/json.hpp"
#include "shell/plugin_host.hpp"

namespace qdb::shell {

struct UpdaterSettings {
    std::string endpoint;            // the manifest's https address
    std::string public_key;          // Base64 of the minisign public-key file
    std::string current_version;
    std::string platform;            // the manifest's platforms member for this build
    std::filesystem::path install_path;  // the program's own file
    bool allow_plain_http = false;   // test-only: a loopback manifest server
};

// The built-in settings with the program's own path.
UpdaterSettings default_updater_settings(std::filesystem::path program);

// Fetches the manifest, offers a newer version, downloads its package,
// verifies the minisign signature against the built-in key and replaces the
// program's file atomically. Throws PluginError with a clear text.
class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // null, or {rid, currentVersion, version, date, body, rawJson}.
    Json check();
    // Events: {"event": "Started", "data": {"contentLength": N|null}},
    // {"event": "Progress", "data": {"chunkLength": N}}, {"event": "Finished"}.
    void download_and_install(std::uint64_t rid, const std::function<void(const Json&)>& on_event);

private:
    struct Offer {
        std::string version;
        std::string url;
        std::string signature;  // Base64 of the signature file
    };
    UpdaterSettings m_settings;
    std::mutex m_mutex;
    std::map<std::uint64_t, Offer> m_offers;
    std::uint64_t m_next_rid = 1;
};

// Registers plugin:updater|check and plugin:updater|download_and_install.
void add_updater_commands(PluginHost& host, std::shared_ptr<Updater> updater, ChannelSink channels);

}  // namespace qdb::shell
