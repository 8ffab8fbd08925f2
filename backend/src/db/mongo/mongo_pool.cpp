// The driver's client pool, with a stream of our own over each connection
// that libmongoc opens, for an operation or for its monitors: it waits for
// the server in short slices, so that an interrupt (disconnect) or the
// answer bound of the driver's own exchanges ends a wait that libmongoc
// alone would sit out, and it checks every reply before libmongoc reads it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "db/mongo/mongo_framing.hpp"
#include "db/mongo/mongo_private_symbols.hpp"
#include "db/mongo/mongo_session.hpp"

namespace qdb::mongo {

namespace {

constexpr int kStreamType = 0x5144;  // none of libmongoc's own
constexpr std::int32_t kSliceMs = 200;

using Clock = std::chrono::steady_clock;

// The lease of the operation running on this thread.
thread_local OperationWaits* t_operation = nullptr;

// The stream libmongoc sees: ours first, its own below. The default
// initiator's stream is a buffered one, whose read asks the layer below for
// all it wants within one time-out and drops what came when that runs out;
// reads in slices therefore go past it, to the socket (or TLS) stream, which
// hands over each byte as it comes. The buffered stream stays the owner,
// its buffer unused.
struct TrackedStream {
    mongoc_stream_t vtable;
    mongoc_stream_t* inner;
    mongoc_stream_t* reader;
    const ClientPool* pool;
    ReplyFraming* framing;  // owned
    bool timed_out;
    std::string* parting;   // owned: what an interrupted operation reads in place of its answer
    std::size_t parting_read;
    std::string* host;      // owned: "host:port"
    bool monitor;           // opened by a monitor, not by an operation
    std::atomic<bool> server_gone;  // a monitor's: libmongoc removed its server from the topology
};
static_assert(std::is_standard_layout_v<TrackedStream>);

TrackedStream* tracked(mongoc_stream_t* stream) { return reinterpret_cast<TrackedStream*>(stream); }

void forget(TrackedStream* stream) {
    if (stream->monitor) stream->pool->monitor_stream_ends(&stream->vtable);
    delete stream->framing;
    delete stream->parting;
    delete stream->host;
    delete stream;
}

void stream_destroy(mongoc_stream_t* stream) {
    mongoc_stream_destroy(tracked(stream)->inner);
    forget(tracked(stream));
}

void stream_failed(mongoc_stream_t* stream) {
    mongoc_stream_failed(tracked(stream)->inner);
    forget(tracked(stream));
}

int stream_close(mongoc_stream_t* stream) { return mongoc_stream_close(tracked(stream)->inner); }
int stream_flush(mongoc_stream_t* stream) { return mongoc_stream_flush(tracked(stream)->inner); }

ssize_t stream_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t count, int32_t timeout_ms) {
    if (tracked(stream)->pool->interrupted()) {
        errno = ECONNRESET;
        return -1;
    }
    // libmongoc retries a write after a time-out too; once the operation has
    // waited out its answer bound, or come to its end, nothing more goes out for it.
    if (t_operation && t_operation->ends_by && Clock::now() >= *t_operation->ends_by) t_operation->no_answer = true;
    if (t_operation && t_operation->no_answer) {
        errno = ETIMEDOUT;
        return -1;
    }
    const ssize_t n = mongoc_stream_writev(tracked(stream)->inner, iov, count, timeout_ms);
    // What went out is what the replies must answer.
    for (std::size_t i = 0, left = n > 0 ? static_cast<std::size_t>(n) : 0; left > 0; ++i) {
        const std::size_t part = std::min(left, static_cast<std::size_t>(iov[i].iov_len));
        tracked(stream)->framing->sent(static_cast<const std::uint8_t*>(iov[i].iov_base), part);
        left -= part;
    }
    return n;
}

// The read fails when what came cannot be a reply: libmongoc gives up the
// connection, and the operation's error names the fault.
ssize_t refuse_reply(const TrackedStream& s) {
    if (t_operation && !t_operation->malformed) t_operation->malformed = s.framing->error();
    errno = EPROTO;
    return -1;
}

// A refused reply fails the read, as a broken socket would: libmongoc
// gives up the connection, and for a monitor's marks its server Unknown and
// clears that server's pool, as it does on any network error; the other
// members' monitors and connections go on. A monitor's refusal is kept to
// name the failure of an operation whose server selection then runs out.
ssize_t refuse_read(const TrackedStream& s) {
    if (!t_operation) s.pool->monitor_refused(s.framing->error());
    return refuse_reply(s);
}

// Hands the `n` bytes just read into `iov` to the framing check. A sound
// reply read after a refused one (a retry on a new connection) means that
// the refusal did not end the operation.
bool framed(TrackedStream& s, const mongoc_iovec_t* iov, std::size_t n) {
    const std::uint64_t before = s.framing->replies();
    for (std::size_t i = 0; n > 0; ++i) {
        const std::size_t part = std::min(n, static_cast<std::size_t>(iov[i].iov_len));
        if (!s.framing->take(static_cast<const std::uint8_t*>(iov[i].iov_base), part)) return false;
        n -= part;
    }
    if (t_operation && s.framing->replies() != before) t_operation->malformed.reset();
    return true;
}

// An OP_MSG answering `request_id` with {ok: 0, errmsg: kDisconnectedText,
// code: 11601 (Interrupted)}.
std::string parting_reply(std::int32_t request_id) {
    bson_t* doc = BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8(kDisconnectedText), "code", BCON_INT32(11601),
                           "codeName", BCON_UTF8("Interrupted"));
    const std::int32_t header[4] = {static_cast<std::int32_t>(16 + 5 + doc->len), 0, request_id, 2013};
    std::string reply(reinterpret_cast<const char*>(header), sizeof header);
    reply.append(5, '\0');  // flag bits, section kind 0
    reply.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    return reply;
}

