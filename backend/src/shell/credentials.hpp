#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "db/json.hpp"

namespace qdb::shell {

// The secret members of saved profiles, kept in the Secret Service (libsecret)
// under the profile's id; never in a file, a log or an error text.
//
// Commands, dispatched like the back end's own:
//   save_secret   {id: text, secrets: {member: text, ...}} -> null   (replaces any earlier entry)
//   load_secret   {id: text}                               -> the secrets object, or null
//   delete_secret {id: text}                               -> null   (nothing when there is none)
// A missing Secret Service fails the call with
// "Database error: The credential store is not available: ...".
class CredentialStore {
public:
    void save(const std::string& id, const Json& secrets);
    std::optional<Json> load(const std::string& id);
    void remove(const std::string& id);
};

std::vector<std::pair<std::string, Dispatcher::Handler>> credential_commands();

}  // namespace qdb::shell
