// Prepared execution on one connection: the statement cache, parameter
// binding, result sets one after another and typed fetching of their rows.

#include <algorithm>
#include <cstring>

#include <errmsg.h>

#include "db/error.hpp"
#include "db/mysql/mysql_connection.hpp"

namespace qdb::mysql {

// The text stays empty and binds() still points at it; the is_null flag, handed over by address,
// is what makes the server see a null.
void Params::add_null() {
    Value v;
    v.type = MYSQL_TYPE_STRING;  // a null declared as text
    v.is_null = 1;
    m_values.push_back(std::move(v));
}

void Params::add_bool(bool value) {
    Value v;
    v.type = MYSQL_TYPE_TINY;
    v.is_unsigned = true;
    v.tiny = value ? 1 : 0;
    m_values.push_back(std::move(v));
}

void Params::add_int(std::int64_t value) {
    Value v;
    v.type = MYSQL_TYPE_LONGLONG;
    v.integer = value;
    m_values.push_back(std::move(v));
}

// Full unsigned range: 18446744073709551615 is stored as -1 and, with is_unsigned set, is read
// back as the same large number.
void Params::add_uint(std::uint64_t value) {
    Value v;
    v.type = MYSQL_TYPE_LONGLONG;
    v.is_unsigned = true;
    v.integer = static_cast<long long>(value);  // same bits; the flag says unsigned
    m_values.push_back(std::move(v));
}

void Params::add_double(double value) {
    Value v;
    v.type = MYSQL_TYPE_DOUBLE;
    v.real = value;
    m_values.push_back(std::move(v));
}

// The size is sent along with the text, so zero bytes inside it do not cut it short.
void Params::add_text(std::string value) {
    Value v;
    v.type = MYSQL_TYPE_STRING;
    v.text = std::move(value);
    m_values.push_back(std::move(v));
}

void Params::add_bytes(std::string value) {
    Value v;
    v.type = MYSQL_TYPE_BLOB;  // the server takes a blob parameter as binary, not as text
    v.text = std::move(value);
    m_values.push_back(std::move(v));
}

// The array returned holds addresses inside m_values, for buffers, null flags and lengths alike.
// The Params must therefore outlive the execute, and no value may be added in between.
std::vector<MYSQL_BIND> Params::binds() {
    std::vector<MYSQL_BIND> out(m_values.size());
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        Value& v = m_values[i];
        MYSQL_BIND& b = out[i];
        b.buffer_type = v.type;
        b.is_null = &v.is_null;
        b.is_unsigned = v.is_unsigned;
        switch (v.type) {
            case MYSQL_TYPE_TINY: b.buffer = &v.tiny; break;
            case MYSQL_TYPE_LONGLONG: b.buffer = &v.integer; break;
            case MYSQL_TYPE_DOUBLE: b.buffer = &v.real; break;
            default:
                // Stored in the value, not in a local: b.length points at it and is followed after
                // this function has returned.
                v.length = static_cast<unsigned long>(v.text.size());
                b.buffer = v.text.data();
                b.buffer_length = v.length;
                b.length = &v.length;
                break;
        }
    }
    return out;
}

// A hit moves its entry to the front, so the back is the one unused for longest. Splicing relinks
// the list node without copying it, which keeps the iterators in m_index valid.
MYSQL_STMT* StatementCache::find(std::string_view sql) {
    auto it = m_index.find(sql);
    if (it == m_index.end()) return nullptr;
    m_lru.splice(m_lru.begin(), m_lru, it->second);
    return it->second->second.get();
}

// Expects text that is not cached yet, as prepared() ensures by a failed find(): a second entry
// for the same text would not get into the index. The cache owns the statement; the pointer
// returned is good until the entry is evicted, erased or cleared.
MYSQL_STMT* StatementCache::insert(std::string sql, StmtPtr stmt) {
    if (m_lru.size() >= kLimit) {
        // The index goes first, while the list entry that names the key still exists.
        m_index.erase(m_lru.back().first);
        m_lru.pop_back();
    }
    m_lru.emplace_front(std::move(sql), std::move(stmt));
    m_index.emplace(m_lru.front().first, m_lru.begin());
    return m_lru.front().second.get();
}

void StatementCache::erase(std::string_view sql) noexcept {
    auto it = m_index.find(sql);
    if (it == m_index.end()) return;
    // Copied out because erasing from the index invalidates `it`.
    auto entry = it->second;
    m_index.erase(it);
    m_lru.erase(entry);
}

void StatementCache::clear() noexcept {
    m_index.clear();
    m_lru.clear();
}

