#pragma once

#include <functional>
#include <string>

#include "db/error.hpp"

namespace qdb::test {

// What a call threw, as the user reads it; "no error" when it returned.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

}  // namespace qdb::test
