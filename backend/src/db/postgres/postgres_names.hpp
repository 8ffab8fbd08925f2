#pragma once
// Internal to the PostgreSQL driver: how its own statements name operators,
// functions and types.

#include <string>
#include <string_view>

namespace qdb::pg {

// Which server speaks the protocol. PostgreSQL reads the driver's own
// statements with pg_catalog's operators, functions and types named by
// their schema: a user's schema ahead of pg_catalog in the search path
// would otherwise stand in for them. CockroachDB has no user-defined
// operators and reads OPERATOR(...) with a precedence of its own: it gets
// the same statements with the bare names.
enum class Dialect : unsigned char { Postgres, Cockroach };

// `sql` with OPERATOR(pg_catalog.x) as x (LIKE and NOT LIKE as words), and
// pg_catalog's functions and casts unqualified.
std::string bare_names(std::string_view sql);

// An operator as this dialect's statements write it: OPERATOR(schema.op).
std::string operator_name(std::string_view schema, std::string_view op, Dialect dialect);

// One statement of the driver's, written qualified, in both dialects.
class OwnSql {
public:
    explicit OwnSql(std::string_view qualified) : m_postgres(qualified), m_cockroach(bare_names(qualified)) {}
    const std::string& in(Dialect dialect) const {
        return dialect == Dialect::Cockroach ? m_cockroach : m_postgres;
    }

private:
    std::string m_postgres;
    std::string m_cockroach;
};

}  // namespace qdb::pg
