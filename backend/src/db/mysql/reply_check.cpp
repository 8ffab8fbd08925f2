// The tap on Connector/C's reads and the checks of result columns and rows.

#include "db/mysql/reply_check.hpp"

#include <ma_pvio.h>

#include <mutex>
#include <unordered_map>

#include "db/error.hpp"
#include "db/mysql/mysql_connection.hpp"

// Exported by Connector/C, declared in none of its headers: every read and
// write of every connection passes the callbacks it registers.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql,
                                                          const unsigned char* buffer,
                                                          size_t length));

namespace qdb::mysql {

namespace {

constexpr std::size_t kPieceLength = 0xffffff;  // a longer packet comes in pieces of this size
constexpr unsigned char kExecute = 0x17;
constexpr unsigned char kQuery = 0x03;
// Prepared statements report their column count in two bytes, so a longer
// count (3 or 8 bytes) is no correct answer; the library would allocate
// room for it before reading one column.
constexpr unsigned char kThreeByteLength = 0xfd;
constexpr unsigned char kEightByteLength = 0xfe;
constexpr unsigned char kErrorPacket = 0xff;
// An error packet's marker and SQL state follow its code: the library
// copies both, and the message after them, without a look at the length.
constexpr unsigned char kStateMarker = '#';
constexpr std::size_t kErrorHead = 9;  // 0xff, code, marker, five characters
// A few hundred packets ahead of the library at most (its read-ahead is 16 KiB).
constexpr std::size_t kKeptPackets = 8192;

std::mutex g_taps_mutex;
std::unordered_map<MYSQL*, ReplyTap*> g_taps;

void on_io(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length) {
    // A failed read passes -1 as its length.
    if (buffer == nullptr || length == 0 || length > static_cast<size_t>(SSIZE_MAX)) return;
    ReplyTap* tap = nullptr;
    {
        std::lock_guard guard(g_taps_mutex);  // never throws for a mutex that is not held
        auto found = g_taps.find(mysql);
        if (found == g_taps.end()) return;
        tap = found->second;
    }
    // Used outside the lock: a connection's tap goes only with it, on the
    // thread that owns it, never while a call of the library runs on it.
    // The buffer is the library's own (its read-ahead cache or packet
    // buffer), written by this read: the tap may turn a refused packet into
    // an error packet before the library parses it.
    if (mode == 0) tap->on_read(const_cast<unsigned char*>(buffer), length);
    else tap->on_write(buffer, length);
}

void register_callback() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ma_pvio_register_callback(1, on_io) != 0)
            throw DbError::database("the MySQL client library refused its read callback");
    });
}

[[noreturn]] void fail(const std::string& what) { throw DbError::database(malformed_text(what)); }

std::string column_name(const Field& f) { return "`" + f.name + "`"; }

// The size of a fixed-size value, or 0 for a value with a length of its own.
std::size_t fixed_size(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY: return 1;
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_YEAR: return 2;
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_FLOAT: return 4;
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_DOUBLE: return 8;
        default: return 0;
    }
}

bool is_time(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIME: return true;
        default: return false;
    }
}

// The types a server sends in results: the library has a reader for these.
bool is_result_type(unsigned int type) {
    return type <= MYSQL_TYPE_BIT || (type >= MYSQL_TYPE_JSON && type <= MYSQL_TYPE_GEOMETRY);
}

}  // namespace

std::string malformed_text(const std::string& what) {
    return "error communicating with database: malformed reply from the server: " + what;
}

ReplyTap::ReplyTap(MYSQL* m) : m_mysql(m) {
    register_callback();
    std::lock_guard guard(g_taps_mutex);
    g_taps[m] = this;
}

ReplyTap::~ReplyTap() {
    std::lock_guard guard(g_taps_mutex);
    g_taps.erase(m_mysql);
}

void ReplyTap::bound_set_up(std::chrono::milliseconds within) {
    m_set_up_until = std::chrono::steady_clock::now() + within;
}

bool ReplyTap::end_set_up() noexcept {
    m_set_up_until.reset();
    if (m_set_up_deadline) {
        m_set_up_late = m_set_up_deadline->disarm() || m_set_up_late;
        m_set_up_deadline.reset();
    }
    return m_set_up_late;
}

