#include "db/sqlserver/tds_client.hpp"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "db/driver.hpp"
#include "db/error.hpp"
#include "db/sql_helpers.hpp"
#include "db/sqlserver/dblib_request.hpp"
#include "db/sqlserver/left_calls.hpp"
#include "db/sqlserver/tls_probe.hpp"

namespace qdb::mssql {

namespace {

// Wire type codes that db-lib's header leaves out.
constexpr int kUnique = 36;
constexpr int kVariant = 98;
constexpr int kUdt = 240;
constexpr int kXml = 241;

constexpr std::string_view kMoreThanItsAnswer = "the server sent more than its answer";
// While a call of the connection is left to its thread (see LeftCalls).
constexpr const char* kStillRunningText =
    "Protocol error: an earlier request to this server as this user never came back from db-lib, and its "
    "thread still runs; no other is made until it ends";

using Clock = std::chrono::steady_clock;
// How long a request may take to come back once its socket is shut down:
// db-lib then fails every read at once, unless it loops without one.
constexpr std::chrono::milliseconds kComeBack{500};

// What a loan's end sends for a transaction a user's statement may have left.
constexpr std::string_view kRollbackSql = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

constexpr std::string_view kSessionSql =
    "SET ANSI_NULLS ON; SET ANSI_NULL_DFLT_ON ON; SET ANSI_PADDING ON; SET ANSI_WARNINGS ON; "
    "SET CONCAT_NULL_YIELDS_NULL ON; SET QUOTED_IDENTIFIER ON; SET IMPLICIT_TRANSACTIONS OFF";

// The messages of a session being opened, found through the opening thread.
thread_local Messages* t_opening = nullptr;

Messages* messages_of(DBPROCESS* p) {
    if (p) {
        if (auto* client = reinterpret_cast<TdsClient*>(dbgetuserdata(p))) return &client->messages();
    }
    return t_opening;
}

int on_error(DBPROCESS* p, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    (void)severity;
    if (Messages* m = messages_of(p); m && !m->client_error) {
        m->client_code = dberr;
        m->os_error = oserr;
        std::string text = dberrstr ? dberrstr : "db-lib error";
        if (oserr > 0 && oserrstr && *oserrstr) text += std::string(" (") + oserrstr + ")";
        m->client_error = std::move(text);
    }
    // Fail the call; never end the process, whatever db-lib's default.
    return INT_CANCEL;
}

int on_message(DBPROCESS* p, DBINT msgno, int msgstate, int severity, char* msgtext,
               char* srvname, char* procname, int line) {
    // Severity 10 and below is information ("Changed database context ...").
    if (severity <= 10) return 0;
    if (Messages* m = messages_of(p); m && !m->server_error) {
        m->server_error = "Token error: '" + std::string(msgtext ? msgtext : "") + "' on server " +
                          (srvname ? srvname : "") + " executing " + (procname ? procname : "") +
                          " on line " + std::to_string(line) + " (code: " + std::to_string(msgno) +
                          ", state: " + std::to_string(msgstate) +
                          ", class: " + std::to_string(severity) + ")";
    }
    return 0;
}

// Asked once a second with nothing received while a session waits for the
// server; a yes cancels the wait and db-lib's time-out error (answered
// INT_CANCEL) closes the socket. A server that trickles never lets db-lib
// ask: TdsClient::run() shuts the socket down.
int check_interrupt(void* p) {
    auto* client = reinterpret_cast<TdsClient*>(dbgetuserdata(static_cast<DBPROCESS*>(p)));
    return client && client->should_stop() ? TRUE : FALSE;
}

int handle_interrupt(void*) { return INT_CANCEL; }

void init_dblib() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (dbinit() == FAIL) throw DbError::database("FreeTDS db-lib could not start");
        dberrhandle(on_error);
        dbmsghandle(on_message);
        dbsetversion(DBVERSION_74);
    });
}

// Failures of the network below the session: the connection is gone.
bool is_io_error(int code) {
    return code == SYBEREAD || code == SYBEWRIT || code == SYBESEOF || code == SYBEDDNE ||
           code == SYBECLOS || code == SYBETIME || code == SYBESOCK;
}