// The pointer is borrowed from the cache. A statement enters it only after a successful prepare,
// so a failed text is tried afresh next time.
MYSQL_STMT* Connection::prepared(std::string_view sql) {
    if (MYSQL_STMT* found = m_cache.find(sql)) return found;
    StmtPtr stmt(mysql_stmt_init(m_mysql.get()));
    if (!stmt) check(1, "preparing a statement");
    if (mysql_stmt_prepare(stmt.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        fail_stmt(stmt.get(), "preparing a statement");
    return m_cache.insert(std::string(sql), std::move(stmt));
}

// On return the statement has run but its results are unread, and the caller must read them to the
// end. At most two attempts are made: the second is taken only for changed result metadata, and
// any failure of it is thrown.
MYSQL_STMT* Connection::executed(std::string_view sql, Params& params) {
    for (int attempt = 0;; ++attempt) {
        MYSQL_STMT* stmt = prepared(sql);
        const unsigned long expected = mysql_stmt_param_count(stmt);
        // mysql_stmt_bind_param takes no count and reads as many binds as the statement has
        // parameters. With 3 announced and 2 given it would read past the end of the array.
        if (expected != params.size()) {
            // Our statements' counts are known: the prepare answer lied, and
            // neither the statement nor the connection is kept.
            m_cache.erase(sql);
            m_broken = true;
            throw DbError::database("error returned from database: the statement has " +
                                    std::to_string(expected) + " parameters, " +
                                    std::to_string(params.size()) + " values were given");
        }
        std::vector<MYSQL_BIND> binds = params.binds();
        if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0)
            fail_stmt(stmt, "binding parameters");
        if (mysql_stmt_execute(stmt) == 0) return stmt;
        // The table changed shape since the statement was prepared (another
        // column count): the client refuses the result, so prepare anew.
        if (mysql_stmt_errno(stmt) == CR_NEW_STMT_METADATA && attempt == 0) {
            // This frees the statement, so `stmt` must not be used again; prepared() then misses
            // the cache and asks the server anew.
            m_cache.erase(sql);
            continue;
        }
        fail_stmt(stmt, "running a statement");
    }
}

// Passes each result of the statement to `out` in the order it arrives. A CALL whose procedure
// selects twice gives on_columns and rows two times, then on_ok for the closing status. Exceptions
// thrown by the handler pass through here too.
void Connection::run(std::string_view sql, Params& params, ResultHandler& out) {
    if (m_broken) throw DbError::database("error communicating with database: connection lost");
    MYSQL_STMT* stmt = executed(sql, params);

    // Any failure below leaves unread results on the wire, unless the
    // server's error ended them.
    m_answer_ended = false;
    // Holds references, so it judges by the values at the moment of leaving. If a handler throws
    // at row 2 of 3, row 3 is still to come and would be taken for the next statement's reply; the
    // connection is marked broken instead.
    struct Guard {
        bool& broken;
        const bool& ended;
        bool done = false;
        ~Guard() {
            if (!done && !ended) broken = true;
        }
    } guard{m_broken, m_answer_ended};
    for (;;) {
        if (mysql_stmt_field_count(stmt) > 0)
            fetch_rows(stmt, out);
        else
            out.on_ok(mysql_stmt_affected_rows(stmt));
        // 0 means another result is ready, -1 that there are no more, and a positive value is an
        // error.
        const int next = mysql_stmt_next_result(stmt);
        if (next == -1) break;
        if (next > 0) {
            guard.done = true;  // the server ended the sequence with this error
            fail_stmt(stmt, "reading the next result");
        }
    }
    guard.done = true;
    // More than the answer came (a reply sent twice, say): it would be read
    // as the answer to the next statement, so the connection is not kept.
    if (bytes_left_unread()) m_broken = true;
}

namespace {

// What the library writes for one column at each fetch. The bind points into its own struct, so
// these must not move once bound. `length` receives the value's full length even when the buffer
// was too short.
struct OutColumn {
    MYSQL_BIND bind{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::vector<char> buffer;
};

// Integers of every width share one 64-bit slot. What has no slot of its own, such as decimals,
// texts and blobs, is fetched as bytes, so a decimal keeps its exact digits.
Slot slot_for(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR: return Slot::Integer;
        case MYSQL_TYPE_FLOAT: return Slot::Float;
        case MYSQL_TYPE_DOUBLE: return Slot::Double;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME: return Slot::Time;
        default: return Slot::Bytes;
    }
}

constexpr unsigned long kFirstBuffer = 256;

struct MetaFree {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};

// Copies everything out, since the raw array is gone once the metadata is freed.
std::vector<Field> fields_of(MYSQL_RES* meta) {
    const unsigned int count = mysql_num_fields(meta);
    const MYSQL_FIELD* raw = mysql_fetch_fields(meta);
    std::vector<Field> fields(count);
    for (unsigned int i = 0; i < count; ++i) {
        Field& f = fields[i];
        f.name.assign(raw[i].name, raw[i].name_length);
        f.type = raw[i].type;
        f.flags = raw[i].flags;
        f.length = raw[i].length;
        f.charsetnr = raw[i].charsetnr;
    }
    return fields;
}

}  // namespace

// Learns the columns by preparing alone: the statement is not run and does not enter the cache. It
// must be one that yields a result set, as missing metadata is treated as a failure.
std::vector<Field> Connection::result_fields(std::string_view sql) {
    if (m_broken) throw DbError::database("error communicating with database: connection lost");
    StmtPtr stmt(mysql_stmt_init(m_mysql.get()));
    if (!stmt) check(1, "preparing a statement");
    if (mysql_stmt_prepare(stmt.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0)
        fail_stmt(stmt.get(), "preparing a statement");
    std::unique_ptr<MYSQL_RES, MetaFree> meta(mysql_stmt_result_metadata(stmt.get()));
    if (!meta) fail_stmt(stmt.get(), "reading result columns");
    std::vector<Field> fields = fields_of(meta.get());
    check_columns(fields);
    return fields;
}

// Binds the columns once, then lets every fetch overwrite the same cells and buffers. A handler
// must copy whatever it wants to keep beyond its on_row call.
void Connection::fetch_rows(MYSQL_STMT* stmt, ResultHandler& out) {
    std::unique_ptr<MYSQL_RES, MetaFree> meta(mysql_stmt_result_metadata(stmt));
    if (!meta) fail_stmt(stmt, "reading result columns");
    const std::vector<Field> fields = fields_of(meta.get());
    const auto count = static_cast<unsigned int>(fields.size());
    // All three are sized up front and never resized, because the binds hold addresses of their
    // elements.
    std::vector<OutColumn> columns(count);
    std::vector<Cell> cells(count);
    std::vector<MYSQL_BIND> binds(count);
    for (unsigned int i = 0; i < count; ++i) {
        const Field& f = fields[i];
        Cell& cell = cells[i];
        cell.slot = slot_for(f.type);
        cell.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        OutColumn& c = columns[i];
        MYSQL_BIND& b = c.bind;
        b.is_null = &c.is_null;
        b.error = &c.error;
        b.length = &c.length;
        switch (cell.slot) {
            case Slot::Integer:
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &cell.integer;
                // Tells the library how to widen: an unsigned TINYINT of 200 arrives as 200, not
                // as -56.
                b.is_unsigned = cell.is_unsigned;
                break;
            case Slot::Float:
                b.buffer_type = MYSQL_TYPE_FLOAT;
                b.buffer = &cell.single;
                break;
            case Slot::Double:
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &cell.real;
                break;
            case Slot::Time:
                b.buffer_type = f.type;
                b.buffer = &cell.time;
                break;
            case Slot::Bytes:
                // Grown to the longest value read: a declared length is no bound.
                c.buffer.resize(kFirstBuffer);
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = c.buffer.data();
                b.buffer_length = static_cast<unsigned long>(c.buffer.size());
                break;
        }
        // From here on binds[i] is the bind in use; c.bind is not updated when the buffer grows.
        binds[i] = b;
    }
    // Types without a reader are refused before the handler or any row sees them.
    check_columns(fields);
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) fail_stmt(stmt, "binding result columns");
    out.on_columns(fields);
    // Set up before expect_rows, so the tap stops treating packets as rows on every way out,
    // exceptions included.
    struct RowsUnderWay {
        ReplyTap& tap;
        ~RowsUnderWay() { tap.end_rows(); }
    } rows_under_way{*m_tap};
    m_tap->expect_rows(fields);

    for (std::uint64_t row = 1;; ++row) {
        // MYSQL_DATA_TRUNCATED is let through on purpose: it reports a value longer than its
        // buffer, which the loop below fetches again.
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) fail_row(stmt);
        // Before any length the library reports is used.
        const auto packet = m_tap->last_packet();
        if (!packet) throw DbError::database(malformed_text("row " + std::to_string(row) + " was not read whole"));
        // Rows the tap has already checked on arrival are not walked a second time.
        if (!packet->checked) check_binary_row(PacketBytes(packet->payload), fields, row);
        bool rebind = false;
        for (unsigned int i = 0; i < count; ++i) {
            OutColumn& c = columns[i];
            Cell& cell = cells[i];
            cell.is_null = c.is_null != 0;
            // Numbers and times are already in the cell. For a null, the other members may still
            // hold an earlier row's value, so is_null has to be looked at first.
            if (cell.slot != Slot::Bytes || cell.is_null) continue;
            // With the first buffer of 256, a value of 1000 bytes grows it to 1000, and a later
            // one of 600 then fits without a second fetch.
            if (c.length > c.buffer.size()) {
                // The packet holds the value, and bounds what is allocated.
                if (c.length > packet->payload.size())
                    throw DbError::database(malformed_text("column `" + fields[i].name + "` of row " +
                                                           std::to_string(row) + " runs past the end of its packet"));
                // Too long for the buffer: fetch it whole and keep the larger
                // buffer for the rows that follow.
                c.buffer.resize(c.length);
                // Growing may have moved the storage, so both address and size are renewed.
                binds[i].buffer = c.buffer.data();
                binds[i].buffer_length = c.length;
                if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0)
                    fail_stmt(stmt, "reading a long value");
                rebind = true;
            }
            cell.bytes = std::string_view(c.buffer.data(), c.length);
        }
        out.on_row(cells);
        // The library works from its own copy of the binds and would go on writing to the old
        // buffer. Once per row is enough, however many columns grew, but it must come before the
        // next fetch.
        if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0)
            fail_stmt(stmt, "binding result columns");
    }
    // Reached only after the last row; the statement itself stays prepared in the cache.
    mysql_stmt_free_result(stmt);
}

}  // namespace qdb::mysql
