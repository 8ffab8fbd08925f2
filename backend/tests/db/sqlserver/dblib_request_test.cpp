// The installed db-lib is the build whose request list the driver knows how
// to free once a send has killed its session; with another, such a request
// stays allocated (and the leak test shows it under ASan).
#include "db/sqlserver/dblib_request.hpp"

#include <gtest/gtest.h>

namespace qdb::test {
namespace {

TEST(SqlServerDbLib, TheInstalledBuildIsTheOneWhoseRequestListIsKnown) {
    EXPECT_TRUE(mssql::DbLibRequest::layout_known());
}

}  // namespace
}  // namespace qdb::test