struct Scoped {
    explicit Scoped(Messages& m) : saved(t_opening) { t_opening = &m; }
    ~Scoped() { t_opening = saved; }
    Messages* saved;
};

// One dbopen, on the session's worker. db-lib reads a log-in answer it
// cannot parse as another token's and loops on it for good once the socket
// has closed (a FEATUREEXTACK in place of LOGINACK): past the bound (with a
// margin for db-lib's own time-out of the same length) the caller answers,
// and the worker closes what it opened if it ever returns.
struct LoginAttempt {
    std::unique_ptr<LOGINREC, LoginDeleter> login;
    std::string section;
    Messages opening;  // read by the caller only once the log-in returned
    DBPROCESS* proc = nullptr;
    std::shared_ptr<const void> left;  // set once the log-in is left to its thread

    static constexpr std::chrono::seconds kLoginMargin{1};

    void run() {
        DBPROCESS* opened = nullptr;
        {
            Scoped scope(opening);
            opened = dbopen(login.get(), section.c_str());
        }
        if (!SessionWorker::for_caller([&] { proc = opened; }) && opened) dbclose(opened);
    }
};

std::string resolver_refusal(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return ::gai_strerror(rc);
    const bool none = found == nullptr;
    ::freeaddrinfo(found);
    return none ? "could not resolve to any address" : std::string();
}

}  // namespace

std::string tds_type_name(int type, bool nullable) {
    // db-lib reports the wire type folded into its own, and nullable
    // integers, floats and dates by their size: the name is rebuilt from
    // the folded type and the column's nullability.
    switch (type) {
        case SYBBIT: return nullable ? "Bitn" : "Bit";
        case SYBINT1: return nullable ? "Intn" : "Int1";
        case SYBINT2: return nullable ? "Intn" : "Int2";
        case SYBINT4: return nullable ? "Intn" : "Int4";
        case SYBINT8: return nullable ? "Intn" : "Int8";
        case SYBREAL: return nullable ? "Floatn" : "Float4";
        case SYBFLT8: return nullable ? "Floatn" : "Float8";
        case SYBMONEY: return "Money";
        case SYBMONEY4: return nullable ? "Money" : "Money4";
        case SYBDATETIME: return nullable ? "Datetimen" : "Datetime";
        case SYBDATETIME4: return nullable ? "Datetimen" : "Datetime4";
        case SYBDECIMAL: return "Decimaln";
        case SYBNUMERIC: return "Numericn";
        case SYBMSDATE: return "Daten";
        case SYBMSTIME: return "Timen";
        case SYBMSDATETIME2: return "Datetime2";
        case SYBMSDATETIMEOFFSET: return "DatetimeOffsetn";
        case kUnique: return "Guid";
        // char, varchar, nchar and nvarchar all arrive as one character
        // type, binary and varbinary as one, text, ntext and xml as one.
        case SYBCHAR:
        case SYBVARCHAR: return "NVarchar";
        case SYBTEXT:
        case SYBNTEXT: return "NText";
        case SYBBINARY:
        case SYBVARBINARY: return "BigVarBin";
        case SYBIMAGE: return "Image";
        case kVariant: return "SSVariant";
        case kUdt: return "Udt";
        case kXml: return "Xml";
        case SYBVOID: return "Null";
        default: return "Unknown";
    }
}

TdsClient::TdsClient(std::unique_ptr<DBPROCESS, DbprocDeleter> proc, int socket,
                     std::unique_ptr<SessionWorker> worker)
    : m_proc(std::move(proc)), m_socket(socket), m_worker(std::move(worker)) {
    dbsetuserdata(m_proc.get(), reinterpret_cast<BYTE*>(this));
    if (const char* name = dbname(m_proc.get())) m_home = name;
}

TdsClient::~TdsClient() {
    // Nothing runs on the session once its handle goes (a worker left to a
    // request is the one running this).
    m_worker.reset();
    m_proc.reset();
    if (m_socket >= 0) ::close(m_socket);
}

