// Log-in of the PostgreSQL driver: libpq settings from the profile, the
// log-in on a thread of its own, its failure texts, and the driver's pool.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/crypto.h>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_connect.hpp"

namespace qdb {

namespace {

// The profile replaces these; left in the environment they would fill in a
// value the profile leaves empty (an empty password taken from PGPASSWORD,
// PGHOSTADDR redirecting the connection). Cleared before main, while the
// process still has one thread.
const bool kConnectionEnvironmentCleared = [] {
    for (const char* name :
         {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE",
          "PGSERVICE", "PGSERVICEFILE", "PGSSLMODE", "PGREQUIRESSL", "PGGSSENCMODE",
          "PGTARGETSESSIONATTRS", "PGCONNECT_TIMEOUT", "PGCLIENTENCODING", "PGDATESTYLE", "PGTZ"})
        ::unsetenv(name);
    return true;
}();

constexpr const char* kNoFile = "/nonexistent/quenfeldb";

void ignore_notice(void*, const char*) {}

// libpq prefixes every attempt with "connection to server at ... failed: ";
// the last attempt's own text is what the user needs.
std::string_view attempt_text(std::string_view message) {
    constexpr std::string_view kFailed = " failed: ";
    const auto at = message.rfind(kFailed);
    if (at != std::string_view::npos) message.remove_prefix(at + kFailed.size());
    return pg::first_line(message);
}

// The server's refusals of a log-in under SQLSTATE 57P03 (it cannot take
// connections now) and 53300 (it is full). libpq gives no SQLSTATE for a
// failed log-in, so they are known by their texts.
constexpr std::string_view kWorthWaitingFor[] = {
    "the database system is starting up",
    "the database system is not yet accepting connections",
    "the database system is not accepting connections",  // a standby without hot standby
    "the database system is in recovery mode",
    "the database system is shutting down",
    "too many clients already",
    "too many connections for",  // a role's or a database's limit
    "remaining connection slots are reserved",
};

// A failed log-in as one DbError; refusals the pool should retry are thrown
// as ConnectRefused.
[[noreturn]] void throw_connect_failure(std::string_view message) {
    const auto text = attempt_text(message);
    for (std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
        if (!text.starts_with(severity)) continue;
        const auto server = text.substr(severity.size());
        if (std::any_of(std::begin(kWorthWaitingFor), std::end(kWorthWaitingFor),
                        [&](std::string_view part) { return pg::contains(server, part); }))
            throw ConnectRefused("error returned from database: " + pg::trimmed(server));
        throw DbError::database("error returned from database: " + pg::trimmed(server));
    }
    // libpq's connect_timeout is the rest of the pool's wait: the wait is over.
    if (pg::contains(text, "timeout expired")) throw DbError::database(kPoolTimedOut);
    if (pg::contains(text, std::strerror(ECONNREFUSED)))
        throw ConnectRefused("error communicating with database: " + pg::trimmed(text));
    if (pg::contains(text, "SSL") || pg::contains(text, "certificate"))
        throw DbError::database(
            "error occurred while attempting to establish a TLS connection: " + pg::trimmed(text));
    throw DbError::database("error communicating with database: " + pg::trimmed(text));
}

// One log-in, on a thread of its own that the caller stops waiting for at
// its bound: libpq computes a SCRAM proof inside its connect call, for as
// many iterations as the server names, and none of its time-outs covers that.
struct LogIn {
    std::vector<std::pair<std::string, std::string>> settings;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    pg::ConnHandle conn;

    void run() {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : settings) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        pg::ConnHandle opened(PQconnectdbParams(keys.data(), values.data(), 0));
        // The thread's own random generators, which libpq's TLS set up, go
        // before the caller can see the log-in: the thread is detached, and
        // a program that ends meanwhile would otherwise leave them behind.
        OPENSSL_thread_stop();
        const std::lock_guard lock(mutex);
        if (abandoned) return;  // closed as this returns, after the lock
        conn = std::move(opened);
        done = true;
        finished.notify_one();
    }
};

}  // namespace

