// The value cells of key pages, written straight from the reply into the
// answer: a large value is measured before it is written and never copied
// on the way, so that a page can be refused before it outgrows its bound.
#include <algorithm>
#include <deque>
#include <limits>
#include <numeric>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/row_set.hpp"

namespace qdb::redis {

namespace {

using Kind = RedisReply::Kind;

constexpr char kHex[] = "0123456789abcdef";
// Text that is not UTF-8 is shown in pieces of about this size, each cut
// before an ASCII byte: the replacement of invalid bytes never reaches
// across one, so the pieces read as the whole would.
constexpr std::size_t kLossyPiece = 1 << 20;

// The bytes `c` takes in a JSON string, and in a JSON string written inside one (`twice`).
std::size_t escaped_byte_size(unsigned char c, bool twice) {
    if (c == '"' || c == '\\') return twice ? 4 : 2;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return twice ? 3 : 2;
    if (c < 0x20) return twice ? 7 : 6;
    return 1;
}

// What append_escaped writes of valid UTF-8.
std::size_t escaped_size(std::string_view text, bool twice) {
    std::size_t size = 0;
    for (const char c : text) size += escaped_byte_size(static_cast<unsigned char>(c), twice);
    return size;
}

// Valid UTF-8 as the inside of a JSON string, as append_json_string writes it;
// `twice`: that text in turn as the inside of a JSON string.
void append_escaped(std::string& out, std::string_view text, bool twice) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (escaped_byte_size(c, false) == 1) continue;
        out.append(text.data() + copied, i - copied);
        copied = i + 1;
        const char* slash = twice ? "\\\\" : "\\";
        switch (c) {
            case '"': out += slash, out += twice ? "\\\"" : "\""; break;
            case '\\': out += slash, out += slash; break;
            case '\b': out += slash, out += 'b'; break;
            case '\f': out += slash, out += 'f'; break;
            case '\n': out += slash, out += 'n'; break;
            case '\r': out += slash, out += 'r'; break;
            case '\t': out += slash, out += 't'; break;
            default: out += slash, out += "u00", out += kHex[c >> 4], out += kHex[c & 15];
        }
    }
    out.append(text.data() + copied, text.size() - copied);
}

// Bytes as the page shows them (invalid UTF-8 replaced), escaped once or
// twice; false when `out` passed `limit` on the way.
bool append_shown(std::string& out, std::string_view bytes, bool twice, std::size_t limit) {
    if (is_valid_utf8(bytes)) {
        if (out.size() + escaped_size(bytes, twice) > limit) return false;
        append_escaped(out, bytes, twice);
        return true;
    }
    std::string piece;
    while (!bytes.empty()) {
        std::size_t cut = std::min(bytes.size(), kLossyPiece);
        while (cut < bytes.size() && static_cast<unsigned char>(bytes[cut]) >= 0x80) ++cut;
        piece.clear();
        append_json_string(piece, bytes.substr(0, cut));
        const std::string_view inside = std::string_view(piece).substr(1, piece.size() - 2);
        if (twice) {
            if (out.size() + escaped_size(inside, false) > limit) return false;
            append_escaped(out, inside, false);
        } else {
            if (out.size() + inside.size() > limit) return false;
            out += inside;
        }
        bytes.remove_prefix(cut);
    }
    return true;
}

// A collection reply's elements as texts: bulk or simple strings, integers
// in decimal; none when one is of another kind.
std::optional<std::deque<std::string>> integer_texts(std::span<const RedisReply> elements) {
    std::deque<std::string> integers;
    for (const RedisReply& element : elements) {
        if (element.is(Kind::Integer))
            integers.push_back(std::to_string(element.integer()));
        else if (!element.is_text())
            return std::nullopt;
    }
    return integers;
}

class CellWriter {
public:
    CellWriter(std::string& out, std::size_t room) : m_out(out), m_limit(out.size() + room) {}

    bool raw(std::string_view text) {
        if (m_out.size() + text.size() > m_limit) return false;
        m_out += text;
        return true;
    }
    bool shown(std::string_view bytes, bool twice) { return append_shown(m_out, bytes, twice, m_limit); }
    // An element inside the cell's JSON text: a JSON string written in a JSON string.
    bool element(std::string_view bytes) { return raw("\\\"") && shown(bytes, true) && raw("\\\""); }
    // With room for the rest of the row (its time to live), so that the text never grows by a copy.
    void reserve(std::size_t size) { m_out.reserve(std::min(m_out.size() + size, m_limit) + 64); }

private:
    std::string& m_out;
    std::size_t m_limit;
};

}  // namespace