std::shared_ptr<TdsClient> TdsClient::open(const TdsClientConfig& config, const std::string& section,
                                           std::chrono::milliseconds open_bound,
                                           std::chrono::milliseconds own_bound,
                                           std::shared_ptr<const std::atomic<bool>> stop) {
    init_dblib();
    const std::string host = connect_host(config);
    if (host.empty()) throw DbError::database("TCP connect failed: could not resolve to any address");
    // db-lib names a name it cannot resolve only as an unknown host: ask the
    // resolver first, for its own words.
    if (std::string refusal = resolver_refusal(host); !refusal.empty())
        throw DbError::database("TCP connect failed: " + refusal);

    // Where and as whom: the log-ins a left one keeps from starting.
    const std::string connection =
        host + '\n' + std::to_string(config.port) + '\n' + config.instance_name.value_or("") + '\n' + config.user;
    if (LeftCalls::running(connection))
        throw DbError::database("SQL Server handshake failed: " + std::string(kStillRunningText));

    std::unique_ptr<LOGINREC, LoginDeleter> login(dblogin());
    if (!login) throw DbError::database("SQL Server handshake failed: out of memory");
    // C strings: a NUL would cut the setting and log in as someone else.
    refuse_nul(config.user, "username");
    refuse_nul(config.password, "password");
    DBSETLUSER(login.get(), config.user.c_str());
    DBSETLPWD(login.get(), config.password.c_str());
    DBSETLCHARSET(login.get(), "UTF-8");
    if (config.database) {
        refuse_nul(*config.database, "database");
        DBSETLDBNAME(login.get(), config.database->c_str());
    }
    if (config.app_name) {
        refuse_nul(*config.app_name, "appName");
        DBSETLAPP(login.get(), config.app_name->c_str());
    }

    std::unique_ptr<SessionWorker> worker;
    try {
        worker = std::make_unique<SessionWorker>();
    } catch (const std::system_error& e) {
        throw DbError::database(std::string("SQL Server handshake failed: no thread for the log-in (") + e.what() +
                                ")");
    }
    auto attempt = std::make_shared<LoginAttempt>();
    attempt->login = std::move(login);
    attempt->section = section;
    SessionWorker::Wait wait;
    wait.deadline = Clock::now() + open_bound + LoginAttempt::kLoginMargin;
    wait.stop = stop.get();
    // The job holds the attempt: a log-in left to the worker keeps it.
    const auto ended = worker->run([attempt] { attempt->run(); }, wait);
    if (worker->abandoned()) attempt->left = LeftCalls::leave(connection);
    switch (ended) {
        case SessionWorker::Ended::Done: break;
        case SessionWorker::Ended::Stop: throw DbError::database(kDisconnectedText);
        case SessionWorker::Ended::Bound:
            throw DbError::database("SQL Server handshake failed: the log-in did not end within " +
                                    std::to_string(std::chrono::ceil<std::chrono::seconds>(open_bound).count()) +
                                    " s");
    }
    DBPROCESS* proc = attempt->proc;
    const Messages& opening = attempt->opening;
    if (!proc) {
        if (opening.client_code == SYBECONN || opening.client_code == SYBESOCK) {
            const std::string os = opening.os_error > 0 ? std::strerror(opening.os_error)
                                                        : opening.client_error.value_or("");
            throw DbError::database("TCP connect failed: " + os);
        }
        std::string text = opening.server_error.value_or(
            opening.client_error.value_or("the server closed the connection"));
        // db-lib says only that the connection failed, naming our private
        // section: PRELOGIN or TLS went wrong, and our own handshake says why.
        if (!opening.server_error && opening.client_code == SYBEFCON) {
            if (auto cause = tls_failure_cause(config, host, open_bound)) text = std::move(*cause);
        }
        for (auto at = text.find("(" + section + ")"); at != std::string::npos; at = text.find("(" + section + ")"))
            text.replace(at, section.size() + 2, "(" + host + ":" + std::to_string(config.port) + ")");
        throw DbError::database("SQL Server handshake failed: " + text);
    }
    std::unique_ptr<DBPROCESS, DbprocDeleter> owned(proc);
    const int socket = ::fcntl(dbiordesc(proc), F_DUPFD_CLOEXEC, 0);
    if (socket < 0)
        throw DbError::database(std::string("SQL Server handshake failed: ") + std::strerror(errno));
    std::shared_ptr<TdsClient> client(new TdsClient(std::move(owned), socket, std::move(worker)));
    client->m_stop = std::move(stop);
    client->m_own_bound = own_bound;
    client->m_connection = connection;
    dbsetinterrupt(proc, check_interrupt, handle_interrupt);
    // db-lib logs in without the ODBC flag, so the server would keep its
    // old session defaults (ANSI_NULLS and QUOTED_IDENTIFIER off, which
    // also refuse writes to tables with filtered indexes): set what every
    // ODBC and OLE DB client gets.
    try {
        client->set_answer_bound(open_bound);
        client->batch(std::string(kSessionSql));
        client->set_answer_bound(std::nullopt);
    } catch (const DbError& e) {
        // A disconnect meanwhile answers as every call does.
        if (client->m_stopped == Stopped::Stop) throw;
        throw DbError::database("SQL Server handshake failed: " + e.message());
    }
    if (client->answer_left_over())
        throw DbError::database("SQL Server handshake failed: Protocol error: " + std::string(kMoreThanItsAnswer));
    return client;
}

