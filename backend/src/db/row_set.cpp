#include "db/row_set.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>

namespace qdb {

namespace {

constexpr std::size_t kRowRoom = 16 * 1024;  // a wider row grows the text by itself
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// A large text asks for huge pages before it is first written: in 4 KiB
// pages a 100 MB result costs tens of thousands of page faults.
void advise_huge_pages(std::string& text) {
    if (text.capacity() < 8 * kHugePage) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const auto last = (begin + text.capacity()) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

template <class Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Parser events written straight back as compact text.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : m_out(out) {}

    bool null() { return separate(), m_out += "null", true; }
    bool boolean(bool value) { return separate(), m_out += value ? "true" : "false", true; }
    bool number_integer(Json::number_integer_t value) { return separate(), append_integer(m_out, value), true; }
    bool number_unsigned(Json::number_unsigned_t value) { return separate(), append_integer(m_out, value), true; }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return separate(), append_json_number(m_out, value), true;
    }
    bool string(Json::string_t& value) { return separate(), append_json_string(m_out, value), true; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open('{'); }
    bool end_object() { return close('}'); }
    bool start_array(std::size_t) { return open('['); }
    bool end_array() { return close(']'); }
    bool key(Json::string_t& name) {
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

}  // namespace

bool append_json_document(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    CompactWriter writer(out);
    if (Json::sax_parse(text.begin(), text.end(), &writer)) return true;
    out.resize(start);
    return false;
}

RowSet::RowSet(std::initializer_list<Json> rows) {
    for (const Json& row : rows) push_back(row);
}

// Rows grow the text here, in doubling steps, so that each new buffer can
// be advised before it is written.
void RowSet::make_room() {
    if (m_text.capacity() - m_text.size() >= kRowRoom) return;
    std::string bigger;
    bigger.reserve(std::max(m_text.capacity() * 2, 4 * kRowRoom));
    advise_huge_pages(bigger);
    bigger.append(m_text);
    m_text.swap(bigger);
}

void RowSet::begin_row() {
    make_room();
    if (!m_ends.empty()) m_text += ',';
    m_text += '[';
    m_first_value = true;
}

void RowSet::end_row() {
    m_text += ']';
    m_ends.push_back(m_text.size());
}

void RowSet::add_null() {
    separate();
    m_text += "null";
}

void RowSet::add_bool(bool value) {
    separate();
    m_text += value ? "true" : "false";
}

void RowSet::add_int(std::int64_t value) {
    separate();
    append_integer(m_text, value);
}

void RowSet::add_uint(std::uint64_t value) {
    separate();
    append_integer(m_text, value);
}

void RowSet::add_double(double value) {
    separate();
    append_json_number(m_text, value);
}

void RowSet::add_string(std::string_view text) {
    separate();
    append_json_string(m_text, text);
}

void RowSet::add_json(const Json& value) {
    separate();
    append_json(m_text, value);
}

bool RowSet::add_document(std::string_view text) {
    const std::size_t start = m_text.size();
    const bool first = m_first_value;
    separate();
    if (append_json_document(m_text, text)) return true;
    m_text.resize(start);
    m_first_value = first;
    return false;
}

std::string& RowSet::begin_plain_string() {
    separate();
    m_text += '"';
    return m_text;
}

void RowSet::push_back(const Json& row) {
    make_room();
    if (!m_ends.empty()) m_text += ',';
    append_json(m_text, row);
    m_ends.push_back(m_text.size());
}

Json RowSet::at(std::size_t row) const {
    if (row >= m_ends.size()) throw std::out_of_range("row " + std::to_string(row) + " of " + std::to_string(size()));
    const std::size_t begin = row == 0 ? 0 : m_ends[row - 1] + 1;
    return Json::parse(std::string_view(m_text).substr(begin, m_ends[row] - begin));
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
