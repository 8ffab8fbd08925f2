// Opening, checking and restoring MySQL-protocol connections.

#include <errmsg.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "db/error.hpp"
#include "db/mysql/mysql_connection.hpp"
#include "db/mysql/socket_deadline.hpp"
#include "db/pool.hpp"
#include "db/sql_connect.hpp"

namespace qdb::mysql {

namespace {

using Clock = std::chrono::steady_clock;

// The log-in methods that never send the password in clear; a server that
// names another one (mysql_clear_password, dialog, ...) is refused before
// the password leaves the client.
constexpr const char* kLoginMethods = "mysql_native_password,caching_sha2_password,sha256_password";

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (mysql_library_init(0, nullptr, nullptr) != 0)
            throw DbError::database("the MySQL client library could not be initialised");
    });
}

template <class T>
void set_option(MYSQL* m, mysql_option option, const T& value) {
    if (mysql_optionsv(m, option, &value) != 0)
        throw DbError::database("the MySQL client refused a connection option");
}

// Connector/C reports every failed TCP connect with the same text, so a
// refusal (retried by the pool) is told from an unreachable network (reported
// at once) by one more plain connect attempt to the same address.
bool connection_refused(const std::string& host, unsigned int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    bool refused = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int err = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                err = ETIMEDOUT;
                if (poll(&p, 1, 1000) == 1) {
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
            }
        }
        close(fd);
        // Something listens now: let the pool try again at once.
        if (err == 0 || err == ECONNREFUSED) refused = true;
        else return false;
    }
    return refused;
}

void apply_tls(MYSQL* m, TlsMode mode) {
    const my_bool yes = 1;
    switch (mode) {
        case TlsMode::Disabled: break;
        case TlsMode::Preferred:
        case TlsMode::Required:
            // TLS when the server offers it; Required is checked after log-in.
            set_option(m, MYSQL_OPT_SSL_ENFORCE, yes);
            break;
        case TlsMode::VerifyCa:
        case TlsMode::VerifyIdentity:
            // The system's trusted roots. This client verifies the chain and
            // the host name together, so VerifyCa checks the name as well.
            set_option(m, MYSQL_OPT_SSL_ENFORCE, yes);
            set_option(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, yes);
            break;
    }
}

}  // namespace

bool is_client_error(unsigned int err) {
    return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || IS_MARIADB_ERROR(err);
}

std::string error_text(unsigned int err, const char* sqlstate, const char* message,
                       const char* what) {
    if (err == CR_SSL_CONNECTION_ERROR)
        return std::string("error occurred while attempting to establish a TLS connection: ") +
               message;
    // Connector/C's own text often names the method garbled ('ord' for
    // dialog), so it is left out.
    if (err == CR_PLUGIN_NOT_ALLOWED)
        return std::string("error communicating with database: the server asks for a log-in "
                           "method that this client does not use; it logs in only with ") +
               kLoginMethods;
    if (is_client_error(err)) {
        switch (err) {
            case CR_CONNECTION_ERROR:
            case CR_CONN_HOST_ERROR:
            case CR_IPSOCK_ERROR:
            case CR_UNKNOWN_HOST:
            case CR_SERVER_GONE_ERROR:
            case CR_SERVER_LOST:
            case CR_SERVER_LOST_EXTENDED:
            case CR_SERVER_HANDSHAKE_ERR:
            case CR_ERR_NET_READ:
            case CR_ERR_NET_WRITE:
                return std::string("error communicating with database: ") + message;
            default: return std::string(what) + ": " + message;
        }
    }
    return "error returned from database: " + std::to_string(err) + " (" + sqlstate + "): " +
           message;
}

TlsMode tls_mode_from(const std::optional<std::string>& ssl_mode) {
    switch (ssl_mode_from(ssl_mode)) {
        case SslMode::Disable: return TlsMode::Disabled;
        // No "allow" here: TLS when offered is the nearest mode that is not weaker.
        case SslMode::Allow:
        case SslMode::Prefer: return TlsMode::Preferred;
        case SslMode::Require: return TlsMode::Required;
        case SslMode::VerifyCa: return TlsMode::VerifyCa;
        case SslMode::VerifyFull: return TlsMode::VerifyIdentity;
    }
    return TlsMode::Required;
}

ConnectSettings settings_from(const ConnectionConfig& config) {
    require_host_and_user(config);
    ConnectSettings s;
    s.host = config.host;
    s.port = config.port;
    s.user = config.username;
    s.password = config.password;
    if (config.database && !config.database->empty()) s.database = config.database;
    s.tls = tls_mode_from(config.sslMode);
    return s;
}

