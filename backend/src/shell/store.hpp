#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/json.hpp"

namespace qdb::shell {

class PluginHost;

// The settings store: JSON files in the per-user config folder, addressed by
// bare file names, loaded once per run and handed out by resource id.
class StoreService {
public:
    explicit StoreService(std::filesystem::path folder);

    // $XDG_CONFIG_HOME (or ~/.config) / the application identifier.
    static std::filesystem::path default_folder();

    // Each answers what the page's call resolves with; throws PluginError.
    std::uint64_t load(const std::string& name, const Json& options);
    std::optional<std::uint64_t> get_store(const std::string& name) const;
    Json get(std::uint64_t rid, const std::string& key) const;  // [value, exists]
    void set(std::uint64_t rid, const std::string& key, Json value);
    bool remove(std::uint64_t rid, const std::string& key);
    bool has(std::uint64_t rid, const std::string& key) const;
    void clear(std::uint64_t rid);
    void reset(std::uint64_t rid);
    Json keys(std::uint64_t rid) const;
    Json values(std::uint64_t rid) const;
    Json entries(std::uint64_t rid) const;
    std::size_t length(std::uint64_t rid) const;
    void reload(std::uint64_t rid);
    void save(std::uint64_t rid);
    bool close(std::uint64_t rid);
    // Renames a file that exists but does not load to "<name>.unreadable-<UTC time>",
    // so that a fresh one can take its place; answers the new path, or nothing when
    // the file loads as it is, is missing or is held by a loaded store.
    std::optional<std::filesystem::path> set_aside(const std::string& name);

    const std::filesystem::path& folder() const { return m_folder; }

private:
    struct Store {
        std::string name;
        Json defaults = Json::object();
        Json data = Json::object();
        bool auto_save = true;
    };
    Store& at(std::uint64_t rid);
    const Store& at(std::uint64_t rid) const;
    Json read_file(const std::string& name, const Json& defaults) const;
    void write_file(const Store& store) const;
    void changed(const Store& store) const;

    std::filesystem::path m_folder;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Store> m_stores;
    std::uint64_t m_next_rid = 1;
};

// Registers the plugin:store| commands and plugin:resources|close.
void add_store_commands(PluginHost& host, std::shared_ptr<StoreService> store);

// Throws PluginError unless the name is a plain file name.
void check_bare_name(const std::string& name);

}  // namespace qdb::shell