void ReplyTap::on_write(const unsigned char* data, std::size_t size) {
    // A command starts a new exchange: its packet's sequence number is 0.
    // The library writes a command's header and its first bytes at once.
    if (size < 5 || data[3] != 0) return;
    m_expect_result_header = data[4] == kExecute || data[4] == kQuery;
}

void ReplyTap::inspect_result_header(unsigned char* first) {
    if (*first != kThreeByteLength && *first != kEightByteLength) return;
    m_fault = "the reply announces more than 65535 columns";
    *first = kErrorPacket;
}

void ReplyTap::on_read(unsigned char* data, std::size_t size) {
    if (m_set_up_until && !m_set_up_deadline) {
        // The socket exists once the server has sent a byte; the library
        // bounds the wait for that byte itself.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_set_up_until -
                                                                                std::chrono::steady_clock::now());
        m_set_up_deadline.emplace(static_cast<int>(mysql_get_socket(m_mysql)),
                                  std::max(left, std::chrono::milliseconds::zero()));
    }
    std::size_t at = 0;
    while (at < size) {
        if (!m_in_payload) {
            const std::size_t take = std::min(size - at, sizeof m_header - m_header_have);
            std::copy(data + at, data + at + take, m_header + m_header_have);
            m_header_have += take;
            at += take;
            m_seen += take;
            if (m_header_have < sizeof m_header) continue;
            m_header_have = 0;
            const std::size_t length = m_header[0] | m_header[1] << 8 | static_cast<std::size_t>(m_header[2]) << 16;
            if (!m_continued) {
                m_length = 0;
                m_at_result_header = m_expect_result_header;
                m_expect_result_header = false;
            }
            if (!m_continued) m_payload_start = m_seen;
            m_payload_left = length;
            m_continued = length == kPieceLength;
            m_in_payload = length > 0;
            if (length == 0) {
                m_at_result_header = false;
                if (!m_continued) m_packets.push_back({m_seen, m_length});
            }
            continue;
        }
        if (m_at_result_header) {
            inspect_result_header(data + at);
            m_at_result_header = false;
        }
        const std::size_t take = std::min(size - at, m_payload_left);
        const std::size_t from = at;
        for (std::size_t i = m_length; i < sizeof m_head && i - m_length < take; ++i)
            m_head[i] = data[from + i - m_length];
        at += take;
        m_seen += take;
        m_payload_left -= take;
        m_length += take;
        if (m_payload_left > 0) continue;
        m_in_payload = false;
        if (m_continued) continue;
        m_packets.push_back({m_seen, m_length});
        if (m_length >= 4 && m_length < kErrorHead && m_head[0] == kErrorPacket && m_head[3] == kStateMarker) {
            const std::size_t before = m_length - take;
            inspect_error(before > 3 ? m_mysql->net.buff + m_mysql->net.where_b + 3 : data + from + (3 - before));
        }
        // A packet of 16 MiB or more is checked only after the library read it.
        if (m_in_rows && m_length < kPieceLength) {
            // The library copied what came before this read into its packet
            // buffer, where the payload begins.
            const std::size_t before = m_length - take;
            unsigned char* start = m_mysql->net.buff + m_mysql->net.where_b;
            const PacketBytes payload({start, before}, {data + from, take});
            m_packets.back().checked = inspect_row(payload, before > 0 ? start : data + from);
        }
    }
    while (m_packets.size() > kKeptPackets) m_packets.pop_front();
}

void ReplyTap::inspect_error(unsigned char* marker) {
    m_fault = "an error packet of " + std::to_string(m_length) + " bytes ends inside its SQL state";
    // Without its marker the library takes no state, and the message ends
    // where the packet does.
    *marker = ' ';
}

std::uint64_t ReplyTap::bytes_read() const {
    // What the library read ahead into its cache and has not taken yet.
    const MARIADB_PVIO* pvio = m_mysql->net.pvio;
    std::uint64_t ahead = 0;
    if (pvio && pvio->cache && pvio->cache + pvio->cache_size > pvio->cache_pos)
        ahead = static_cast<std::uint64_t>(pvio->cache + pvio->cache_size - pvio->cache_pos);
    return ahead > m_seen ? 0 : m_seen - ahead;
}

std::uint64_t ReplyTap::bytes_ahead() const { return m_seen - bytes_read(); }

