#include "db/row_set.hpp"

#include <algorithm>
#include <charconv>

namespace qdb {

namespace {

constexpr std::size_t kRowRoom = 16 * 1024;  // a wider row grows its piece by itself
// Pieces double from the first to the last size: few allocations for a
// large result, little room for a small one. Each is a little under a power
// of two, so that with the allocator's header its block is whole pages.
constexpr std::size_t kFirstPiece = 64 * 1024;
constexpr std::size_t kLastPiece = 8 * 1024 * 1024;
constexpr std::size_t kAllocatorSlack = 64;
template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Parser events written straight back as compact text. With Exact, every
// number that is not an integer of 64 bits is written as its text came (the
// parser's own token, checked as JSON), so no digit is lost to a double.
template <class Doc, bool Exact>
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : m_out(out) {}

    bool null() { return separate(), m_out += "null", true; }
    bool boolean(bool value) { return separate(), m_out += value ? "true" : "false", true; }
    bool number_integer(typename Doc::number_integer_t value) { return separate(), append_integer(m_out, value), true; }
    bool number_unsigned(typename Doc::number_unsigned_t value) { return separate(), append_integer(m_out, value), true; }
    bool number_float(typename Doc::number_float_t value, const typename Doc::string_t& token) {
        separate();
        if constexpr (Exact)
            m_out += token;
        else
            append_json_number(m_out, static_cast<double>(value));
        return true;
    }
    bool string(typename Doc::string_t& value) { return separate(), append_json_string(m_out, value), true; }
    bool binary(typename Doc::binary_t&) { return false; }
    bool start_object(std::size_t) { return open('{'); }
    bool end_object() { return close('}'); }
    bool start_array(std::size_t) { return open('['); }
    bool end_array() { return close(']'); }
    bool key(typename Doc::string_t& name) {
        if (!m_first) m_out += ',';
        append_json_string(m_out, name);
        m_out += ':';
        m_after_key = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    void separate() {
        if (!m_first && !m_after_key) m_out += ',';
        m_first = m_after_key = false;
    }
    bool open(char bracket) {
        separate();
        m_out += bracket;
        m_first = true;
        return true;
    }
    bool close(char bracket) {
        m_out += bracket;
        m_first = false;
        return true;
    }

    std::string& m_out;
    bool m_first = true;
    bool m_after_key = false;
};

// The parser of exact documents reads numbers as long double only to check
// them: a number past a double's range (1e400) is still a number.
using WideJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;

}  // namespace

bool append_json_document(std::string& out, std::string_view text, bool exact_numbers) {
    const std::size_t start = out.size();
    bool parsed = false;
    if (exact_numbers) {
        if (copy_compact_document(out, text)) return true;
        CompactWriter<WideJson, true> writer(out);
        parsed = WideJson::sax_parse(text.begin(), text.end(), &writer);
    } else {
        CompactWriter<Json, false> writer(out);
        parsed = Json::sax_parse(text.begin(), text.end(), &writer);
    }
    if (parsed) return true;
    out.resize(start);
    return false;
}

RowSet::RowSet(std::initializer_list<Json> rows) {
    for (const Json& row : rows) push_back(row);
}

// A new piece starts when the last one has no room for another row; no
// piece is ever copied to grow.
void RowSet::make_room() {
    // A piece that a wide row grew past the last size takes no further rows:
    // they would grow it again by doubling, copying all it holds.
    if (!m_pieces.empty() && m_pieces.back().size() < kLastPiece &&
        m_pieces.back().capacity() - m_pieces.back().size() >= kRowRoom)
        return;
    const std::size_t doublings = std::min<std::size_t>(m_pieces.size(), 7);
    add_piece(std::min(kFirstPiece << doublings, kLastPiece) - kAllocatorSlack);
}

void RowSet::add_piece(std::size_t room) {
    m_piece_starts.push_back(m_piece_starts.empty() ? 0 : m_piece_starts.back() + m_pieces.back().size());
    std::string& piece = m_pieces.emplace_back();
    piece.reserve(room);
}

std::size_t RowSet::text_size() const {
    return m_pieces.empty() ? 0 : m_piece_starts.back() + m_pieces.back().size();
}

void RowSet::begin_row() {
    make_room();
    if (!m_ends.empty()) out() += ',';
    out() += '[';
    m_first_value = true;
}

void RowSet::end_row() {
    out() += ']';
    m_ends.push_back(text_size());
}

char* RowSet::begin_raw_row(std::size_t bound) {
    static_assert(kRawRowRoom + 4 <= kRowRoom, "make_room leaves the room a raw row takes");
    make_room();
    std::string& piece = out();
    m_raw_start = piece.size();
    // Within the room make_room left: no copy to grow.
    piece.resize(m_raw_start + std::min(bound, kRawRowRoom) + 3);
    char* at = piece.data() + m_raw_start;
    if (!m_ends.empty()) *at++ = ',';
    *at++ = '[';
    return at;
}

void RowSet::end_raw_row(char* end) {
    std::string& piece = m_pieces.back();
    if (!end) {
        piece.resize(m_raw_start);
        return;
    }
    *end++ = ']';
    piece.resize(static_cast<std::size_t>(end - piece.data()));
    m_ends.push_back(text_size());
}

void RowSet::add_null() {
    separate();
    out() += "null";
}

void RowSet::add_bool(bool value) {
    separate();
    out() += value ? "true" : "false";
}

void RowSet::add_int(std::int64_t value) {
    separate();
    append_integer(out(), value);
}

void RowSet::add_uint(std::uint64_t value) {
    separate();
    append_integer(out(), value);
}

void RowSet::add_double(double value) {
    separate();
    append_json_number(out(), value);
}

void RowSet::add_string(std::string_view text) {
    separate();
    append_json_string(out(), text);
}

void RowSet::add_json(const Json& value) {
    separate();
    append_json(out(), value);
}

bool RowSet::add_document(std::string_view text, bool exact_numbers) {
    std::string& piece = out();
    const std::size_t start = piece.size();
    const bool first = m_first_value;
    separate();
    if (append_json_document(piece, text, exact_numbers)) return true;
    piece.resize(start);
    m_first_value = first;
    return false;
}

std::string& RowSet::begin_plain_string() {
    separate();
    std::string& piece = out();
    piece += '"';
    return piece;
}

void RowSet::push_back(const Json& row) {
    make_room();
    if (!m_ends.empty()) out() += ',';
    append_json(out(), row);
    m_ends.push_back(text_size());
}

Json RowSet::at(std::size_t row) const {
    if (row >= m_ends.size()) throw std::out_of_range("row " + std::to_string(row) + " of " + std::to_string(size()));
    // A row never spans pieces; the comma before it may open its piece.
    const std::size_t begin = row == 0 ? 0 : m_ends[row - 1] + 1;
    const auto after = std::upper_bound(m_piece_starts.begin(), m_piece_starts.end(), begin);
    const std::size_t piece = static_cast<std::size_t>(after - m_piece_starts.begin()) - 1;
    return Json::parse(std::string_view(m_pieces[piece]).substr(begin - m_piece_starts[piece], m_ends[row] - begin));
}

TextPieces RowSet::take_pieces() {
    TextPieces out = std::exchange(m_pieces, {});
    m_piece_starts.clear();
    m_ends.clear();
    m_first_value = true;
    return out;
}

std::string RowSet::text() const { return join_pieces(m_pieces); }

bool operator==(const RowSet& a, const RowSet& b) {
    return a.text_size() == b.text_size() && a.text() == b.text();
}

void to_json(Json& out, const RowSet& rows) {
    out = Json::array();
    for (Json row : rows) out.push_back(std::move(row));
}

bool operator==(const RowSet& rows, const std::vector<Json>& expected) {
    if (rows.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (rows.at(i) != expected[i]) return false;
    return true;
}

}  // namespace qdb