void TdsClient::set_answer_bound(std::optional<std::chrono::milliseconds> bound) { m_bound = bound; }

bool TdsClient::should_stop() {
    // A request being sent is sent whole: db-lib frees one it failed to
    // send only while the session lives. Once the call is cut, only a
    // server that takes none of its bytes for the bound ends it.
    if (m_sending.load()) return m_stopped != Stopped::No && send_stalled();
    // An edit's wait once the stop is set is the cut's to end (run()).
    if (m_stop && m_stop->load() && !m_edit) {
        m_stopped = Stopped::Stop;
        return true;
    }
    if (m_deadline && Clock::now() >= *m_deadline) {
        m_stopped = Stopped::Bound;
        return true;
    }
    return false;
}

std::string TdsClient::stopped_text(Stopped why) const {
    return why == Stopped::Stop ? std::string(kDisconnectedText) : no_answer_text(m_call_bound);
}

std::uint64_t TdsClient::acked() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(m_socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return 0;
    return info.tcpi_bytes_acked;
}

bool TdsClient::send_stalled() {
    const auto now = Clock::now();
    if (const auto a = acked(); a != m_send_acked) {
        m_send_acked = a;
        m_send_moved = now;
    }
    return now - m_send_moved >= m_own_bound;
}

void TdsClient::run(std::function<void()> work, const bool* handing_back) {
    // Not reached: a lost session is never lent again.
    if (m_worker->abandoned()) throw DbError::database("Protocol error: the session's last request never ended");
    if (LeftCalls::running(m_connection)) {
        m_doubtful = true;
        throw DbError::database(kStillRunningText);
    }
    m_handed_back.reset();
    m_went_out = false;
    m_edit = edit;
    m_stopped = Stopped::No;
    m_deadline.reset();
    if (m_bound) {
        m_call_bound = *m_bound;
        m_deadline = Clock::now() + *m_bound;
    }
    SessionWorker::Wait wait;
    wait.deadline = m_deadline;
    wait.stop = m_stop.get();
    wait.come_back = kComeBack;
    // An edit whose request has begun to go out answers with the server's
    // answer, disconnect or not, unless none comes within the bound.
    if (edit) wait.after_stop = m_own_bound;
    // A USE is followed at once by its statement, and a user's statement
    // not run with its hand-back by the rollback of that.
    wait.more_follows = m_more_follows || (!handing_back && may_hold_transaction && !ran_user_batch);
    m_more_follows = false;
    wait.cut = [this](SessionWorker::Ended why) {
        // Set before the shutdown: the failure it causes names the cause.
        m_stopped = why == SessionWorker::Ended::Stop ? Stopped::Stop : Stopped::Bound;
        m_doubtful = true;
        // A request being sent goes out whole first: the worker shuts the
        // socket down once it is sent (send_rpc()), and the call is left to
        // it meanwhile.
        if (!m_sending.load()) ::shutdown(m_socket, SHUT_RDWR);
    };
    // The job holds the session: a request left to the worker keeps it alive.
    const auto ended = m_worker->run([self = shared_from_this(), work = std::move(work)] { work(); }, wait);
    if (m_worker->abandoned()) m_left = LeftCalls::leave(m_connection);
    // A request cut short never answers success, whatever db-lib made of
    // it; cut only while handing back, its statement has answered.
    if (ended != SessionWorker::Ended::Done && !(handing_back && *handing_back)) {
        std::string text = stopped_text(ended == SessionWorker::Ended::Stop ? Stopped::Stop : Stopped::Bound);
        // Once its request began to go out, the server may have made it.
        if (edit && m_went_out) text += "; the edit may have been written";
        throw DbError::database(text);
    }
}

