/*
 * Runs one query on the driver registered under the given id, passing a database name only if the
 * call has one that is not null.
 */
#include "commands/commands.hpp"

namespace qdb {

ReplyValue execute_query(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string query = args.text("query");
    const std::optional<std::string> database = args.optional_text("database");
    DriverPtr driver = state.get_driver(id);
    std::optional<std::string_view> db;
    // The view points into the local string, which outlives the driver call.
    if (database) db = *database;
    return to_reply(driver->execute_query(query, db));
}

}  // namespace qdb
