#include "db/sqlserver/sqlserver_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "db/error.hpp"

namespace qdb::mssql {

namespace {

// FreeTDS reads a line of at most 255 characters and ends a value at "#"
// or ";": a longer or such a host would reach it cut short.
constexpr std::size_t kLongestHost = 240;

void refuse_for_conf(std::string_view text, std::string_view what) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '#' || c == ';') {
            char literal[16];
            if (c < 0x20 || c == 0x7f)
                std::snprintf(literal, sizeof literal, "'\\u{%x}'", c);
            else
                std::snprintf(literal, sizeof literal, "'%c'", c);
            throw DbError::invalid_input(std::string(what) + " contains illegal character " +
                                         literal);
        }
    }
    if (text.size() > kLongestHost)
        throw DbError::invalid_input(std::string(what) + " is too long (>" +
                                     std::to_string(kLongestHost) + " bytes)");
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

}  // namespace

Encryption encryption_from(const std::optional<std::string>& encrypt) {
    if (encrypt && (*encrypt == "required" || *encrypt == "mandatory")) return Encryption::Required;
    return Encryption::Off;
}

TdsClientConfig sqlserver_config(const ConnectionConfig& profile) {
    TdsClientConfig c;
    c.host = profile.host;
    c.port = profile.port;
    c.user = profile.username;
    c.password = profile.password;
    c.database = non_empty(profile.database);
    c.instance_name = non_empty(profile.instanceName);
    c.app_name = non_empty(profile.appName);
    c.encryption = encryption_from(profile.encrypt);
    c.trust_server_certificate = profile.trustServerCertificate.value_or(true);
    return c;
}

std::string connect_host(const TdsClientConfig& config) {
    return config.host == "." ? std::string("localhost") : config.host;
}

std::string_view freetds_encryption(Encryption level) {
    return level == Encryption::Required ? "require" : "request";
}

std::string conf_section_body(const TdsClientConfig& config, std::chrono::seconds open_bound) {
    const std::string host = connect_host(config);
    refuse_for_conf(host, "host");
    std::string body;
    body += "\thost = " + host + "\n";
    body += "\tport = " + std::to_string(config.port) + "\n";
    body += "\ttds version = 7.4\n";
    body += "\tclient charset = UTF-8\n";
    // Long values whole: the server cuts text and image results at the
    // session's text size, which db-lib sessions start small.
    body += "\ttext size = 2147483647\n";
    body += "\tconnect timeout = " + std::to_string(open_bound.count()) + "\n";
    body += "\tencryption = " + std::string(freetds_encryption(config.encryption)) + "\n";
    if (!config.trust_server_certificate) {
        body += "\tca file = system\n";
        body += "\tcheck certificate hostname = yes\n";
    }
    return body;
}

FreeTdsConf& FreeTdsConf::instance() {
    static FreeTdsConf conf;
    return conf;
}

FreeTdsConf::FreeTdsConf() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quenfeldb-tds.XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw DbError::database(std::string("could not make the FreeTDS folder: ") +
                                std::strerror(errno));
    m_path = std::filesystem::path(pattern) / "freetds.conf";
    std::lock_guard lock(m_mutex);
    write_locked();
    // FreeTDS reads this at every log-in; set once, before the first one.
    ::setenv("FREETDSCONF", m_path.c_str(), 1);
}

FreeTdsConf::~FreeTdsConf() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path.parent_path(), ignored);
}

std::string FreeTdsConf::acquire(const std::string& body) {
    std::lock_guard lock(m_mutex);
    auto [it, added] = m_by_body.try_emplace(body);
    if (added) it->second.name = "qdb" + std::to_string(++m_counter);
    ++it->second.users;
    if (added) write_locked();
    return it->second.name;
}

void FreeTdsConf::release(const std::string& name) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_by_body.begin(); it != m_by_body.end(); ++it) {
        if (it->second.name != name) continue;
        if (--it->second.users == 0) {
            m_by_body.erase(it);
            write_locked();
        }
        return;
    }
}

std::size_t FreeTdsConf::section_count() const {
    std::lock_guard lock(m_mutex);
    return m_by_body.size();
}

void FreeTdsConf::write_locked() {
    // A log-in on another thread reads the file meanwhile: it sees the old
    // or the new file whole, never half of one.
    std::string text = "[global]\n";
    for (const auto& [body, section] : m_by_body) text += "[" + section.name + "]\n" + body;
    const std::filesystem::path next = m_path.string() + ".next";
    {
        std::ofstream out(next, std::ios::trunc);
        out << text;
        if (!out) throw DbError::database("could not write " + next.string());
    }
    ::chmod(next.c_str(), 0600);
    std::filesystem::rename(next, m_path);
}

}  // namespace qdb::mssql
