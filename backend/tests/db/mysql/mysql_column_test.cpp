// modify_column against the real server: MODIFY COLUMN states a column anew,
// so everything the change leaves alone must be named again; the column's
// line of SHOW CREATE TABLE is read before and after.

#include <gtest/gtest.h>

#include <sstream>

#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::error_of;
using test::MySqlServerTest;

class MySqlModifyColumn : public MySqlServerTest {
protected:
    // The column's line of SHOW CREATE TABLE, without its indent and comma.
    std::string column_line(const std::string& table, const std::string& column) {
        std::istringstream ddl(driver().get_table_ddl(db().name(), table));
        const std::string head = "  `" + column + "` ";
        for (std::string line; std::getline(ddl, line);) {
            if (!line.starts_with(head)) continue;
            if (line.ends_with(",")) line.pop_back();
            return line.substr(2);
        }
        return "(no line for " + column + ")";
    }
};

TEST_F(MySqlModifyColumn, KeepsWhatTheChangeLeavesAlone) {
    struct Case {
        const char* what;
        const char* columns;  // the table's definitions after `id`
        const char* column;
        const char* type;
        bool nullable;
        std::optional<std::string_view> default_value;
        const char* before;
        const char* after;
    };
    const Case cases[] = {
        {"a collation other than the table's", "code varchar(20) COLLATE utf8mb4_bin", "code", "VARCHAR(20)", false,
         std::nullopt, "`code` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL",
         "`code` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL"},
        {"ON UPDATE and an expression default", "stamp timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()",
         "stamp", "TIMESTAMP", true, std::nullopt,
         "`stamp` timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()",
         "`stamp` timestamp NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()"},
        {"a character set, a quoted default and a comment",
         "note varchar(30) CHARACTER SET latin1 DEFAULT 'it''s \\\\ here' COMMENT 'the note''s \\\\ text'", "note",
         "VARCHAR(40)", false, std::nullopt,
         "`note` varchar(30) CHARACTER SET latin1 COLLATE latin1_swedish_ci DEFAULT 'it''s \\\\ here' COMMENT 'the note''s \\\\ text'",
         "`note` varchar(40) CHARACTER SET latin1 COLLATE latin1_swedish_ci NOT NULL DEFAULT 'it''s \\\\ here' COMMENT 'the note''s \\\\ text'"},
        {"auto-increment", "seq int NOT NULL AUTO_INCREMENT, UNIQUE KEY (seq)", "seq", "BIGINT", false, std::nullopt,
         "`seq` int(11) NOT NULL AUTO_INCREMENT", "`seq` bigint(20) NOT NULL AUTO_INCREMENT"},
        {"a given default replaces the column's", "qty int DEFAULT 5 COMMENT 'n'", "qty", "INT", true,
         std::string_view("7"), "`qty` int(11) DEFAULT 5 COMMENT 'n'", "`qty` int(11) DEFAULT 7 COMMENT 'n'"},
        {"a NULL default goes with NOT NULL", "maybe int DEFAULT NULL", "maybe", "INT", false, std::nullopt,
         "`maybe` int(11) DEFAULT NULL", "`maybe` int(11) NOT NULL"},
        {"no collation for a type without one", "code varchar(5) COLLATE utf8mb4_bin DEFAULT '1'", "code", "INT", true,
         std::nullopt, "`code` varchar(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT '1'",
         "`code` int(11) DEFAULT 1"},
        {"a check of the column's own", "n int CHECK (n > 0)", "n", "BIGINT", false, std::nullopt,
         "`n` int(11) DEFAULT NULL CHECK (`n` > 0)", "`n` bigint(20) NOT NULL CHECK (`n` > 0)"},
        {"invisible", "hidden int DEFAULT 3 INVISIBLE", "hidden", "BIGINT", true, std::nullopt,
         "`hidden` int(11) INVISIBLE DEFAULT 3", "`hidden` bigint(20) INVISIBLE DEFAULT 3"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string table = "t" + std::to_string(n++);
        db().sql("CREATE TABLE `" + table + "` (id int PRIMARY KEY, " + c.columns + ")");
        EXPECT_EQ(column_line(table, c.column), c.before);
        driver().modify_column(db().name(), table, c.column, c.type, c.nullable, c.default_value);
        EXPECT_EQ(column_line(table, c.column), c.after);
    }
}

// A generated column would lose its expression and become a stored value.
TEST_F(MySqlModifyColumn, RefusesAGeneratedColumn) {
    db().sql("CREATE TABLE t (id int PRIMARY KEY, qty int, g int AS (qty + 1) VIRTUAL)");
    const std::string before = column_line("t", "g");
    EXPECT_EQ(error_of([&] { driver().modify_column(db().name(), "t", "g", "BIGINT", true, std::nullopt); }),
              "Invalid input: Column g is generated: changing it here would drop its expression");
    EXPECT_EQ(column_line("t", "g"), before);
}

// A table whose name differs only by case is another table.
TEST_F(MySqlModifyColumn, ReadsTheColumnOfThisVeryTable) {
    db().sql("CREATE TABLE T (id int PRIMARY KEY, c varchar(5) COMMENT 'upper')");
    db().sql("CREATE TABLE t (id int PRIMARY KEY, c varchar(5) COMMENT 'lower')");
    driver().modify_column(db().name(), "t", "c", "VARCHAR(6)", false, std::nullopt);
    EXPECT_EQ(column_line("t", "c"), "`c` varchar(6) NOT NULL COMMENT 'lower'");
    EXPECT_EQ(column_line("T", "c"), "`c` varchar(5) DEFAULT NULL COMMENT 'upper'");
}

}  // namespace
}  // namespace qdb
