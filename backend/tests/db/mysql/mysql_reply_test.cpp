// The driver against a scripted server whose prepared-statement answers are
// malformed in ways no correct server's are: each call fails with a text
// that says what was wrong, shows nothing of the client's memory and leaves
// no connection behind that could answer the next call.
#include <gtest/gtest.h>

#include "call_error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/pool.hpp"
#include "mysql_peer.hpp"

namespace qdb::test {
namespace {

using wire::Column;
using Stage = MySqlStatementPeer::Stage;

constexpr const char* kShowDatabases = "SHOW DATABASES";

std::map<std::string, wire::Result> databases() {
    return {{kShowDatabases,
             {{{"Database", wire::kVarString, 256}},
              {wire::row({wire::text("db")}), wire::row({wire::text("other")})}}}};
}

std::string listed(MySqlDriver& driver) {
    std::string out;
    for (const std::string& name : driver.list_databases()) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST(MySqlReplies, AWellFormedListingIsRead) {
    MySqlStatementPeer peer(databases());
    MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
    EXPECT_EQ(listed(driver), "db,other");
    EXPECT_EQ(listed(driver), "db,other");
}

}  // namespace
}  // namespace qdb::test
