#include "db/redis/redis_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "db/row_set.hpp"

namespace qdb {

namespace {

using Kind = RedisReply::Kind;

// Members in first-seen order, a repeated name taking the later value, in
// linear time (the JSON object's own look-up is linear per member).
class ObjectBuilder {
public:
    explicit ObjectBuilder(std::size_t members) {
        m_members.reserve(members);
        m_index.reserve(members);
    }
    void set(std::string name, Json value) {
        const auto [at, fresh] = m_index.try_emplace(name, m_members.size());
        if (fresh)
            m_members.emplace_back(std::move(name), std::move(value));
        else
            m_members[at->second].second = std::move(value);
    }
    void into(Json& object) {
        if (!object.empty()) {
            for (auto& [name, value] : m_members) object[name] = std::move(value);
            return;
        }
        auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        for (auto& [name, value] : m_members) members.emplace_back(std::move(name), std::move(value));
    }

private:
    std::vector<std::pair<std::string, Json>> m_members;
    std::unordered_map<std::string, std::size_t> m_index;
};

// Quoted the way a debugger shows a string.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    const auto b = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (b >= 16) out += kHex[b >> 4];
                    out += kHex[b & 15];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_debug(std::string& out, const RedisReply& reply);

void append_debug_list(std::string& out, std::span<const RedisReply> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        append_debug(out, values[i]);
    }
    out += ']';
}

std::string push_kind_name(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kKinds[] = {
        {"invalidate", "Invalidate"},     {"message", "Message"},         {"pmessage", "PMessage"},
        {"smessage", "SMessage"},         {"unsubscribe", "Unsubscribe"}, {"punsubscribe", "PUnsubscribe"},
        {"sunsubscribe", "SUnsubscribe"}, {"subscribe", "Subscribe"},     {"psubscribe", "PSubscribe"},
        {"ssubscribe", "SSubscribe"},
    };
    for (const auto& [wire, shown] : kKinds)
        if (wire == name) return std::string(shown);
    std::string other = "Other(";
    append_quoted(other, name);
    return other + ")";
}

void append_debug(std::string& out, const RedisReply& reply) {
    switch (reply.kind()) {
        case Kind::Nil: out += "nil"; return;
        case Kind::Integer: out += "int(" + std::to_string(reply.integer()) + ")"; return;
        case Kind::BulkString:
            if (is_valid_utf8(reply.text())) {
                out += "bulk-string('";
                append_quoted(out, reply.text());
                out += "')";
            } else {
                out += "binary-data([";
                for (std::size_t i = 0; i < reply.text().size(); ++i) {
                    if (i > 0) out += ", ";
                    out += std::to_string(static_cast<unsigned char>(reply.text()[i]));
                }
                out += "])";
            }
            return;
        case Kind::Array:
            out += "array(";
            append_debug_list(out, reply.elements());
            out += ')';
            return;
        case Kind::SimpleString:
            out += "simple-string(";
            append_quoted(out, reply.text());
            out += ')';
            return;
        case Kind::Okay: out += "ok"; return;
        case Kind::Map:
            out += "map([";
            for (std::size_t i = 0; i + 1 < reply.elements().size(); i += 2) {
                if (i > 0) out += ", ";
                out += '(';
                append_debug(out, reply.elements()[i]);
                out += ", ";
                append_debug(out, reply.elements()[i + 1]);
                out += ')';
            }
            out += "])";
            return;
        case Kind::Attribute:
            out += "attribute(";
            if (!reply.attributed().empty()) append_debug(out, reply.attributed().front());
            out += ')';
            return;
        case Kind::Set:
            out += "set(";
            append_debug_list(out, reply.elements());
            out += ')';
            return;
        case Kind::Double:
            out += "double(";
            if (std::isnan(reply.number()))
                out += "NaN";
            else if (std::isinf(reply.number()))
                out += reply.number() > 0 ? "inf" : "-inf";
            else
                append_json_number(out, reply.number());
            out += ')';
            return;
        case Kind::Boolean: out += reply.boolean() ? "boolean(true)" : "boolean(false)"; return;
        case Kind::VerbatimString:
            out += "verbatim-string(";
            if (reply.format() == "txt") {
                out += "Text";
            } else if (reply.format() == "mkd") {
                out += "Markdown";
            } else {
                out += "Unknown(";
                append_quoted(out, reply.format());
                out += ')';
            }
            out += ',';
            append_quoted(out, reply.text());
            out += ')';
            return;
        case Kind::BigNumber: out += "big-number(" + std::string(reply.text()) + ")"; return;
        case Kind::Push: {
            std::span<const RedisReply> values = reply.elements();
            std::string name;
            if (!values.empty() && values.front().is_text()) {
                name = values.front().text();
                values = values.subspan(1);
            }
            out += "push(" + push_kind_name(name) + ", ";
            append_debug_list(out, values);
            out += ')';
            return;
        }
        case Kind::ServerError: {
            const auto blank = reply.text().find(' ');
            out += "Server error: `";
            out += reply.text().substr(0, blank);
            if (blank != std::string::npos) out += ": " + std::string(reply.text().substr(blank + 1));
            out += '`';
            return;
        }
    }
}

// One cell, without building a JSON value for the common kinds.
void add_cell(RowSet& rows, const RedisReply& value) {
    switch (value.kind()) {
        case Kind::Nil: rows.add_null(); return;
        case Kind::Integer: rows.add_int(value.integer()); return;
        case Kind::BulkString:
        case Kind::SimpleString: rows.add_string(value.text()); return;  // invalid UTF-8 is replaced
        default: rows.add_json(redis_value_to_json(value));
    }
}

bool is_flat_value(const RedisReply& value) {
    return value.kind() == Kind::Nil || value.kind() == Kind::Integer || value.is_text();
}

ColumnInfo string_column(const char* name, bool nullable) { return {name, "String", nullable, false}; }

}  // namespace