// What a read gives once the pool is interrupted. libmongoc retries a read
// that failed on the network, and the retry waits for a server (up to
// serverSelectionTimeoutMS) that the failure, or the monitors', made
// unknown: an operation waiting for the answer to an OP_MSG reads instead
// one that refuses the command with a code that nothing retries. The rest
// fail, and the operation's error is the disconnect's (throw_client_error).
ssize_t read_interrupted(TrackedStream& s, mongoc_iovec_t* iov, std::size_t count) {
    if (!s.parting && t_operation) {
        const SentRequest* request = s.framing->next_answered();
        if (request && request->opcode == 2013) s.parting = new std::string(parting_reply(request->id));
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < count && s.parting && s.parting_read < s.parting->size(); ++i) {
        const std::size_t n = std::min(iov[i].iov_len, s.parting->size() - s.parting_read);
        std::memcpy(iov[i].iov_base, s.parting->data() + s.parting_read, n);
        s.parting_read += n;
        total += n;
    }
    if (total > 0) return static_cast<ssize_t>(total);
    errno = ECONNRESET;
    return -1;
}

// At least min_bytes, read a slice at a time. libmongoc's timeout_ms (its
// socket time-out; negative: none) and the operation's answer bound both
// count silence: each byte that arrives starts them again, so a steady
// answer is never cut however long it takes.
ssize_t stream_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t count, size_t min_bytes,
                     int32_t timeout_ms) {
    TrackedStream& s = *tracked(stream);
    s.timed_out = false;
    if (s.parting || s.pool->interrupted()) return read_interrupted(s, iov, count);
    if (s.framing->failed()) return refuse_reply(s);
    // libmongoc may move its buffer between reads.
    struct ReadEnd {
        ReplyFraming* framing;
        ~ReadEnd() { framing->read_ends(); }
    } read_end{s.framing};
    std::optional<std::chrono::milliseconds> silence;
    if (timeout_ms > 0) silence = std::chrono::milliseconds(timeout_ms);
    bool ours = false;  // the longest silence is the operation's answer bound, not libmongoc's
    if (t_operation && t_operation->bound && (!silence || *t_operation->bound < *silence))
        silence = *t_operation->bound, ours = true;
    if (timeout_ms == 0 && !ours) {
        const ssize_t n = mongoc_stream_readv(s.reader, iov, count, min_bytes, 0);
        if (n > 0 && !framed(s, iov, static_cast<std::size_t>(n))) return refuse_read(s);
        return n;
    }

    // The next byte's deadline, within the operation's end.
    const auto next_deadline = [&]() -> std::optional<Clock::time_point> {
        std::optional<Clock::time_point> due;
        if (silence) due = Clock::now() + *silence;
        if (t_operation && t_operation->ends_by) due = due ? std::min(*due, *t_operation->ends_by) : t_operation->ends_by;
        return due;
    };
    std::optional<Clock::time_point> deadline = next_deadline();
    std::vector<mongoc_iovec_t> rest(iov, iov + count);
    std::size_t first = 0;
    std::size_t total = 0;
    for (;;) {
        if (s.pool->interrupted()) {
            if (total == 0) return read_interrupted(s, iov, count);
            errno = ECONNRESET;
            return -1;
        }
        // libmongoc lets a removed server's monitor go only once its check
        // ends: a silent member would keep its thread for connectTimeoutMS.
        if (s.server_gone) {
            errno = ECONNRESET;
            return -1;
        }
        auto slice = std::chrono::milliseconds(kSliceMs);
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                s.timed_out = true;
                if (t_operation && (ours || t_operation->ends_by)) t_operation->no_answer = true;
                errno = ETIMEDOUT;
                return -1;
            }
            slice = std::min(slice, left);
        }
        const ssize_t n = mongoc_stream_readv(s.reader, rest.data() + first, count - first, 1,
                                              static_cast<int32_t>(slice.count()));
        if (n > 0) {
            if (!framed(s, rest.data() + first, static_cast<std::size_t>(n))) return refuse_read(s);
            total += static_cast<std::size_t>(n);
            if (total >= min_bytes) return static_cast<ssize_t>(total);
            deadline = next_deadline();
            for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
                const std::size_t used = std::min(left, rest[first].iov_len);
                rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + used;
                rest[first].iov_len -= used;
                left -= used;
                if (rest[first].iov_len == 0) ++first;
            }
            continue;
        }
        // A slice that ran out reads as a time-out or as "try again", by the layer below.
        const bool slice_ended = mongoc_stream_timed_out(s.reader) || errno == EAGAIN || errno == EWOULDBLOCK ||
                                 errno == ETIMEDOUT || errno == EINTR;
        if (n == 0 || !slice_ended) return n;  // closed, or failed
    }
}