std::unique_ptr<Connection> Connection::open(std::shared_ptr<const ConnectSettings> settings,
                                             std::chrono::milliseconds within) {
    init_library();
    const auto start = Clock::now();
    std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
    if (!m) throw DbError::database("out of memory while opening a MySQL connection");
    auto tap = std::make_unique<ReplyTap>(m.get());

    const unsigned int tcp = MYSQL_PROTOCOL_TCP;  // "localhost" too, never the socket file
    const unsigned int seconds =
        static_cast<unsigned int>(std::max<long long>(1, (within.count() + 999) / 1000));
    const my_bool no = 0;
    const unsigned int no_local_files = 0;
    set_option(m.get(), MYSQL_OPT_PROTOCOL, tcp);
    set_option(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, seconds);
    set_option(m.get(), MYSQL_OPT_RECONNECT, no);
    // The server must not read the client's files (LOAD DATA LOCAL).
    set_option(m.get(), MYSQL_OPT_LOCAL_INFILE, no_local_files);
    // A packet the library will take at most: the largest a server can be
    // set to send (its max_allowed_packet), not the library's own default.
    const unsigned long max_packet = 1024ul * 1024ul * 1024ul;
    set_option(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, max_packet);
    if (mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0 ||
        mysql_optionsv(m.get(), MARIADB_OPT_RESTRICTED_AUTH, kLoginMethods) != 0)
        throw DbError::database("the MySQL client refused a connection option");
    apply_tls(m.get(), settings->tls);

    // The whole set-up within the bound: a server may drip its greeting or
    // never answer the session statement, each read within any read's time.
    tap->bound_set_up(within);
    const unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS;
    const char* db = settings->database ? settings->database->c_str() : nullptr;
    if (!mysql_real_connect(m.get(), settings->host.c_str(), settings->user.c_str(),
                            settings->password.c_str(), db, settings->port, nullptr, flags)) {
        const unsigned int err = mysql_errno(m.get());
        if (tap->end_set_up() || Clock::now() - start >= within) throw DbError::database(kPoolTimedOut);
        const std::string fault = tap->take_fault();
        if (!fault.empty()) throw DbError::database(malformed_text(fault));
        if ((err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR) &&
            connection_refused(settings->host, settings->port))
            throw ConnectRefused(error_text(err, mysql_sqlstate(m.get()), mysql_error(m.get()),
                                            "connecting"));
        throw DbError::database(
            error_text(err, mysql_sqlstate(m.get()), mysql_error(m.get()), "connecting"));
    }
    if (settings->tls == TlsMode::Required && mysql_get_ssl_cipher(m.get()) == nullptr)
        throw DbError::database(
            "error occurred while attempting to establish a TLS connection: "
            "the server does not support TLS");

    ReplyTap& bound = *tap;
    std::unique_ptr<Connection> conn(new Connection(std::move(settings), m.release(), std::move(tap)));
    try {
        conn->check(mysql_real_query(conn->m_mysql.get(), kSessionSql.data(), kSessionSql.size()),
                    "setting up the session");
        if (!conn->leave_open_transaction()) {
            conn->fail_on_fault();
            // The refusal is ours; only COMMIT's failure is the server's.
            std::string text = "the session starts inside a transaction that COMMIT does not end (the "
                               "server's init_connect opens it)";
            if (mysql_errno(conn->m_mysql.get()) != 0) text += std::string(": ") + mysql_error(conn->m_mysql.get());
            throw DbError::database(std::move(text));
        }
    } catch (const DbError&) {
        if (bound.end_set_up()) throw DbError::database(kPoolTimedOut);
        throw;
    }
    // Shut down even when the answer came in time: the connection is lost.
    if (bound.end_set_up()) throw DbError::database(kPoolTimedOut);
    if (!(conn->server_status() & SERVER_STATUS_AUTOCOMMIT))
        throw DbError::database("the session does not run with autocommit on after it was set");
    return conn;
}

Connection::Connection(std::shared_ptr<const ConnectSettings> settings, MYSQL* handle,
                       std::unique_ptr<ReplyTap> tap)
    : m_settings(std::move(settings)), m_mysql(handle), m_tap(std::move(tap)) {}

Connection::~Connection() { m_cache.clear(); }

