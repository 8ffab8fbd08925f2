#pragma once
// Internal to the MongoDB driver: what its operations share.

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "db/error.hpp"
#include "db/mongo/mongo.hpp"
#include "db/mongo/mongo_convert.hpp"

namespace qdb::mongo {

using Clock = std::chrono::steady_clock;

inline std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The one conversion of a client failure: a Database error with the
// client's own message.
[[noreturn]] void throw_client_error(const bson_error_t& error);
inline void check(bool ok, const bson_error_t& error) {
    if (!ok) throw_client_error(error);
}
// The same for a write and its `reply`: a write concern error that
// libmongoc finds none in (its code not a number, its text missing or
// empty) fails it too. The write is made, but not as the server was asked.
void check_write(bool ok, const bson_error_t& error, const bson_t& reply);

struct DatabaseDeleter {
    void operator()(mongoc_database_t* db) const noexcept { mongoc_database_destroy(db); }
};
struct CollectionDeleter {
    void operator()(mongoc_collection_t* c) const noexcept { mongoc_collection_destroy(c); }
};
struct CursorDeleter {
    void operator()(mongoc_cursor_t* c) const noexcept { mongoc_cursor_destroy(c); }
};
using Database = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// The driver's libmongoc client pool. Every connection it opens, for an
// operation or for its monitors, runs through a stream of ours
// (mongo_pool.cpp), which checks each reply and sees interrupt() and the
// answer bound of the driver's own exchanges. Clients
// are counted out here, up to the pool's size, so that a call waiting for
// one is ended by interrupt() too (libmongoc's own wait sees nothing of it).
class ClientPool {
public:
    // Takes the pool, not yet popped, and a client of the same connection
    // text whose TLS settings its connections use; `size` is the most
    // clients it hands out at once.
    ClientPool(mongoc_client_pool_t* pool, mongoc_client_t* settings, std::uint32_t size,
               std::chrono::milliseconds answer_bound);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Ends the reads under way within a slice, and the waits for a client at
    // once, and refuses later operations.
    void interrupt();
    bool interrupted() const { return m_interrupted.load(); }
    std::chrono::milliseconds answer_bound() const { return m_answer_bound; }

    mongoc_client_t* pop() const;
    void push(mongoc_client_t* client) const;

    // A monitor's connection refused a reply, for `text`.
    void monitor_refused(const std::string& text) const;

    // The monitors' streams, so that those of a server libmongoc removes
    // from the topology end their reads within a slice.
    void monitor_stream_begins(mongoc_stream_t* stream) const;
    void monitor_stream_ends(mongoc_stream_t* stream) const;
    void server_removed(const std::string& host) const;
    // The refusal that explains `error`, of an operation begun at `since`.
    std::optional<std::string> refusal_for(const bson_error_t& error, Clock::time_point since) const;

    struct Initiator;

private:
    mongoc_client_pool_t* m_pool;
    std::uint32_t m_size;
    std::chrono::milliseconds m_answer_bound;
    std::atomic<bool> m_interrupted{false};
    mutable std::mutex m_lent_mutex;
    mutable std::condition_variable m_returned;
    mutable std::uint32_t m_lent = 0;
    mutable std::mutex m_refusal_mutex;
    mutable std::string m_refusal;  // the last a monitor made
    mutable Clock::time_point m_refused_at{};
    mutable std::mutex m_monitors_mutex;
    mutable std::unordered_set<mongoc_stream_t*> m_monitor_streams;
    std::unique_ptr<Initiator> m_initiator;
};

// What an operation asked of its reads; the streams on its thread see it.
struct OperationWaits {
    const ClientPool* pool = nullptr;
    Clock::time_point started = Clock::now();
    std::optional<std::chrono::milliseconds> bound;
    std::optional<Clock::time_point> ends_by;  // the whole operation's end, where it has one
    bool no_answer = false;  // a read ended at `bound`
    std::optional<std::string> malformed;  // why a reply was refused
};

// A client of the pool for one operation, given back when it ends. Names
// are refused when they hold a NUL byte, which the C calls would cut.
// The driver's own exchanges wait for the server at most the answer bound
// at a time; the catalogue reads, whose cursors a server could keep open
// without end, also end within it as a whole; the user's statements wait
// as long as the connection text allows.
class Lease {
public:
    enum class Waits { Bounded, Whole, Unbounded };
    explicit Lease(const ClientPool* pool, Waits waits = Waits::Bounded);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    mongoc_client_t* client() const { return m_client; }
    Database database(std::string_view name) const;
    Collection collection(std::string_view database, std::string_view name) const;

private:
    const ClientPool* m_pool;
    mongoc_client_t* m_client = nullptr;
    OperationWaits m_waits;
    OperationWaits* m_outer;
};

// A reply document that the client fills in also when it fails.
class Reply {
public:
    Reply() { bson_init(&m_doc); }
    ~Reply() { bson_destroy(&m_doc); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    bson_t* get() { return &m_doc; }
    const bson_t& operator*() const { return m_doc; }

private:
    bson_t m_doc;
};

// Fails the operation on this thread, as a read that waited out its answer
// bound does, when that bound has passed since `last` (a bounded operation's
// only).
void check_progress(std::chrono::steady_clock::time_point last);

// Reads `cursor` to its end, handing over each document as it comes; a
// failure of any batch fails the whole read. libmongoc's next answers false
// after a getMore whose batch was empty though the server keeps the cursor
// open: the read goes on until the server closes it, or, for an operation
// with an answer bound, until that bound passes without a document.
template <typename Each>
void read_to_end(mongoc_cursor_t* cursor, Each&& each) {
    const bson_t* doc = nullptr;
    bson_error_t error;
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        bool any = false;
        while (mongoc_cursor_next(cursor, &doc)) {
            each(*doc);
            any = true;
        }
        if (mongoc_cursor_error(cursor, &error)) throw_client_error(error);
        if (!mongoc_cursor_more(cursor)) return;
        if (any) last = std::chrono::steady_clock::now();
        check_progress(last);
    }
}
// The same for a find.
template <typename Each>
void for_each_document(mongoc_collection_t* collection, const bson_t& filter, const bson_t& opts, Each&& each) {
    const Cursor cursor(mongoc_collection_find_with_opts(collection, &filter, &opts, nullptr));
    read_to_end(cursor.get(), each);
}
// The documents of a find; past `limit` bytes of them the read stops and
// fails with the page limit's error (`first_page`: of a first page read
// without filters, whose tab shows no filter bar).
DocumentBatch find_documents(mongoc_collection_t* collection, const bson_t& filter, const bson_t& opts,
                             std::optional<std::size_t> limit = std::nullopt, bool first_page = false);
// Columns over all documents, then one row per document, the documents
// freed as their rows are written; when the rows' text and the documents
// still held pass `limit` bytes, it fails as above.
QueryResult documents_result(DocumentBatch documents, std::uint64_t elapsed_ms,
                             std::optional<std::size_t> limit = std::nullopt, bool first_page = false);

// A reply's count: Int32 or Int64 under `name`, else none.
std::optional<std::int64_t> reply_count(const bson_t& reply, const char* name);

}  // namespace qdb::mongo
