#pragma once

// Connector/C owns the socket and trusts the lengths it parses. The tap sees
// every byte the library reads from one connection (after TLS), before the
// library parses it, and keeps where each packet ends; the checks below hold
// what the library hands on against the packet it came from and against the
// types of the result's columns, never against the lengths they declare
// (servers send longer values). Internal to the MySQL driver.

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/mysql/socket_deadline.hpp"

namespace qdb::mysql {

struct Field;

// A packet's payload, in at most two pieces: what the library already holds
// of it and what the current read brought.
class PacketBytes {
public:
    PacketBytes(std::span<const unsigned char> first, std::span<const unsigned char> second = {})
        : m_first(first), m_second(second) {}
    std::size_t size() const { return m_first.size() + m_second.size(); }
    bool empty() const { return size() == 0; }
    unsigned char operator[](std::size_t i) const {
        return i < m_first.size() ? m_first[i] : m_second[i - m_first.size()];
    }

private:
    std::span<const unsigned char> m_first, m_second;
};

// "error communicating with database: malformed reply from the server: ..."
std::string malformed_text(const std::string& what);

class ReplyTap {
public:
    // Sees the connection's bytes from here on: made before the log-in.
    explicit ReplyTap(MYSQL* m);
    ~ReplyTap();
    ReplyTap(const ReplyTap&) = delete;
    ReplyTap& operator=(const ReplyTap&) = delete;

    // The packet the library read last, or empty when the tap did not see
    // it end where the library's reading stands.
    struct LastPacket {
        std::span<const unsigned char> payload;
        bool checked;  // as a row, by the tap, before the library parsed it
    };
    std::optional<LastPacket> last_packet() const;

    // Bytes the tap saw that the library has not read yet.
    std::uint64_t bytes_ahead() const;

    // The rows of a result with these columns follow: each row the tap sees
    // whole before the library parses it is checked, and a refused one
    // turned into an error packet. Until end_rows() or the result's end.
    void expect_rows(std::span<const Field> fields);
    void end_rows() { m_rows.clear(); m_in_rows = false; }

    // Bounds the connection's set-up, log-in and session statement included:
    // from the first byte the server sends, its socket is shut down once
    // `within` (counted from now) has passed. end_set_up() ends the bound
    // and tells whether it came first.
    void bound_set_up(std::chrono::milliseconds within);
    bool end_set_up() noexcept;

    // What the tap refused ahead of the library since the last call (the
    // library then read an error packet in its place); empty when nothing.
    std::string take_fault();

    // From the library's read and write callback.
    void on_read(unsigned char* data, std::size_t size);
    void on_write(const unsigned char* data, std::size_t size);

private:
    struct Packet {
        std::uint64_t end;  // stream offset just past it
        std::size_t length;
        bool checked = false;
    };
    void inspect_result_header(unsigned char* first);
    // A row packet seen whole; `first` is where its first byte lies. True
    // when it passed as a row.
    bool inspect_row(PacketBytes payload, unsigned char* first);
    // A packet that begins with 0xff is an error wherever it comes (no row,
    // greeting or column begins so); one that ends inside the SQL state its
    // marker announces is refused. `marker` is where that byte lies.
    void inspect_error(unsigned char* marker);
    std::uint64_t bytes_read() const;  // by the library, of those the tap saw

    MYSQL* m_mysql;
    unsigned char m_header[4]{};
    std::size_t m_header_have = 0;
    std::size_t m_payload_left = 0;  // of the packet being read
    std::size_t m_length = 0;        // of the logical packet so far (16 MiB pieces joined)
    unsigned char m_head[4]{};       // its first bytes
    bool m_in_payload = false;
    bool m_continued = false;
    std::uint64_t m_seen = 0;
    std::deque<Packet> mutable m_packets;
    bool m_expect_result_header = false;
    bool m_at_result_header = false;
    std::string m_fault;
    std::vector<Field> m_rows;  // the columns of the rows under way
    bool m_in_rows = false;
    std::uint64_t m_row = 0;
    std::uint64_t m_payload_start = 0;  // stream offset of the current packet's payload
    std::optional<std::chrono::steady_clock::time_point> m_set_up_until;
    std::optional<SocketDeadline> m_set_up_deadline;  // armed at the first byte read
    bool m_set_up_late = false;
};

// Refuses result columns no correct server declares. Throws DbError.
void check_columns(std::span<const Field> fields);

// Holds a binary-protocol row's packet against its columns: a header byte
// 0, the null map, then each value that is not null, of its type's fixed
// size or with a length that fits the packet, and nothing after the last
// value. Throws DbError naming the first fault; `row` counts from 1.
void check_binary_row(PacketBytes packet, std::span<const Field> fields, std::uint64_t row);

}  // namespace qdb::mysql