namespace pg {

std::string_view libpq_sslmode(const std::optional<std::string>& ssl_mode) {
    switch (ssl_mode_from(ssl_mode)) {
        // "allow" never tries TLS here: it is the plain connection of "disable".
        case SslMode::Disable:
        case SslMode::Allow: return "disable";
        case SslMode::Prefer: return "prefer";
        case SslMode::Require: return "require";
        case SslMode::VerifyCa: return "verify-ca";
        case SslMode::VerifyFull: return "verify-full";
    }
    return "require";
}

ConnectionSettings connection_settings(const ConnectionConfig& config) {
    require_host_and_user(config);
    ConnectionSettings s;
    const auto add = [&s](std::string key, std::string value) {
        s.emplace_back(std::move(key), std::move(value));
    };
    add("host", config.host);
    add("port", std::to_string(config.port));
    add("user", config.username);
    add("password", config.password);
    add("dbname", config.database.value_or("postgres"));
    const auto mode = libpq_sslmode(config.sslMode);
    add("sslmode", std::string(mode));
    if (mode == "verify-ca" || mode == "verify-full") {
        // Roots: PGSSLROOTCERT, else libpq's own file, else the system's bundle.
        const char* home = std::getenv("HOME");
        const bool own_file =
            home && std::filesystem::exists(std::filesystem::path(home) / ".postgresql/root.crt");
        if (!std::getenv("PGSSLROOTCERT") && !own_file &&
            std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"))
            add("sslrootcert", "/etc/ssl/certs/ca-certificates.crt");
    } else {
        // libpq would verify against a root file found on disk; these modes never verify.
        add("sslrootcert", kNoFile);
    }
    add("gssencmode", "disable");
    add("passfile", kNoFile);
    add("client_encoding", "UTF8");
    std::string options = "-c DateStyle=ISO,\\ MDY -c TimeZone=UTC -c extra_float_digits=2";
    if (const char* extra = std::getenv("PGOPTIONS"); extra && *extra) {
        options += ' ';
        options += extra;
    }
    add("options", options);
    if (config.appName && !config.appName->empty()) add("application_name", *config.appName);
    return s;
}

std::unique_ptr<PgSession> open_session(const ConnectionSettings& settings,
                                        std::chrono::milliseconds time_left, Dialect dialect) {
    auto login = std::make_shared<LogIn>();
    login->settings = settings;
    const auto seconds = std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(time_left).count());
    login->settings.emplace_back("connect_timeout", std::to_string(seconds));
    try {
        std::thread([login] { login->run(); }).detach();
    } catch (const std::system_error&) {
        throw DbError::database("error communicating with database: no thread for the log-in");
    }
    ConnHandle conn;
    {
        std::unique_lock lock(login->mutex);
        if (!login->finished.wait_for(lock, time_left, [&] { return login->done; })) {
            login->abandoned = true;  // it closes its connection itself when it ends
            throw DbError::database(kPoolTimedOut);
        }
        conn = std::move(login->conn);
    }
    if (!conn) throw DbError::database("error communicating with database: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) throw_connect_failure(PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    return std::make_unique<PgSession>(std::move(conn), dialect);
}

}  // namespace pg

PostgresDriver PostgresDriver::connect(const ConnectionConfig& config, PoolSettings settings) {
    (void)kConnectionEnvironmentCleared;
    auto connection = std::make_shared<const pg::ConnectionSettings>(pg::connection_settings(config));
    SessionPool::Hooks hooks;
    const auto dialect = config.driver == DriverType::CockroachDb ? pg::Dialect::Cockroach : pg::Dialect::Postgres;
    hooks.open_within = [connection, dialect](std::chrono::milliseconds left) {
        return pg::open_session(*connection, left, dialect);
    };
    hooks.is_healthy = pg::session_is_healthy;
    hooks.reset = pg::session_reset;
    auto pool = SessionPool::create(std::move(hooks), std::move(settings));
    pool->acquire();  // the first connection goes back at once and stays idle
    return PostgresDriver(std::move(pool), dialect == pg::Dialect::Cockroach);
}

std::size_t PostgresDriver::open_connections() const { return m_pool->size(); }

}  // namespace qdb
