#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "db/json.hpp"

namespace qdb {

class AppState;
class Args;
class TaskRunner;

// The answer of one bridge call: resolved with a JSON value, or rejected with
// one (for commands a JSON string). Called exactly once, from any thread.
using Reply = std::function<void(bool ok, ReplyValue value)>;

// A call's arguments: a JSON value, or a raw byte body that no command reads.
struct BytesPayload {
    std::string bytes;
};
using CallArgs = std::variant<Json, BytesPayload>;

// Matches the 21 command names and starts each call as a task; never waits.
// The calls of one connection run at most `per_connection` at once (see
// ConnectionLanes); disconnect refuses those still waiting.
// Calls that may reach a server, and the hosts' own commands (the credential
// store's, which may wait on an unlock prompt), run on `calls`; disconnect
// and calls refused while their arguments are read run on `control`, so that
// no number of stuck calls or waiting prompts holds them up. A call that no
// worker can take is refused at once with a Database error of kNoThreadText.
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<AppState> state, TaskRunner& calls, TaskRunner& control,
               std::size_t per_connection = 8);
    // Both kinds of call on one runner.
    Dispatcher(std::shared_ptr<AppState> state, TaskRunner& runner, std::size_t per_connection = 8)
        : Dispatcher(std::move(state), runner, runner, per_connection) {}

    // False when the name is not one of ours; the caller then answers
    // "Command X not found" (or routes it elsewhere, e.g. plugin calls).
    bool dispatch(std::string_view command, CallArgs args, Reply reply);

    // Hosts add the credential-store commands and the like; they run as
    // tasks like the others and read their arguments through Args.
    // Register before the first call.
    using Handler = std::function<Json(const Args& args)>;  // throws ArgRefusal / DbError
    void add_command(std::string name, Handler handler);

    // When the program ends: returns once every write_file call and every
    // added command (the credential store's) that has been dispatched has
    // finished. Calls that reach a server are not waited for.
    void finish_lasting_work();

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

std::string command_not_found(std::string_view command);

}  // namespace qdb
