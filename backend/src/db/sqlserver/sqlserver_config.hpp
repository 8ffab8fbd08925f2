#pragma once
// Internal to the SQL Server driver: what a profile becomes for FreeTDS.
// Settings that FreeTDS reads only from its configuration file (encryption,
// certificate checks, time-outs) go through one file the process owns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.hpp"

namespace qdb::mssql {

// The ENCRYPTION byte of PRELOGIN. ENCRYPT_NOT_SUP is never announced: a
// server answering ENCRYPT_OFF to it would skip TLS and see the log-in in
// clear.
enum class Encryption {
    Off,       // ENCRYPT_OFF: the log-in under TLS, the rest as the server wants
    Required,  // ENCRYPT_REQ: the whole session under TLS, or no session
};

struct TdsClientConfig {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::string password;
    std::optional<std::string> database;
    std::optional<std::string> instance_name;
    std::optional<std::string> app_name;
    Encryption encryption = Encryption::Off;
    bool trust_server_certificate = true;
};

// The profile's `encrypt`, byte for byte: "required" and "mandatory" demand
// TLS, every other text (absent, "optional", "off", anything) is Off.
Encryption encryption_from(const std::optional<std::string>& encrypt);
TdsClientConfig sqlserver_config(const ConnectionConfig& profile);
// "." is the local machine.
std::string connect_host(const TdsClientConfig& config);

// FreeTDS's words for the level: its "request" sends ENCRYPT_OFF, its
// "require" ENCRYPT_ON, the nearest it has to ENCRYPT_REQ.
std::string_view freetds_encryption(Encryption level);

// The lines of one configuration section (without its header). Throws
// DbError (InvalidInput) for a host that the file could not carry whole.
std::string conf_section_body(const TdsClientConfig& config, std::chrono::seconds open_bound);

// The process's FreeTDS configuration file, in a private folder made on
// first use and named once in FREETDSCONF. Equal settings share a section;
// a section lives while some driver holds it.
class FreeTdsConf {
public:
    static FreeTdsConf& instance();

    // The section name to open with; give it back with release().
    std::string acquire(const std::string& body);
    void release(const std::string& name);

    const std::filesystem::path& path() const { return m_path; }
    // The file's sections, for tests.
    std::size_t section_count() const;

private:
    FreeTdsConf();
    ~FreeTdsConf();
    void write_locked();

    struct Section {
        std::string name;
        std::size_t users = 0;
    };
    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    std::map<std::string, Section> m_by_body;
    std::uint64_t m_counter = 0;
};

}  // namespace qdb::mssql
