#include "shell/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "shell/app_config.hpp"
#include "shell/plugin_host.hpp"

namespace qdb::shell {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~TempFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close_fd() {
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }
    void release() { m_path.clear(); }

private:
    int m_fd;
    std::string m_path;
};

void make_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throw PluginError("cannot create the settings folder " + partial.string() + ": " + errno_text(errno));
    }
}

// A rename in the folder reaches the disk with the folder itself.
void sync_folder(const std::filesystem::path& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

void check_bare_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw PluginError("settings file name must be a plain file name, got \"" + name + "\"");
}

StoreService::StoreService(std::filesystem::path folder) : m_folder(std::move(folder)) {}

std::filesystem::path StoreService::default_folder() {
    std::filesystem::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') base = config;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".config";
    else base = "/tmp";
    return base / std::string(kIdentifier);
}

StoreService::Store& StoreService::at(std::uint64_t rid) {
    const auto it = m_stores.find(rid);
    if (it == m_stores.end()) throw PluginError("settings store " + std::to_string(rid) + " is not loaded");
    return it->second;
}

const StoreService::Store& StoreService::at(std::uint64_t rid) const {
    return const_cast<StoreService*>(this)->at(rid);
}

Json StoreService::read_file(const std::string& name, const Json& defaults) const {
    const auto path = m_folder / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return defaults;
        throw PluginError("cannot open settings file " + path.string() + ": " + errno_text(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json data;
    try {
        data = parse_json_exact(text.str());  // a number reads back with the digits it was saved with
    } catch (const Json::parse_error& error) {
        // The parser's own message quotes the file's text, which may hold secrets.
        throw PluginError("settings file " + path.string() + " is not valid JSON (at byte " +
                          std::to_string(error.byte) + ")");
    }
    if (!data.is_object()) throw PluginError("settings file " + path.string() + " does not hold a JSON object");
    return data;
}

void StoreService::write_file(const Store& store) const {
    make_private_folder(m_folder);
    std::string pattern = (m_folder / ("." + store.name + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw PluginError("cannot write settings file " + store.name + ": " + errno_text(errno));
    TempFile temp(fd, pattern);
    const std::string text = dump_json(store.data, 2);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw PluginError("cannot write settings file " + store.name + ": " + errno_text(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(temp.fd(), 0600) != 0 || ::fsync(temp.fd()) != 0 || temp.close_fd() != 0)
        throw PluginError("cannot write settings file " + store.name + ": " + errno_text(errno));
    const auto target = m_folder / store.name;
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        throw PluginError("cannot write settings file " + store.name + ": " + errno_text(errno));
    temp.release();
    sync_folder(m_folder);
}

void StoreService::changed(const Store& store) const {
    if (store.auto_save) write_file(store);
}

std::uint64_t StoreService::load(const std::string& name, const Json& options) {
    check_bare_name(name);
    std::lock_guard lock(m_mutex);
    for (const auto& [rid, store] : m_stores)
        if (store.name == name) return rid;
    Store store;
    store.name = name;
    if (options.is_object()) {
        if (auto it = options.find("defaults"); it != options.end() && it->is_object()) store.defaults = *it;
        // autoSave: true, false, or a debounce in milliseconds; we always save at once.
        if (auto it = options.find("autoSave"); it != options.end())
            store.auto_save = !(it->is_boolean() && !it->get<bool>());
    }
    store.data = read_file(name, store.defaults);
    const std::uint64_t rid = m_next_rid++;
    m_stores.emplace(rid, std::move(store));
    return rid;
}

std::optional<std::uint64_t> StoreService::get_store(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [rid, store] : m_stores)
        if (store.name == name) return rid;
    return std::nullopt;
}

Json StoreService::get(std::uint64_t rid, const std::string& key) const {
    std::lock_guard lock(m_mutex);
    const Store& store = at(rid);
    const auto it = store.data.find(key);
    if (it == store.data.end()) return Json::array({nullptr, false});
    return Json::array({*it, true});
}

void StoreService::set(std::uint64_t rid, const std::string& key, Json value) {
    std::lock_guard lock(m_mutex);
    Store& store = at(rid);
    store.data[key] = std::move(value);
    changed(store);
}

bool StoreService::remove(std::uint64_t rid, const std::string& key) {
    std::lock_guard lock(m_mutex);
    Store& store = at(rid);
    const bool existed = store.data.erase(key) > 0;
    if (existed) changed(store);
    return existed;
}

bool StoreService::has(std::uint64_t rid, const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return at(rid).data.contains(key);
}

void StoreService::clear(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    Store& store = at(rid);
    store.data = Json::object();
    changed(store);
}

void StoreService::reset(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    Store& store = at(rid);
    store.data = store.defaults;
    changed(store);
}

Json StoreService::keys(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    Json out = Json::array();
    for (const auto& item : at(rid).data.items()) out.push_back(item.key());
    return out;
}

Json StoreService::values(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    Json out = Json::array();
    for (const auto& item : at(rid).data.items()) out.push_back(item.value());
    return out;
}

Json StoreService::entries(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    Json out = Json::array();
    for (const auto& item : at(rid).data.items()) out.push_back(Json::array({item.key(), item.value()}));
    return out;
}

std::size_t StoreService::length(std::uint64_t rid) const {
    std::lock_guard lock(m_mutex);
    return at(rid).data.size();
}

void StoreService::reload(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    Store& store = at(rid);
    store.data = read_file(store.name, store.defaults);
}

void StoreService::save(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    write_file(at(rid));
}

bool StoreService::close(std::uint64_t rid) {
    std::lock_guard lock(m_mutex);
    return m_stores.erase(rid) > 0;
}

std::optional<std::filesystem::path> StoreService::set_aside(const std::string& name) {
    check_bare_name(name);
    std::lock_guard lock(m_mutex);
    for (const auto& [rid, store] : m_stores)
        if (store.name == name) return std::nullopt;
    const auto path = m_folder / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw PluginError("cannot set aside settings file " + path.string() + ": " + errno_text(errno));
    }
    try {
        read_file(name, Json::object());
        return std::nullopt;
    } catch (const PluginError&) {
        // Unreadable: moved below.
    }
    const std::string base = name + ".unreadable-" + utc_stamp();
    auto target = m_folder / base;
    for (int n = 2; ::lstat(target.c_str(), &info) == 0; ++n) target = m_folder / (base + "-" + std::to_string(n));
    if (::rename(path.c_str(), target.c_str()) != 0)
        throw PluginError("cannot set aside settings file " + path.string() + ": " + errno_text(errno));
    sync_folder(m_folder);
    return target;
}

void add_store_commands(PluginHost& host, std::shared_ptr<StoreService> store) {
    using Run = PluginHost::Run;
    auto add = [&](const char* name, auto fn) {
        host.add(std::string("plugin:store|") + name, Run::Ordered,
                 [store, fn](const PluginArgs& args) -> Json { return fn(*store, args); });
    };
    auto rid = [](const PluginArgs& args) { return args.unsigned_integer("rid"); };
    add("load", [](StoreService& s, const PluginArgs& a) -> Json {
        const Json* options = a.find("options");
        return s.load(a.text("path"), options ? *options : Json::object());
    });
    add("get_store", [](StoreService& s, const PluginArgs& a) -> Json {
        const auto found = s.get_store(a.text("path"));
        return found ? Json(*found) : Json(nullptr);
    });
    add("get", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.get(rid(a), a.text("key")); });
    add("set", [rid](StoreService& s, const PluginArgs& a) -> Json {
        s.set(rid(a), a.text("key"), a.required("value"));
        return nullptr;
    });
    add("delete", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.remove(rid(a), a.text("key")); });
    add("has", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.has(rid(a), a.text("key")); });
    add("clear", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.clear(rid(a)), nullptr; });
    add("reset", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.reset(rid(a)), nullptr; });
    add("keys", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.keys(rid(a)); });
    add("values", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.values(rid(a)); });
    add("entries", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.entries(rid(a)); });
    add("length", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.length(rid(a)); });
    add("reload", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.reload(rid(a)), nullptr; });
    add("save", [rid](StoreService& s, const PluginArgs& a) -> Json { return s.save(rid(a)), nullptr; });
    add("set_aside", [](StoreService& s, const PluginArgs& a) -> Json {
        const auto moved = s.set_aside(a.text("path"));
        return moved ? Json(moved->string()) : Json(nullptr);
    });
    host.add("plugin:resources|close", Run::Ordered, [store](const PluginArgs& a) -> Json {
        store->close(a.unsigned_integer("rid"));
        return nullptr;
    });
}

}  // namespace qdb::shell