// Redis writes scores as strtod reads them: inf, -inf, 1e+20 ...
double redis_zset_score(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    double score = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score);
    return ec == std::errc{} && end == text.data() + text.size() ? score : 0.0;
}

std::string redis_lossy_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return Json::parse(dump_json(Json(std::string(bytes)))).get<std::string>();
}

Json redis_value_to_json(const RedisReply& reply) {
    switch (reply.kind()) {
        case Kind::Nil: return nullptr;
        case Kind::Integer: return reply.integer();
        case Kind::BulkString: return redis_lossy_text(reply.text());
        case Kind::SimpleString: return reply.text();
        case Kind::Okay: return "OK";
        case Kind::Array: {
            Json out = Json::array();
            out.get_ref<Json::array_t&>().reserve(reply.elements().size());
            for (const RedisReply& element : reply.elements()) out.push_back(redis_value_to_json(element));
            return out;
        }
        case Kind::Map: return redis_map_to_json(reply.elements());
        default: return reply_debug_text(reply);
    }
}

Json redis_map_to_json(std::span<const RedisReply> pairs) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(pairs.size() / 2);
    insert_redis_map_entries(pairs, object);
    return object;
}

void insert_redis_map_entries(std::span<const RedisReply> pairs, Json& object) {
    ObjectBuilder members(pairs.size() / 2);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
        members.set(redis_key_text(pairs[i]), redis_value_to_json(pairs[i + 1]));
    members.into(object);
}

std::string redis_key_text(const RedisReply& key) {
    if (key.kind() == Kind::BulkString) return redis_lossy_text(key.text());
    if (key.kind() == Kind::SimpleString) return std::string(key.text());
    return reply_debug_text(key);
}

Json redis_pairs_to_json(std::span<const std::string> texts) {
    Json object = Json::object();
    ObjectBuilder members(texts.size() / 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) members.set(texts[i], texts[i + 1]);
    members.into(object);
    return object;
}

std::string reply_debug_text(const RedisReply& reply) {
    std::string out;
    append_debug(out, reply);
    return out;
}

std::vector<ColumnInfo> result_column() { return {string_column("result", true)}; }

void redis_pair_rows(std::span<const RedisReply> values, RowSet& rows) {
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        rows.begin_row();
        add_cell(rows, values[i]);
        add_cell(rows, values[i + 1]);
        rows.end_row();
    }
}

void redis_map_rows(std::span<const RedisReply> pairs, RowSet& rows) { redis_pair_rows(pairs, rows); }

void redis_value_rows(std::span<const RedisReply> values, RowSet& rows) {
    for (const RedisReply& value : values) {
        rows.begin_row();
        add_cell(rows, value);
        rows.end_row();
    }
}

std::string redis_zset_entries_text(std::span<const std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (out.size() > 1) out += ',';
        out += "{\"member\":";
        append_json_string(out, texts[i]);
        out += ",\"score\":";
        append_json_number(out, redis_zset_score(texts[i + 1]));
        out += '}';
    }
    return out + "]";
}

const RedisReply* find_redis_error(const RedisReply& reply) {
    if (reply.kind() == Kind::ServerError) return &reply;
    for (const RedisReply& element : reply.elements())
        if (const RedisReply* error = find_redis_error(element)) return error;
    for (const RedisReply& element : reply.attributed())
        if (const RedisReply* error = find_redis_error(element)) return error;
    return nullptr;
}

QueryResult redis_reply_result(const RedisReply& reply) {
    QueryResult result;
    RowSet& rows = result.rows;
    const auto one = [&](auto&& write) {
        rows.begin_row();
        write();
        rows.end_row();
    };
    switch (reply.kind()) {
        case Kind::Integer:
            result.columns = {{"result", "Integer", false, false}};
            one([&] { rows.add_int(reply.integer()); });
            break;
        case Kind::Nil:
        case Kind::BulkString:
        case Kind::SimpleString:
        case Kind::Okay:
            result.columns = result_column();
            one([&] { reply.kind() == Kind::Okay ? rows.add_string("OK") : add_cell(rows, reply); });
            break;
        case Kind::Array:
            if (!reply.elements().empty() && reply.elements().size() % 2 == 0 &&
                std::all_of(reply.elements().begin(), reply.elements().end(), is_flat_value)) {
                result.columns = {string_column("field", false), string_column("value", true)};
                redis_pair_rows(reply.elements(), rows);
            } else {
                result.columns = {string_column("value", true)};
                redis_value_rows(reply.elements(), rows);
            }
            break;
        case Kind::Map:
            result.columns = {string_column("field", false), string_column("value", true)};
            redis_map_rows(reply.elements(), rows);
            break;
        default:
            result.columns = result_column();
            one([&] { rows.add_string(reply_debug_text(reply)); });
    }
    return result;
}

}  // namespace qdb
