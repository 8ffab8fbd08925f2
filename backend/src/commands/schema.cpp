/*
 * Answers questions about a connection's databases, tables, columns, foreign keys and table
 * definitions. Each handler reads its arguments, makes one driver call and turns the result into
 * JSON; nothing is cached between calls, so each answer comes from the driver anew.
 */
#include "commands/commands.hpp"

namespace qdb {

namespace {
// Works for any record type that has a to_json overload, and keeps the driver's order.
template <class Records>
Json to_json_array(const Records& records) {
    // Starting from an array makes an empty result answer [] and not null.
    Json out = Json::array();
    for (const auto& record : records) out.push_back(to_json(record));
    return out;
}
}  // namespace

ReplyValue list_databases(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    Json out = Json::array();
    // The loop owns the returned vector, so its names can be moved out.
    for (auto& name : state.get_driver(id)->list_databases()) out.push_back(std::move(name));
    return out;
}

ReplyValue list_tables(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    return to_json_array(state.get_driver(id)->list_tables(database));
}

ReplyValue list_columns(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    return to_json_array(state.get_driver(id)->list_columns(database, table));
}

ReplyValue list_foreign_keys(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    return to_json_array(state.get_driver(id)->list_foreign_keys(database));
}

ReplyValue get_table_ddl(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    return state.get_driver(id)->get_table_ddl(database, table);
}

}  // namespace qdb