bool add_value_cell(RowSet& rows, std::string_view table, const RedisReply& value, std::size_t room) {
    const bool collection = table == "hash" || table == "list" || table == "set" || table == "zset";
    if (table == "string" && !value.is_text()) return rows.add_null(), true;
    if (!collection && table != "string") return rows.add_null(), true;

    const bool listed = value.is(Kind::Array) || value.is(Kind::Set) || value.is(Kind::Map);
    std::optional<std::deque<std::string>> integers;
    if (collection && listed) integers = integer_texts(value.elements());
    if (collection && !integers) return rows.add_string(table == "hash" ? "{}" : "[]"), true;

    // Every element as text, in reply order.
    std::vector<std::string_view> texts;
    if (collection) {
        texts.reserve(value.elements().size());
        auto integer = integers->begin();
        for (const RedisReply& element : value.elements())
            texts.push_back(element.is(Kind::Integer) ? std::string_view(*integer++) : element.text());
    }
    // What the cell takes at least (a hash's fields shown alike are one):
    // refused before anything is written.
    std::size_t least = 2, likely = 2;
    if (table == "string") least = likely = value.text().size() + 2;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (table == "list" || table == "set" || (table == "zset" && i % 2 == 0)) least += texts[i].size() + 4;
        likely += texts[i].size() + 5;
    }
    if (least > room) return false;

    std::string& out = rows.begin_value();
    CellWriter cell(out, room);
    cell.reserve(likely);
    if (table == "string") return cell.raw("\"") && cell.shown(value.text(), false) && cell.raw("\"");

    const auto shown = [&](std::string_view text) {
        return is_valid_utf8(text) ? std::string(text) : redis_lossy_text(text);
    };
    if (table == "list" || table == "set") {
        std::vector<std::size_t> order(texts.size());
        std::iota(order.begin(), order.end(), 0);
        if (table == "set") {
            // Sorted as shown; only members that are not UTF-8 differ from their bytes.
            std::deque<std::string> lossy;
            std::vector<std::string_view> keys = texts;
            for (std::string_view& key : keys)
                if (!is_valid_utf8(key)) key = lossy.emplace_back(redis_lossy_text(key));
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        }
        if (!cell.raw("\"[")) return false;
        for (std::size_t i = 0; i < order.size(); ++i)
            if ((i > 0 && !cell.raw(",")) || !cell.element(texts[order[i]])) return false;
        return cell.raw("]\"");
    }
    if (table == "hash") {
        // A field shown alike a second time keeps its first place and takes the later value.
        const std::size_t pairs = texts.size() / 2;
        std::vector<std::size_t> value_of(pairs);
        std::iota(value_of.begin(), value_of.end(), 0);
        std::vector<bool> later(pairs, false);
        std::deque<std::string> lossy;
        std::vector<std::string_view> fields(pairs);
        for (std::size_t i = 0; i < pairs; ++i)
            fields[i] = is_valid_utf8(texts[2 * i]) ? texts[2 * i] : lossy.emplace_back(shown(texts[2 * i]));
        std::vector<std::size_t> by_field(pairs);
        std::iota(by_field.begin(), by_field.end(), 0);
        std::stable_sort(by_field.begin(), by_field.end(),
                         [&](std::size_t a, std::size_t b) { return fields[a] < fields[b]; });
        // Stable: in a run of fields shown alike, the first in reply order comes first.
        for (std::size_t run = 0; run < pairs;) {
            std::size_t end = run + 1;
            while (end < pairs && fields[by_field[end]] == fields[by_field[run]]) later[by_field[end++]] = true;
            value_of[by_field[run]] = by_field[end - 1];
            run = end;
        }
        if (!cell.raw("\"{")) return false;
        bool first = true;
        for (std::size_t i = 0; i < pairs; ++i) {
            if (later[i]) continue;
            if (!first && !cell.raw(",")) return false;
            first = false;
            if (!cell.raw("\\\"") || !cell.shown(fields[i], true) || !cell.raw("\\\":") ||
                !cell.element(texts[2 * value_of[i] + 1]))
                return false;
        }
        return cell.raw("}\"");
    }
    // zset: member and score in turn, in the reply's order of scores.
    if (!cell.raw("\"[")) return false;
    std::string score;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        score.clear();
        append_json_number(score, redis_zset_score(shown(texts[i + 1])));
        if ((i > 0 && !cell.raw(",")) || !cell.raw("{\\\"member\\\":") || !cell.element(texts[i]) ||
            !cell.raw(",\\\"score\\\":") || !cell.raw(score) || !cell.raw("}"))
            return false;
    }
    return cell.raw("]\"");
}

std::optional<std::string> collection_cell_text(std::string_view type, const RedisReply& content) {
    if (type != "hash" && type != "list" && type != "set" && type != "zset") return std::nullopt;
    // Through the page's own writer, so that an edit compares what the page showed.
    RowSet rows;
    rows.begin_row();
    add_value_cell(rows, type, content, std::numeric_limits<std::size_t>::max() / 2);
    rows.end_row();
    const Json row = parse_json_exact(rows.text(), false);
    return row.at(0).get<std::string>();
}

}  // namespace qdb::redis
