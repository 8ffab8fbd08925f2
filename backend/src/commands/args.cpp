/*
 * Turns one call's named arguments into typed values, or refuses with an ArgRefusal naming the key
 * and the command. Each reader finds its key through member, checks the JSON kind, and reports
 * problems through refuse, which does not return. Required readers refuse an absent key, while
 * optional_text and filters treat absent and null alike.
 */
#include "commands/args.hpp"

#include <limits>

namespace qdb {

// The command name is copied but the arguments are held by reference, so the CallArgs must outlive
// this object.
Args::Args(std::string_view command, const CallArgs& args) : m_command(command), m_args(args) {}

void Args::refuse(std::string_view key, const std::string& reason) const {
    throw ArgRefusal("invalid args `" + std::string(key) + "` for command `" + m_command +
                     "`: " + reason);
}

const Json* Args::member(std::string_view key) const {
    if (std::holds_alternative<BytesPayload>(m_args))
        refuse(key, "command " + m_command + " expected a value for key " + std::string(key) +
                        " but the IPC call used a bytes payload");
    const Json& object = std::get<Json>(m_args);
    // A payload that is not an object has no members, so a required key is then reported as
    // missing, not as a wrong type.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

namespace {
std::string type_error(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}
}  // namespace

std::string Args::text(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    if (!v->is_string()) refuse(key, type_error(*v, "a string"));
    return v->get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) refuse(key, type_error(*v, "a string"));
    return v->get<std::string>();
}

std::uint32_t Args::u32(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    if (is_json_integer(*v)) {
        // An integer that cannot be read within u32's maximum, 4294967295, is an invalid value; a
        // non-integer drops through to the type error below.
        const auto n = read_unsigned_integer(*v, std::numeric_limits<std::uint32_t>::max());
        if (!n) refuse(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
        return static_cast<std::uint32_t>(*n);
    }
    refuse(key, type_error(*v, "u32"));
}

bool Args::boolean(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    if (!v->is_boolean()) refuse(key, type_error(*v, "a boolean"));
    return v->get<bool>();
}

// Only absence is refused: null and any other kind pass. The result is a copy, so a handler may
// move from it without touching the call's arguments.
Json Args::value(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    return *v;
}

ConnectionConfig Args::config(std::string_view key) const {
    const Json* v = member(key);
    if (!v) refuse(key, "command " + m_command + " missing required key " + std::string(key));
    try {
        return read_connection_config(*v);
    } catch (const ReadError& e) {
        // The reader's message lacks the command and the key, so it is wrapped here in the common
        // refusal form.
        refuse(key, e.what());
    }
}

std::vector<FilterCondition> Args::filters(std::string_view key) const {
    const Json* v = member(key);
    std::vector<FilterCondition> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) refuse(key, type_error(*v, "a sequence"));
    out.reserve(v->size());
    // One unreadable element refuses the whole list; no partial filter set is returned, which
    // would match more rows than asked for.
    try {
        for (const Json& element : *v) out.push_back(read_filter_condition(element));
    } catch (const ReadError& e) {
        refuse(key, e.what());
    }
    return out;
}

}  // namespace qdb