bool Connection::answers_within(std::string_view sql, std::chrono::milliseconds bound) {
    MYSQL* m = m_mysql.get();
    // The whole answer, not only its first byte: a server may send a byte
    // and then drip or stall inside the client's reads.
    SocketDeadline deadline(static_cast<int>(mysql_get_socket(m)), bound);
    const char* failed = nullptr;
    if (mysql_send_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        failed = "sending a statement";
    } else if (mysql_read_query_result(m) != 0) {
        failed = "reading a result";
    } else {
        int more = 0;
        do {
            MYSQL_RES* rows = mysql_store_result(m);
            if (rows) mysql_free_result(rows);
            else if (mysql_errno(m) != 0) break;
        } while ((more = mysql_next_result(m)) == 0);
        if (more > 0 || mysql_errno(m) != 0) failed = "reading a result";
    }
    if (deadline.disarm()) {
        m_broken = true;
        return false;
    }
    if (failed) check(1, failed);
    return true;
}

bool Connection::healthy() noexcept { return !m_broken && mysql_ping(m_mysql.get()) == 0; }

bool Connection::restore() noexcept {
    if (m_broken) return false;
    if (!m_touched) return true;
    MYSQL* m = m_mysql.get();
    m_cache.clear();  // the reset closes them on the server
    if (m_database_changed && !m_settings->database) {
        // Only a fresh log-in leaves no database selected; it resets the
        // session as well.
        if (mysql_change_user(m, m_settings->user.c_str(), m_settings->password.c_str(),
                              nullptr) != 0)
            return false;
    } else if (mysql_reset_connection(m) != 0) {
        return false;
    }
    if (!set_up_session()) return false;
    if (m_database_changed && m_settings->database &&
        mysql_select_db(m, m_settings->database->c_str()) != 0)
        return false;
    m_touched = false;
    m_database_changed = false;
    return true;
}

bool Connection::set_up_session() noexcept {
    MYSQL* m = m_mysql.get();
    return mysql_real_query(m, kSessionSql.data(), kSessionSql.size()) == 0 &&
           (server_status() & SERVER_STATUS_AUTOCOMMIT) != 0 && leave_open_transaction();
}

// The server's init_connect may leave the session inside a transaction
// (START TRANSACTION, BEGIN), which autocommit=1 does not end: every edit in
// it would be reported written and lost with the session. COMMIT ends it, as
// autocommit would have; one it cannot end (XA START) fails the set-up.
bool Connection::leave_open_transaction() noexcept {
    if (!in_transaction()) return true;
    static constexpr std::string_view kCommit = "COMMIT";
    return mysql_real_query(m_mysql.get(), kCommit.data(), kCommit.size()) == 0 && !in_transaction();
}

unsigned int Connection::server_status() const noexcept {
    unsigned int status = 0;
    if (mariadb_get_infov(m_mysql.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return 0;
    return status;
}

bool Connection::in_transaction() const noexcept { return (server_status() & SERVER_STATUS_IN_TRANS) != 0; }

bool Connection::no_backslash_escapes() const noexcept {
    return (server_status() & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0;
}

void Connection::fail_on_fault() {
    const std::string fault = m_tap->take_fault();
    if (fault.empty()) return;
    m_broken = true;  // the rest of the refused answer is still on the way
    throw DbError::database(malformed_text(fault));
}

void Connection::fail_without_reason() {
    // Connector/C gives up on some answers it cannot take (one that asks it
    // for more memory than it gets, among them) and sets no error.
    m_broken = true;
    throw DbError::database(malformed_text("the client library could not read it and gave no reason"));
}

bool Connection::bytes_left_unread() const {
    if (m_tap->bytes_ahead() > 0) return true;
    pollfd p{static_cast<int>(mysql_get_socket(m_mysql.get())), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

void Connection::check(int rc, const char* what) {
    if (rc == 0) return;
    fail_on_fault();
    MYSQL* m = m_mysql.get();
    const unsigned int err = mysql_errno(m);
    if (err == 0) fail_without_reason();
    // A server's error is its whole answer: bytes after it put the
    // connection out of step.
    if (is_client_error(err) || bytes_left_unread()) m_broken = true;
    throw DbError::database(error_text(err, mysql_sqlstate(m), mysql_error(m), what));
}

void Connection::fail_stmt(MYSQL_STMT* stmt, const char* what) {
    fail_on_fault();
    const unsigned int err = mysql_stmt_errno(stmt);
    // An error packet read among a result's rows is kept on the connection,
    // not on the statement.
    if (err == 0) check(1, what);
    if (is_client_error(err) || bytes_left_unread()) m_broken = true;
    throw DbError::database(error_text(err, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt), what));
}

void Connection::fail_row(MYSQL_STMT* stmt) {
    try {
        fail_stmt(stmt, "reading a row");
    } catch (const DbError&) {
        // The error packet was the answer's last: nothing is left to read.
        if (!m_broken) m_answer_ended = true;
        throw;
    }
}

}  // namespace qdb::mysql
