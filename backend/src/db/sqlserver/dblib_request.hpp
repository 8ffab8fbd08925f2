#pragma once
// Internal to the SQL Server driver: the request db-lib builds on a session
// between dbrpcinit and dbrpcsend. db-lib frees it once dbrpcsend succeeds,
// or on dbrpcinit's reset, which a dead session refuses, and dbclose leaves
// it: a server that resets the connection while the request goes out kills
// the session inside dbrpcsend, and no public call frees what it held.
// This frees it through db-lib's own layout, for the one db-lib build whose
// layout it knows (checked at run time, and by a unit test against the
// installed one); with any other it leaves the request, as db-lib does.

#include <cstddef>
#include <vector>

struct tds_dblib_dbprocess;

namespace qdb::mssql {

class DbLibRequest {
public:
    // One parameter as dbrpcparam was given it.
    struct Param {
        const char* name;
        int type;
        const void* value;  // null for a null
    };

    // The loaded db-lib is the build whose layout this knows.
    static bool layout_known();

    // On a live session, once dbrpcinit(`name`) and dbrpcparam for each of
    // `params` have built the request: holds it if db-lib's list is exactly
    // that request, else nothing.
    DbLibRequest(tds_dblib_dbprocess* p, const char* name, const std::vector<Param>& params);
    bool found() const { return m_head != nullptr; }

    // Once dbrpcsend failed on a session that is now dead: frees the
    // request as dbrpcinit's reset does, if the list is still the one found.
    void drop(tds_dblib_dbprocess* p);
    // How many requests drop() has freed, for tests.
    static std::size_t dropped();

private:
    void* m_head = nullptr;
};

}  // namespace qdb::mssql