int stream_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t size) {
    return mongoc_stream_setsockopt(tracked(stream)->inner, level, name, value, size);
}

mongoc_stream_t* stream_base(mongoc_stream_t* stream) { return tracked(stream)->inner; }

bool stream_check_closed(mongoc_stream_t* stream) {
    return tracked(stream)->pool->interrupted() || tracked(stream)->framing->failed() ||
           mongoc_stream_check_closed(tracked(stream)->inner);
}

bool stream_timed_out(mongoc_stream_t* stream) {
    return tracked(stream)->timed_out || mongoc_stream_timed_out(tracked(stream)->inner);
}

bool stream_should_retry(mongoc_stream_t* stream) { return mongoc_stream_should_retry(tracked(stream)->inner); }

}  // namespace

// The default initiator reads its TLS settings from a client; this one, of
// the pool's connection text, is never used for anything else.
struct ClientPool::Initiator {
    mongoc_client_t* settings;
    const ClientPool* pool;
};

namespace {

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
    const auto& data = *static_cast<ClientPool::Initiator*>(user_data);
    if (data.pool->interrupted()) {
        bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "%s", kDisconnectedText);
        return nullptr;
    }
    mongoc_stream_t* inner = private_symbols().default_stream_initiator(uri, host, data.settings, error);
    if (!inner) return nullptr;
    auto* stream = new TrackedStream{};
    stream->vtable.type = kStreamType;
    stream->vtable.destroy = stream_destroy;
    stream->vtable.close = stream_close;
    stream->vtable.flush = stream_flush;
    stream->vtable.writev = stream_writev;
    stream->vtable.readv = stream_readv;
    stream->vtable.setsockopt = stream_setsockopt;
    stream->vtable.get_base_stream = stream_base;
    stream->vtable.check_closed = stream_check_closed;
    stream->vtable.failed = stream_failed;
    stream->vtable.timed_out = stream_timed_out;
    stream->vtable.should_retry = stream_should_retry;
    stream->inner = inner;
    stream->reader = mongoc_stream_get_base_stream(inner);  // the buffered stream's base
    stream->pool = data.pool;
    stream->framing = new ReplyFraming(data.pool->answer_bound());
    stream->host = new std::string(host->host_and_port);
    stream->monitor = t_operation == nullptr;
    if (stream->monitor) data.pool->monitor_stream_begins(&stream->vtable);
    return &stream->vtable;
}

}  // namespace