std::optional<ReplyTap::LastPacket> ReplyTap::last_packet() const {
    const std::uint64_t read = bytes_read();
    while (!m_packets.empty() && m_packets.front().end < read) m_packets.pop_front();
    if (m_packets.empty() || m_packets.front().end != read) return std::nullopt;
    return LastPacket{{m_mysql->net.read_pos, m_packets.front().length}, m_packets.front().checked};
}

bool ReplyTap::inspect_row(PacketBytes payload, unsigned char* first) {
    const unsigned char kind = payload[0];
    // An error, or the result's end (EOF, or OK where EOF is deprecated):
    // what follows belongs to another result or statement.
    if (kind == kErrorPacket || (kind == 0xfe && payload.size() < 9)) {
        end_rows();
        return false;
    }
    try {
        check_binary_row(payload, m_rows, ++m_row);
        return true;
    } catch (const DbError& e) {
        m_fault = e.message().substr(malformed_text("").size());
        *first = kErrorPacket;
        end_rows();
        return false;
    }
}

void ReplyTap::expect_rows(std::span<const Field> fields) {
    m_rows.assign(fields.begin(), fields.end());
    m_in_rows = true;
    m_row = 0;
    // Rows that came with the columns wait whole in the library's read-ahead.
    const MARIADB_PVIO* pvio = m_mysql->net.pvio;
    const std::uint64_t read = bytes_read();
    if (!pvio || !pvio->cache || m_seen == read) return;
    for (Packet& p : m_packets) {
        if (!m_in_rows) return;
        if (p.length == 0 || p.end - p.length < read + 4 || p.length >= kPieceLength) continue;
        unsigned char* at = pvio->cache_pos + (p.end - p.length - read);
        p.checked = inspect_row(PacketBytes({at, p.length}), at);
    }
}

std::string ReplyTap::take_fault() { return std::exchange(m_fault, std::string()); }

void check_columns(std::span<const Field> fields) {
    // A column's declared length bounds nothing: servers send longer values.
    for (const Field& f : fields)
        if (!is_result_type(f.type))
            fail("column " + column_name(f) + " has the unknown type " + std::to_string(f.type));
}

void check_binary_row(PacketBytes packet, std::span<const Field> fields, std::uint64_t row) {
    // Texts are made only for a fault: this runs for every row.
    const auto which = [row] { return "row " + std::to_string(row); };
    const auto past_end = [&](const Field& f) {
        fail("column " + column_name(f) + " of " + which() + " runs past the end of its packet");
    };
    const std::size_t nulls = (fields.size() + 9) / 8;
    if (packet.empty() || packet[0] != 0) fail(which() + " does not begin as a row");
    if (packet.size() < 1 + nulls) fail(which() + " ends inside its null map");
    std::size_t at = 1 + nulls;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t bit = i + 2;
        if (packet[1 + bit / 8] & (1u << (bit % 8))) continue;
        const Field& f = fields[i];
        const std::size_t left = packet.size() - at;
        std::uint64_t size = fixed_size(f.type);
        std::size_t prefix = 0;
        if (f.type == MYSQL_TYPE_NULL) {
            size = 0;
        } else if (size == 0 && is_time(f.type)) {
            if (left < 1) past_end(f);
            prefix = 1;
            size = packet[at];
            const bool time = f.type == MYSQL_TYPE_TIME;
            if (time ? (size != 0 && size != 8 && size != 12)
                     : (size != 0 && size != 4 && size != 7 && size != 11))
                fail("column " + column_name(f) + " of " + which() + " has a time value of " +
                     std::to_string(size) + " bytes");
        } else if (size == 0) {
            if (left < 1) past_end(f);
            const unsigned char first = packet[at];
            prefix = first < 0xfb ? 1 : first == 0xfc ? 3 : first == 0xfd ? 4 : first == 0xfe ? 9 : 0;
            if (prefix == 0)
                fail("column " + column_name(f) + " of " + which() + " begins with the byte " +
                     std::to_string(first));
            if (left < prefix) past_end(f);
            size = prefix == 1 ? first : 0;
            for (std::size_t b = prefix - 1; b >= 1; --b) size = size << 8 | packet[at + b];
        }
        if (size > left - prefix) past_end(f);
        at += prefix + static_cast<std::size_t>(size);
    }
    if (at != packet.size()) {
        const std::size_t extra = packet.size() - at;
        fail(which() + " has " + std::to_string(extra) + (extra == 1 ? " byte" : " bytes") + " after its last value");
    }
}

}  // namespace qdb::mysql
