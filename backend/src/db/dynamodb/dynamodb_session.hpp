#pragma once
// Internal to the DynamoDB driver: what its operations share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "db/dynamodb/dynamodb_client.hpp"
#include "db/error.hpp"

namespace qdb::dynamodb {

using Clock = std::chrono::steady_clock;

// A Scan or a statement reads further pages until the answer is complete or
// this many items have been read (a filter or a statement that reaches only
// a few items of a large table).
inline constexpr std::uint64_t kReadBound = 100'000;

// The one place where a failed request becomes a DbError: its failure class
// alone, after `prefix`; the service's own words are not passed on.
template <class F>
decltype(auto) check(std::string_view prefix, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const RequestError& e) {
        if (e.failure() == RequestFailure::Disconnected) throw DbError::database(e.what());
        throw DbError::database(std::string(prefix) + e.what());
    }
}

inline std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// DescribeTable's Table member; Database "Table description not returned" without one.
Json describe_table(const Client& client, std::string_view table);

// The description text shown in place of a CREATE TABLE statement.
std::string table_description_text(const Json& table, std::string_view table_argument);

}  // namespace qdb::dynamodb