namespace {

void on_server_closed(const mongoc_apm_server_closed_t* event) {
    const auto* pool = static_cast<const ClientPool*>(mongoc_apm_server_closed_get_context(event));
    pool->server_removed(mongoc_apm_server_closed_get_host(event)->host_and_port);
}

}  // namespace

ClientPool::ClientPool(mongoc_client_pool_t* pool, mongoc_client_t* settings, std::uint32_t size,
                       std::chrono::milliseconds answer_bound)
    : m_pool(pool), m_size(std::max<std::uint32_t>(size, 1)), m_answer_bound(answer_bound),
      m_initiator(std::make_unique<Initiator>(Initiator{settings, this})) {
    // Before the first pop, which starts the monitors. The driver's connect
    // made sure that the library has it.
    private_symbols().pool_set_stream_initiator(m_pool, initiate, m_initiator.get());
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_server_closed_cb(callbacks, on_server_closed);
    mongoc_client_pool_set_apm_callbacks(m_pool, callbacks, this);
    mongoc_apm_callbacks_destroy(callbacks);
}

void ClientPool::monitor_stream_begins(mongoc_stream_t* stream) const {
    const std::lock_guard lock(m_monitors_mutex);
    m_monitor_streams.insert(stream);
}

void ClientPool::monitor_stream_ends(mongoc_stream_t* stream) const {
    const std::lock_guard lock(m_monitors_mutex);
    m_monitor_streams.erase(stream);
}

// The monitors' streams open now are of the server removed; one that
// libmongoc adds again gets a monitor and streams of its own.
void ClientPool::server_removed(const std::string& host) const {
    const std::lock_guard lock(m_monitors_mutex);
    for (mongoc_stream_t* stream : m_monitor_streams)
        if (*tracked(stream)->host == host) tracked(stream)->server_gone = true;
}

// The clients and monitors, and with them their streams, go before what the streams point to.
// The pool's end sends endSessions for the server sessions it keeps, to a
// server it first selects. Once interrupted, nothing reaches the server
// (stream_writev), yet the selection would wait: up to serverSelectionTimeoutMS
// when an error left the members unknown and the interrupted monitors can no
// longer find them. So the sessions are dropped unsent (mongoc_client_reset
// clears the pool's, which all its clients share); the server lets them lapse
// after logicalSessionTimeoutMinutes.
ClientPool::~ClientPool() {
    if (m_interrupted) {
        mongoc_client_t* client = mongoc_client_pool_pop(m_pool);  // none is lent out now
        mongoc_client_reset(client);
        mongoc_client_pool_push(m_pool, client);
    }
    mongoc_client_pool_destroy(m_pool);
    mongoc_client_destroy(m_initiator->settings);
}

void ClientPool::interrupt() {
    m_interrupted = true;
    const std::lock_guard lock(m_lent_mutex);
    m_returned.notify_all();
}

mongoc_client_t* ClientPool::pop() const {
    {
        std::unique_lock lock(m_lent_mutex);
        m_returned.wait(lock, [&] { return m_interrupted.load() || m_lent < m_size; });
        if (m_interrupted) throw DbError::database(kDisconnectedText);
        ++m_lent;
    }
    // Fewer clients are out than the pool holds: libmongoc hands one over at once.
    return mongoc_client_pool_pop(m_pool);
}