void TdsClient::going_out() {
    // Disconnected before the request went out: it never does.
    if (m_stop && m_stop->load()) {
        m_stopped = Stopped::Stop;
        throw DbError::database(kDisconnectedText);
    }
    m_went_out = true;
}

void TdsClient::fail(const char* what) {
    std::string text;
    if (const Stopped why = m_stopped; why != Stopped::No)
        text = stopped_text(why);
    else if (m_messages.server_error)
        text = *m_messages.server_error;
    else if (m_messages.client_error && (is_io_error(m_messages.client_code) || dbdead(raw())))
        text = "An error occured during the attempt of performing I/O: " + *m_messages.client_error;
    else if (m_messages.client_error)
        text = "Protocol error: " + *m_messages.client_error;
    else if (dbdead(raw()) && std::string_view(what) == "dbrpcsend")
        text = lost_text();
    else
        text = std::string("Protocol error: ") + what + " failed";
    // Past a failure of our own reading, what the session holds next is
    // anyone's guess: it is not lent again (an error the server sent is its
    // answer, and the session stays sound, unless that answer too came
    // from what the last one left).
    if (m_stopped != Stopped::No || !m_messages.server_error) m_doubtful = true;
    if (m_taken_at_start && taken() == m_taken_at_start) m_doubtful = true;
    m_messages.clear();
    // A half-read answer would meet the next statement: drop it.
    if (!dbdead(raw())) dbcancel(raw());
    throw DbError::database(text);
}

std::string TdsClient::lost_text() const {
    // db-lib closes a session whose reset its read sees while it sends
    // without a word: the link is lost all the same, in db-lib's words
    // for a failed send.
    std::string text = "An error occured during the attempt of performing I/O: Write to the server failed";
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error > 0)
        text += std::string(" (") + std::strerror(error) + ")";
    return text;
}

void TdsClient::answer_unfit() {
    m_doubtful = true;
    throw DbError::database("Protocol error: the server's answer does not fit the request");
}

void TdsClient::check(RETCODE rc, const char* what) {
    if (rc == FAIL) fail(what);
}

