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
// a few items of a large table), or this many pages (each up to 1 MB of the
// table; a statement's answer does not say how many items it read, and a
// server that answers every page empty with a key to go on ends here too).
inline constexpr std::uint64_t kReadBound = 100'000;
inline constexpr std::uint64_t kPageBound = 1'000;

// What one answer of rows may take as the answer writes it: the rows' JSON
// text, in which every row holds a cell for each attribute name found, and
// the column records.
inline constexpr std::size_t kMaxPageBytes = std::size_t{256} << 20;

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