void ClientPool::monitor_refused(const std::string& text) const {
    const std::lock_guard lock(m_refusal_mutex);
    m_refusal = text;
    m_refused_at = Clock::now();
}

// A selection that ran out of time since the operation began while a
// monitor refused what it read.
std::optional<std::string> ClientPool::refusal_for(const bson_error_t& error, Clock::time_point since) const {
    const std::lock_guard lock(m_refusal_mutex);
    if (m_refusal.empty()) return std::nullopt;
    if (error.domain == MONGOC_ERROR_SERVER_SELECTION && m_refused_at >= since) return m_refusal;
    return std::nullopt;
}

void ClientPool::push(mongoc_client_t* client) const {
    mongoc_client_pool_push(m_pool, client);
    const std::lock_guard lock(m_lent_mutex);
    --m_lent;
    m_returned.notify_one();
}

Lease::Lease(const ClientPool* pool, Waits waits) : m_pool(pool), m_outer(t_operation) {
    if (pool->interrupted()) throw DbError::database(kDisconnectedText);
    m_waits.pool = pool;
    if (waits != Waits::Unbounded) m_waits.bound = pool->answer_bound();
    if (waits == Waits::Whole) m_waits.ends_by = m_waits.started + pool->answer_bound();
    m_client = pool->pop();
    t_operation = &m_waits;
}

Lease::~Lease() {
    t_operation = m_outer;
    m_pool->push(m_client);
}

// libmongoc's own words say "socket error or timeout" either way; what ended the
// wait is known here.
void throw_client_error(const bson_error_t& error) {
    if (t_operation && t_operation->pool->interrupted()) throw DbError::database(kDisconnectedText);
    if (t_operation && t_operation->malformed) throw DbError::database(*t_operation->malformed);
    if (t_operation && t_operation->no_answer) throw DbError::database(no_answer_text(*t_operation->bound));
    if (t_operation)
        if (auto refusal = t_operation->pool->refusal_for(error, t_operation->started))
            throw DbError::database(*refusal);
    // A hello of {ok: 0} without an errmsg leaves libmongoc's text empty.
    if (error.message[0] == '\0' && error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE)
        throw DbError::database("The server refused the handshake without giving a reason");
    // So does a failure whose errmsg is empty; its code may be libmongoc's own.
    if (error.message[0] == '\0') throw DbError::database("The server reported a failure without a message");
    throw DbError::database(error.message);
}

void check_progress(Clock::time_point last) {
    if (!t_operation || !t_operation->bound) return;
    if (Clock::now() - last >= *t_operation->bound) throw DbError::database(no_answer_text(*t_operation->bound));
}

namespace {

// The first errmsg of the documents in the array `name` of `reply`; empty when none.
std::string first_text(const bson_t& reply, const char* name) {
    bson_iter_t iter, entry, field;
    if (!bson_iter_init_find(&iter, &reply, name) || !BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &entry))
        return {};
    while (bson_iter_next(&entry))
        if (BSON_ITER_HOLDS_DOCUMENT(&entry) && bson_iter_recurse(&entry, &field) && bson_iter_find(&field, "errmsg") &&
            BSON_ITER_HOLDS_UTF8(&field))
            if (std::string text = bson_iter_utf8(&field, nullptr); !text.empty()) return text;
    return {};
}

bool holds_entries(const bson_t& reply, const char* name) {
    bson_iter_t iter, entry;
    return bson_iter_init_find(&iter, &reply, name) && BSON_ITER_HOLDS_ARRAY(&iter) &&
           bson_iter_recurse(&iter, &entry) && bson_iter_next(&entry);
}

}  // namespace

// libmongoc copies each writeConcernError it met into the reply's
// writeConcernErrors, whether or not it found an error in it.
void check_write(bool ok, const bson_error_t& error, const bson_t& reply) {
    check(ok, error);
    if (!holds_entries(reply, "writeConcernErrors")) return;
    const std::string text = first_text(reply, "writeConcernErrors");
    throw DbError::database(text.empty() ? "The server reported a write concern error without a message" : text);
}

}  // namespace qdb::mongo
