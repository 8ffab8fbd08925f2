#pragma once
// Internal to the SQL Server driver: the calls left to their threads, by
// the connection they were made for.

#include <cstddef>
#include <memory>
#include <string>

namespace qdb::mssql {

// A call db-lib never ends (it loops on some answers once their socket is
// shut, without a system call) keeps its thread, at the lowest priority,
// for as long as db-lib loops. At most one such thread runs for a
// connection (a server and the user logged in to it): while it runs, the
// connection's log-ins and calls are refused before they start, however
// often they are retried.
class LeftCalls {
public:
    // Counts a call of `connection` left to its thread until the returned
    // hold goes, which the call's own objects keep (they go when, if ever,
    // the call returns).
    static std::shared_ptr<const void> leave(const std::string& connection);
    // A call of `connection` is left and still runs.
    static bool running(const std::string& connection);
    // All such calls that still run, for tests.
    static std::size_t count();
};

}  // namespace qdb::mssql
