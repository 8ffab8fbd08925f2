/*
 * Keeps the process-wide answer bound, words the timeout message, and supplies the refusal
 * inherited by drivers without document replacement.
 */
#include "db/driver.hpp"

#include <atomic>

namespace qdb {

namespace {
// Held as a bare millisecond count in an atomic, so it can be changed while other threads read it.
std::atomic<std::chrono::milliseconds::rep> g_answer_bound_ms{30'000};
}  // namespace

std::chrono::milliseconds answer_bound() { return std::chrono::milliseconds(g_answer_bound_ms.load()); }

void set_answer_bound(std::chrono::milliseconds bound) { g_answer_bound_ms.store(bound.count()); }

std::string no_answer_text(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    // Whole seconds are shortened: 30000 gives "30 s", 1500 gives "1500 ms".
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "The server did not answer within " + amount;
}

void DatabaseDriver::replace_document(std::string_view, std::string_view, Json, Json) {
    throw DbError::invalid_input("replace_document is only supported for MongoDB");
}

}  // namespace qdb
