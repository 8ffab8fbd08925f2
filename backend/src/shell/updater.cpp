#include "shell/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/app_config.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"

namespace qdb::shell {
namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kPackageLimit = std::size_t{1} << 30;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Download {
    std::string body;
    std::size_t limit;
    std::function<void(std::size_t)> on_chunk;
    bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t length = size * count;
    if (download->body.size() + length > download->limit) {
        download->too_large = true;
        return 0;  // stops the transfer
    }
    download->body.append(data, length);
    if (download->on_chunk) download->on_chunk(length);
    return length;
}

// GET over https (plain http only when the test settings allow it).
std::string fetch(const UpdaterSettings& settings, const std::string& url, std::size_t limit, const char* what,
                  const std::function<void(std::size_t)>& on_chunk = {},
                  const std::function<void(std::optional<std::uint64_t>)>& on_length = {}) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, CurlDeleter> curl(ready ? curl_easy_init() : nullptr);
    if (!curl) throw PluginError(std::string("cannot start the download of the ") + what);
    Download download{{}, limit, on_chunk};
    bool length_sent = false;
    const char* protocols = settings.allow_plain_http ? "http,https" : "https";
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "quenfeldb-updater");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
    if (on_length) {
        // The announced length, once, before the first piece.
        download.on_chunk = [&, chunk = on_chunk](std::size_t n) {
            if (!length_sent) {
                length_sent = true;
                curl_off_t length = -1;
                curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                on_length(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                      : std::nullopt);
            }
            if (chunk) chunk(n);
        };
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (download.too_large) throw PluginError(std::string("the ") + what + " is too large");
    if (rc != CURLE_OK)
        throw PluginError(std::string("cannot download the ") + what + ": " +
                          (error[0] ? error : curl_easy_strerror(rc)));
    if (on_length && !length_sent) on_length(std::uint64_t{0});
    return std::move(download.body);
}

void replace_file(const std::filesystem::path& target, const std::string& content) {
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::string pattern = (folder / ("." + target.filename().string() + ".update.XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw PluginError("cannot install the update: " + std::string(std::strerror(errno)));
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(pattern.c_str());
        throw PluginError("cannot install the update: " + std::string(std::strerror(error)));
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        ::unlink(pattern.c_str());
        throw PluginError("cannot install the update: " + std::string(std::strerror(errno)));
    }
    // A running program keeps its old file open; the new one takes the name at once.
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        throw PluginError("cannot install the update: " + std::string(std::strerror(error)));
    }
}

std::string member_text(const Json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw PluginError(std::string("the update manifest has no text member ") + key + where);
    return it->get<std::string>();
}

}  // namespace

UpdaterSettings default_updater_settings(std::filesystem::path program) {
    UpdaterSettings settings;
    settings.endpoint = std::string(kUpdateServer) + std::string(kUpdateManifestPath);
    settings.public_key = std::string(kUpdaterPublicKey);
    settings.current_version = std::string(kVersion);
    settings.platform = std::string(kUpdaterPlatform);
    settings.install_path = std::move(program);
    return settings;
}

Updater::Updater(UpdaterSettings settings) : m_settings(std::move(settings)) {}

Json Updater::check() {
    const std::string text = fetch(m_settings, m_settings.endpoint, kManifestLimit, "update manifest");
    const Json manifest = Json::parse(text, nullptr, false);
    if (!manifest.is_object()) throw PluginError("the update manifest is not a JSON object");
    const std::string version_text = member_text(manifest, "version", "");
    const auto offered = parse_semver(version_text);
    if (!offered) throw PluginError("the update manifest's version " + version_text + " is not a semantic version");
    const auto current = parse_semver(m_settings.current_version);
    if (!current) throw PluginError("the program's version is not a semantic version");
    if (compare(*offered, *current) <= 0) return nullptr;

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(m_settings.platform))
        throw PluginError("the update manifest has no entry for " + m_settings.platform);
    const Json& entry = (*platforms)[m_settings.platform];
    if (!entry.is_object()) throw PluginError("the update manifest's entry for " + m_settings.platform + " is not an object");
    const std::string where = " for " + m_settings.platform;
    Offer offer{version_text, member_text(entry, "url", where.c_str()), member_text(entry, "signature", where.c_str())};

    Json update = Json::object();
    {
        std::lock_guard lock(m_mutex);
        const auto rid = m_next_rid++;
        m_offers[rid] = std::move(offer);
        update["rid"] = rid;
    }
    update["currentVersion"] = m_settings.current_version;
    update["version"] = version_text;
    const auto date = manifest.find("pub_date");
    update["date"] = date != manifest.end() && date->is_string() ? *date : Json(nullptr);
    const auto notes = manifest.find("notes");
    update["body"] = notes != manifest.end() && notes->is_string() ? *notes : Json(nullptr);
    update["rawJson"] = manifest;
    return update;
}

void Updater::download_and_install(std::uint64_t rid, const std::function<void(const Json&)>& on_event) {
    Offer offer;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_offers.find(rid);
        if (it == m_offers.end()) throw PluginError("update " + std::to_string(rid) + " is not known");
        offer = it->second;
    }
    // Checked before anything is downloaded: a bad key is the program's fault, not the package's.
    const MinisignKey key = parse_minisign_key(base64_decode(m_settings.public_key));
    std::string signature;
    try {
        signature = base64_decode(offer.signature);
    } catch (const SignatureError&) {
        throw PluginError("the update's signature is not valid Base64");
    }
    const std::string package = fetch(
        m_settings, offer.url, kPackageLimit, "update package",
        [&](std::size_t n) { on_event(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); },
        [&](std::optional<std::uint64_t> length) {
            on_event(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
        });
    on_event(Json{{"event", "Finished"}});
    try {
        verify_minisign(key, signature, package);
    } catch (const SignatureError& error) {
        throw PluginError(std::string("the update was not installed: ") + error.what());
    }
    replace_file(m_settings.install_path, package);
    std::lock_guard lock(m_mutex);
    m_offers.erase(rid);
}

void add_updater_commands(PluginHost& host, std::shared_ptr<Updater> updater, ChannelSink channels) {
    using Run = PluginHost::Run;
    host.add("plugin:updater|check", Run::Background, [updater](const PluginArgs&) { return updater->check(); });
    host.add("plugin:updater|download_and_install", Run::Background,
             [updater, channels](const PluginArgs& args) -> Json {
                 const auto channel = args.channel("onEvent");
                 updater->download_and_install(args.unsigned_integer("rid"),
                                               [&](const Json& event) { channels(channel, event); });
                 return nullptr;
             });
}

}  // namespace qdb::shell
