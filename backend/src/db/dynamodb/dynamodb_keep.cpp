// Edited values written back with the stored attributes of what did not change.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/error.hpp"

namespace qdb::dynamodb {

namespace {

// The texts the grid shows in place of bytes; no value can be written from them.
bool is_placeholder(const Json& value) {
    return value.is_string() && (value == "[Binary]" || value == "[Binary Set]");
}

bool shows_as(const Json& stored, const Json& value) { return attribute_to_json(stored) == value; }

Json fresh(const Json& value);

Json fresh_members(const Json& object) {
    Json map = Json::object();
    for (const auto& [name, member] : object.items()) map[name] = fresh(member);
    return Json{{"M", std::move(map)}};
}

// A value with nothing stored behind it: converted as JSON is.
Json fresh(const Json& value) {
    if (is_placeholder(value))
        throw DbError::invalid_input("Binary data is shown as " + value.get<std::string>() +
                                     " and cannot be written from that text");
    if (value.is_array()) {
        Json list = Json::array();
        for (const Json& element : value) list.push_back(fresh(element));
        return Json{{"L", std::move(list)}};
    }
    if (value.is_object()) return fresh_members(value);
    return json_to_attribute(value);
}

// An N's text for a set element: a JSON number, or a text that reads as a finite one.
std::optional<std::string> number_text(const Json& element) {
    if (element.is_string()) {
        double number = 0;
        const auto& text = element.get_ref<const std::string&>();
        if (parse_float_text(text, number) && std::isfinite(number)) return text;
        return std::nullopt;
    }
    if (element.is_number() || exact_number_text(element)) return json_to_attribute(element)["N"].get<std::string>();
    return std::nullopt;
}

// A changed set stays a set while every element still fits it; DynamoDB has no empty set.
std::optional<Json> as_set(const std::string& type, const Json& value) {
    if (!value.is_array() || value.empty()) return std::nullopt;
    Json elements = Json::array();
    for (const Json& element : value) {
        if (type == "NS") {
            auto text = number_text(element);
            if (!text) return std::nullopt;
            elements.push_back(std::move(*text));
        } else if (element.is_string()) {
            elements.push_back(element);
        } else {
            return std::nullopt;
        }
    }
    return Json{{type, std::move(elements)}};
}

// How far past the last match an element is looked for among the stored ones.
constexpr std::size_t kLookAhead = 64;

// Elements that show as stored ones are matched to them in order (the first
// match a little further on); those between two matches are paired by place
// with the stored elements between them, so that removing, adding or changing
// an element does not pair the others with their neighbours.
Json keep_list(const Json& value, const Json& stored) {
    const std::size_t n = value.size();
    const std::size_t m = stored.size();
    std::vector<Json> shown;
    shown.reserve(m);
    for (const Json& element : stored) shown.push_back(attribute_to_json(element));
    std::vector<const Json*> match(n, nullptr);
    std::size_t next_new = 0;     // first element after the last match
    std::size_t next_stored = 0;  // first stored element after the last match
    const auto pair_gap = [&](std::size_t new_end, std::size_t stored_end) {
        for (std::size_t i = next_new, k = next_stored; i < new_end && k < stored_end; ++i, ++k) match[i] = &stored[k];
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = next_stored; k < m && k < next_stored + kLookAhead; ++k) {
            if (shown[k] != value[i]) continue;
            pair_gap(i, k);
            match[i] = &stored[k];
            next_new = i + 1;
            next_stored = k + 1;
            break;
        }
    }
    pair_gap(n, m);
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(json_to_attribute_keeping(value[i], match[i]));
    return Json{{"L", std::move(list)}};
}

}  // namespace

Json json_to_attribute_keeping(const Json& value, const Json* stored) {
    if (!stored || !stored->is_object() || stored->size() != 1) return fresh(value);
    if (shows_as(*stored, value)) return *stored;
    const auto only = stored->begin();
    const std::string& type = only.key();
    const Json& inner = only.value();
    if (type == "M" && value.is_object() && inner.is_object()) {
        Json map = Json::object();
        for (const auto& [name, member] : value.items()) {
            const auto found = inner.find(name);
            map[name] = json_to_attribute_keeping(member, found == inner.end() ? nullptr : &*found);
        }
        return Json{{"M", std::move(map)}};
    }
    if (type == "L" && value.is_array() && inner.is_array()) return keep_list(value, inner);
    if (type == "NS" || type == "SS") {
        if (auto set = as_set(type, value)) return std::move(*set);
    }
    return fresh(value);
}

bool needs_stored(const Json& value) { return value.is_structured() || is_placeholder(value); }

}  // namespace qdb::dynamodb
