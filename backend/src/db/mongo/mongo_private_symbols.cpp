// The libmongoc functions that its headers leave out, found by name in the
// libraries the program has loaded.
#include "db/mongo/mongo_private_symbols.hpp"

#include <dlfcn.h>

#include "db/error.hpp"

namespace qdb::mongo {

namespace {

template <typename Function>
void look_up(Function& function, const char* name, std::string& missing) {
    function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    if (!function && missing.empty()) missing = name;
}

PrivateSymbols found() {
    PrivateSymbols symbols;
    look_up(symbols.pool_set_stream_initiator, "_mongoc_client_pool_set_stream_initiator", symbols.missing);
    look_up(symbols.default_stream_initiator, "mongoc_client_default_stream_initiator", symbols.missing);
    look_up(symbols.host_list_from_string_with_err, "_mongoc_host_list_from_string_with_err", symbols.missing);
    return symbols;
}

}  // namespace

const PrivateSymbols& private_symbols() noexcept {
    static const PrivateSymbols symbols = found();
    return symbols;
}

void require_private_symbols() {
    const std::string& missing = private_symbols().missing;
    if (!missing.empty())
        throw DbError::database("The installed libmongoc lacks " + missing +
                                ", which MongoDB connections need (libmongoc 1.23 has it)");
}

}  // namespace qdb::mongo