bool TdsClient::answer_left_over() const {
    if (dbdead(raw())) return false;
    // A closed socket reads as zero bytes: that is the next call's I/O error.
    char byte;
    return ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::optional<std::uint64_t> TdsClient::taken(bool* unread_left) const {
    // What arrived first, then what waits unread: bytes arriving between
    // the two count as unread, so the figure is never past what db-lib has
    // taken. (Counted the other way round, the next answer arriving just
    // then passed for bytes db-lib had read.)
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(m_socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    int queued = 0;
    if (::ioctl(m_socket, FIONREAD, &queued) != 0 || queued < 0) return std::nullopt;
    const auto unread = static_cast<std::uint64_t>(queued);
    if (unread_left) *unread_left = unread > 0;
    return info.tcpi_bytes_received > unread ? info.tcpi_bytes_received - unread : 0;
}

void TdsClient::begin_call() {
    // What the last request left unread would be taken for this one's answer.
    if (answer_left_over()) {
        m_doubtful = true;
        throw DbError::database("Protocol error: " + std::string(kMoreThanItsAnswer));
    }
    m_messages.clear();
    // db-lib reads only inside a call: where the last whole answer ended,
    // this one starts.
    m_taken_at_start = m_taken_at_end ? m_taken_at_end : taken();
    m_taken_at_end.reset();
    m_unread_at_end = false;
}

void TdsClient::end_call() {
    // A correct server answers after the request, so db-lib reads at least
    // its last packet from the socket (over TLS too). An answer read whole
    // from db-lib's own buffer is what the last answer's packet held past
    // its end.
    const auto now_taken = taken(&m_unread_at_end);
    if (m_taken_at_start && now_taken && *now_taken <= *m_taken_at_start) {
        m_doubtful = true;
        throw DbError::database("Protocol error: " + std::string(kMoreThanItsAnswer));
    }
    m_taken_at_end = now_taken;
}

std::uint64_t TdsClient::batch(const std::string& sql) {
    std::uint64_t count = 0;
    run([this, sql, &count] {
        const std::uint64_t n = batch_now(sql);
        for_caller([&] { count = n; });
    });
    return count;
}

std::uint64_t TdsClient::batch_now(const std::string& sql) {
    begin_call();
    // Before dbcmd: a text dbcmd took and dbsqlexec never sent would go
    // out ahead of the next one.
    going_out();
    check(dbcmd(raw(), sql.c_str()), "dbcmd");
    check(dbsqlexec(raw()), "dbsqlexec");
    std::uint64_t count = 0;
    RETCODE rc;
    while ((rc = dbresults(raw())) == SUCCEED) {
        // Asked for rows where there are none, db-lib would read on into
        // the next statement's count.
        if (dbnumcols(raw()) > 0)
            while (dbnextrow(raw()) != NO_MORE_ROWS) {
            }
        if (DBCOUNT(raw()) > 0) count += static_cast<std::uint64_t>(DBCOUNT(raw()));
    }
    // A server that acknowledges our cancel ends the batch cleanly: still no success.
    if (rc == FAIL || m_messages.server_error || m_stopped != Stopped::No) fail("dbresults");
    end_call();
    return count;
}

void TdsClient::send_rpc(const Statement& original) {
    const Statement statement = inline_empty_texts(original);
    begin_call();
    // Cut already: nothing to build that a dead session could not free.
    if (m_stopped != Stopped::No) fail("dbrpcinit");
    DBPROCESS* p = raw();
    check(dbrpcinit(p, "sp_executesql", 0), "dbrpcinit");
    // db-lib frees the request it builds once dbrpcsend succeeds, and
    // otherwise only on a reset, which it refuses once the session is dead
    // (dbclose leaves it): a failure on a live session drops it here, a
    // cut waits for a send under way (see run()), and a send that killed
    // the session (the server reset the connection) leaves it to
    // DbLibRequest.
    struct PendingRpc {
        DBPROCESS* proc;
        std::atomic<bool>& sending;
        bool sent = false;
        std::vector<DbLibRequest::Param> params;  // as given to dbrpcparam
        std::optional<DbLibRequest> request;
        ~PendingRpc() {
            sending.store(false);
            if (sent) return;
            if (!dbdead(proc))
                dbrpcinit(proc, "", DBRPCRESET);
            else if (request)
                request->drop(proc);
        }
    } pending{p, m_sending, false, {}, {}};
    auto add_param = [&](const char* name, int type, DBINT len, BYTE* value) {
        check(dbrpcparam(p, name, 0, type, -1, len, value), "dbrpcparam");
        pending.params.push_back({name, type, len == 0 ? nullptr : value});
    };
    const std::string declarations = param_declarations(statement.params);
    auto text_param = [&](const char* name, const std::string& text) {
        // db-lib sends these as nvarchar(max), whole, UTF-8 turned to UTF-16.
        add_param(name, SYBNTEXT, static_cast<DBINT>(text.size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(text.data())));
    };
    text_param("@stmt", statement.sql);
    if (!statement.params.empty()) text_param("@params", declarations);
    std::vector<std::string> names;
    names.reserve(statement.params.size());
    for (std::size_t i = 0; i < statement.params.size(); ++i) names.push_back("@P" + std::to_string(i + 1));
    // dbrpcparam keeps pointers to the values until dbrpcsend.
    std::vector<std::int64_t> ints(statement.params.size());
    std::vector<double> floats(statement.params.size());
    std::vector<unsigned char> bits(statement.params.size());
    for (std::size_t i = 0; i < statement.params.size(); ++i) {
        const char* name = names[i].c_str();
        const SqlServerParam& v = statement.params[i];
        switch (v.index()) {
            case 0: add_param(name, SYBINT4, 0, nullptr); break;
            case 1:
                bits[i] = std::get<bool>(v) ? 1 : 0;
                add_param(name, SYBBIT, -1, &bits[i]);
                break;
            case 2:
                ints[i] = std::get<std::int64_t>(v);
                add_param(name, SYBINT8, -1, reinterpret_cast<BYTE*>(&ints[i]));
                break;
            case 3:
                floats[i] = std::get<double>(v);
                add_param(name, SYBFLT8, -1, reinterpret_cast<BYTE*>(&floats[i]));
                break;
            default: text_param(name, std::get<std::string>(v)); break;
        }
    }
    pending.request.emplace(p, "sp_executesql", pending.params);
    going_out();
    m_send_acked = acked();
    m_send_moved = Clock::now();
    m_sending.store(true);
    // Cut meanwhile: either the cut sees the send and leaves the socket to
    // it, or this sees the cut and sends nothing.
    if (const Stopped why = m_stopped; why != Stopped::No) throw DbError::database(stopped_text(why));
    const RETCODE sent = dbrpcsend(p);
    m_sending.store(false);
    pending.sent = sent != FAIL;
    // Cut while it went out: what the cut left undone.
    if (m_stopped != Stopped::No) ::shutdown(m_socket, SHUT_RDWR);
    check(sent, "dbrpcsend");
    check(dbsqlok(p), "dbsqlok");
}

TdsClient::Outcome TdsClient::call(const Statement& statement, RowSet* rows,
                                   std::chrono::steady_clock::duration* converting) {
    Outcome result;
    // `statement` is copied: the request may outlive its caller on the worker.
    run([this, statement, rows, converting, &result] {
        Outcome out = call_now(statement, rows, converting);
        for_caller([&] { result = std::move(out); });
    });
    return result;
}

TdsClient::Outcome TdsClient::call_then_hand_back(const Statement& statement, RowSet* rows,
                                                  Clock::duration* converting, Clock::time_point* answered) {
    Outcome result;
    std::exception_ptr failed;
    bool handing_back = false;  // the statement is over, its outcome with the caller
    run(
        [this, statement, rows, converting, answered, &result, &failed, &handing_back] {
            std::exception_ptr error;
            try {
                Outcome out = call_now(statement, rows, converting);
                const auto at = Clock::now();
                for_caller([&] {
                    result = std::move(out);
                    if (answered) *answered = at;
                    handing_back = true;
                });
            } catch (const Left&) {
                throw;
            } catch (...) {
                error = std::current_exception();
                for_caller([&] {
                    failed = error;
                    if (answered) *answered = Clock::now();
                    handing_back = true;
                });
            }
            hand_back_now();
            if (error) std::rethrow_exception(error);
        },
        &handing_back);
    // Cut while handing back: the statement's own outcome stands, and the
    // session is not lent again.
    if (failed) std::rethrow_exception(failed);
    return result;
}

void TdsClient::hand_back_now() {
    bool clean = false;
    if (m_stopped == Stopped::No && !m_doubtful && !dbdead(raw())) {
        // Ours, so bounded though the statement was not.
        m_call_bound = m_own_bound;
        m_deadline = Clock::now() + m_own_bound;
        SessionWorker::bound_rest_at(*m_deadline);
        try {
            batch_now(std::string(kRollbackSql));
            clean = !m_unread_at_end;
        } catch (const DbError&) {
        }
    }
    for_caller([&] { m_handed_back = clean; });
}

TdsClient::Outcome TdsClient::call_now(const Statement& statement, RowSet* rows, Clock::duration* converting) {
    send_rpc(statement);
    Outcome out;
    DBPROCESS* p = raw();
    RETCODE rc;
    while ((rc = dbresults(p)) == SUCCEED) {
        const int ncols = dbnumcols(p);
        if (rows && ncols > 0 && !out.had_result_set) {
            out.had_result_set = true;
            for (int c = 1; c <= ncols; ++c) {
                DBCOL info{};
                info.SizeOfStruct = sizeof info;
                const bool known = dbcolinfo(p, CI_REGULAR, c, 0, &info) == SUCCEED;
                const char* name = dbcolname(p, c);
                out.columns.push_back(
                    {name ? name : "", tds_type_name(dbcoltype(p, c), known && info.Null), false, false});
            }
            RowReader reader(p, ncols);
            STATUS s;
            while ((s = dbnextrow(p)) == REG_ROW) {
                for_caller([&] {
                    if (converting) {
                        const auto before = Clock::now();
                        reader.write_row(p, *rows);
                        *converting += Clock::now() - before;
                    } else {
                        reader.write_row(p, *rows);
                    }
                });
            }
            if (s == FAIL) fail("dbnextrow");
        } else if (ncols > 0) {
            STATUS s;
            while ((s = dbnextrow(p)) != NO_MORE_ROWS)
                if (s == FAIL) fail("dbnextrow");
        }
        if (DBCOUNT(p) > 0) out.affected += static_cast<std::uint64_t>(DBCOUNT(p));
    }
    if (rc == FAIL || m_messages.server_error) fail("dbresults");
    // Every answer to a call ends with its return status: one without
    // ended early, and the rest waits in db-lib's buffer.
    if (!dbhasretstat(p)) answer_unfit();
    end_call();
    return out;
}

void TdsClient::call_rows(const Statement& statement, const std::function<void(DBPROCESS*)>& on_row,
                          const std::function<void(DBPROCESS*)>& on_columns) {
    const bool wants_columns = static_cast<bool>(on_columns);
    run([this, statement, &on_row, &on_columns, wants_columns] {
        send_rpc(statement);
        DBPROCESS* p = raw();
        bool first = true;
        int result_sets = 0;
        RETCODE rc;
        while ((rc = dbresults(p)) == SUCCEED) {
            const bool take = first && dbnumcols(p) > 0;
            if (take) first = false;
            if (dbnumcols(p) == 0) continue;
            ++result_sets;
            STATUS s;
            try {
                if (take && wants_columns) for_caller([&] { on_columns(p); });
                while ((s = dbnextrow(p)) == REG_ROW)
                    if (take) for_caller([&] { on_row(p); });
            } catch (const Left&) {
                throw;
            } catch (...) {
                // Rows of this answer are still unread: the session is not sound.
                m_doubtful = true;
                if (!dbdead(p)) dbcancel(p);
                throw;
            }
            if (s == FAIL) fail("dbnextrow");
        }
        if (rc == FAIL || m_messages.server_error) fail("dbresults");
        if (!dbhasretstat(p)) answer_unfit();
        end_call();
        // Ours are single SELECTs: a second result set is another answer's,
        // whose start was left behind the last one's end.
        if (wants_columns && result_sets != 1) answer_unfit();
    });
}

std::string TdsClient::current_database() const {
    const char* name = dbname(raw());
    return name ? name : "";
}

void TdsClient::use_database(std::string_view database) {
    const std::string wanted = database.empty() ? m_home : std::string(database);
    if (wanted.empty() || current_database() == wanted) return;
    // A plain batch: a USE inside sp_executesql ends with the call. It is
    // ours, so it has a bound even where the statement it serves has none.
    const auto bound = m_bound;
    if (!m_bound) m_bound = m_own_bound;
    try {
        m_more_follows = true;
        batch("USE " + bracket(wanted));
    } catch (...) {
        m_bound = bound;
        throw;
    }
    m_bound = bound;
}

bool TdsClient::healthy() const {
    if (m_worker->abandoned() || dbdead(raw())) return false;
    // An idle session has nothing to read: readable means closed or broken.
    pollfd fd{m_socket, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
}

bool TdsClient::reset() {
    // A lost session belongs to its request's worker: nothing here touches it.
    if (m_worker->abandoned()) return false;
    m_bound.reset();  // a bound is the call's, never the next borrower's
    edit = false;
    const auto handed_back = std::exchange(m_handed_back, std::nullopt);
    // Bytes past the end of the last answer would be read as the next
    // one's: the call looked as it ended, and the next loan's health check
    // looks again.
    if (dbdead(raw()) || ran_user_batch || m_doubtful || m_unread_at_end) return false;
    // The last call rolled back on its own.
    if (handed_back) {
        may_hold_transaction = false;
        return *handed_back;
    }
    if (!may_hold_transaction) return true;
    try {
        // Ours: bounded, so that a user's call whose answer is read answers.
        m_bound = m_own_bound;
        // Cleared first: a failed rollback closes the client anyway.
        may_hold_transaction = false;
        batch(std::string(kRollbackSql));
        m_bound.reset();
        return !m_unread_at_end;
    } catch (const DbError&) {
        return false;
    }
}

}  // namespace qdb::mssql
