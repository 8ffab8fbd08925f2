/*
 * Opens, checks and closes connections held in the state's registry under their id. connect
 * registers a driver only after it has answered a ping, test_connection makes the same check but
 * registers nothing, and the other two find a driver by its id.
 */
#include <chrono>

#include "commands/commands.hpp"
#include "commands/driver_factory.hpp"

namespace qdb {

ReplyValue connect(AppState& state, const Args& args) {
    const ConnectionConfig config = args.config("config");
    DriverPtr driver = create_driver(config);
    driver->ping();  // a failed ping leaves the registry as it was
    state.insert(config.id, std::move(driver));
    return config.id;
}

ReplyValue test_connection(AppState&, const Args& args) {
    const ConnectionConfig config = args.config("config");
    create_driver(config)->ping();
    return "Connection successful";
}

ReplyValue ping_connection(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    DriverPtr driver = state.get_driver(id);
    // The clock starts after the lookup, so only the ping is timed, and a change of the system
    // time cannot distort it.
    const auto start = std::chrono::steady_clock::now();
    driver->ping();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The cast to milliseconds truncates: 1.9 ms is answered as 1.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed.count()));
}

ReplyValue disconnect(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    DriverPtr driver = state.take(id);
    // A null driver means that nothing was registered under this id.
    if (!driver) throw DbError::not_found(id);
    // Outside the registry's lock: closing sockets may take a moment.
    driver->interrupt();
    return nullptr;
}

}  // namespace qdb
