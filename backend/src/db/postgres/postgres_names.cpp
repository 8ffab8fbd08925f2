// How the driver's own statements name the operators, functions and types
// they call: qualified, so that a user's schema ahead of pg_catalog in the
// search path cannot stand in for them.
#include <algorithm>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::pg {

namespace {

constexpr std::string_view kOperator = "OPERATOR(pg_catalog.";
constexpr std::string_view kCatalog = "pg_catalog.";

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// For each column of one table: the schema of its comparison operators,
// the type's own schema when that holds an = for the type (citext, a
// PostGIS type: the type's own equality), else pg_catalog (the built-in
// types, and domains and enums, whose equality is pg_catalog's); and
// whether the type is one of pg_catalog's own.
const OwnSql kColumnOperatorsSql{R"sql(
SELECT a.attname,
       CASE WHEN EXISTS (SELECT FROM pg_catalog.pg_operator o
                         WHERE o.oprname OPERATOR(pg_catalog.=) '='
                           AND o.oprleft OPERATOR(pg_catalog.=) a.atttypid
                           AND o.oprright OPERATOR(pg_catalog.=) a.atttypid
                           AND o.oprnamespace OPERATOR(pg_catalog.=) ty.typnamespace)
            THEN tn.nspname ELSE 'pg_catalog' END,
       ty.typnamespace OPERATOR(pg_catalog.=) 'pg_catalog'::pg_catalog.regnamespace
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
JOIN pg_catalog.pg_type ty ON ty.oid OPERATOR(pg_catalog.=) a.atttypid
JOIN pg_catalog.pg_namespace tn ON tn.oid OPERATOR(pg_catalog.=) ty.typnamespace
WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2
  AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped)sql"};
enum OperatorColumn { kOperatorColumn, kOperatorSchema, kCatalogueType };

}  // namespace

ColumnOperators column_operators(PgSession& session, std::string_view schema, std::string_view table) {
    Params params;
    params.add(kUntypedOid, std::string(schema));
    params.add(kUntypedOid, std::string(table));
    const auto rows = session.exec(session.sql(kColumnOperatorsSql), params, Expect::rows());
    ColumnOperators out;
    for (int r = 0; r < PQntuples(rows.get()); ++r)
        out.emplace(text_or(rows.get(), r, kOperatorColumn),
                    ColumnOperator{text_or(rows.get(), r, kOperatorSchema, "pg_catalog"),
                                   text_or(rows.get(), r, kCatalogueType) == "t"});
    return out;
}

std::string_view operator_schema(const ColumnOperators& operators, std::string_view column) {
    const auto found = operators.find(std::string(column));
    return found == operators.end() ? std::string_view("pg_catalog") : std::string_view(found->second.schema);
}

bool all_catalogue_types(const ColumnOperators& operators, const std::vector<std::string>& columns) {
    return std::all_of(columns.begin(), columns.end(), [&](const std::string& column) {
        const auto found = operators.find(column);
        return found == operators.end() || found->second.catalogue_type;
    });
}

std::string catalogue_types_guard(std::string_view qualified_table, const std::vector<std::string>& columns,
                                  Params& params) {
    params.add(kUntypedOid, std::string(qualified_table));
    std::string out = " AND (SELECT pg_catalog.int4div(1, (pg_catalog.count(*) OPERATOR(pg_catalog.=) 0)::pg_catalog.int4)"
                      " FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type ty"
                      " ON ty.oid OPERATOR(pg_catalog.=) a.atttypid WHERE a.attrelid OPERATOR(pg_catalog.=) $" +
                      std::to_string(params.size()) + "::pg_catalog.regclass AND a.attname OPERATOR(pg_catalog.=) ANY (ARRAY[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        params.add(kUntypedOid, columns[i]);
        out += (i ? ", $" : "$") + std::to_string(params.size());
    }
    return out + "]::pg_catalog.name[]) AND ty.typnamespace OPERATOR(pg_catalog.<>) "
                 "'pg_catalog'::pg_catalog.regnamespace) OPERATOR(pg_catalog.=) 1";
}

std::string bare_names(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size();) {
        if (sql.substr(i).starts_with(kOperator)) {
            const auto start = i + kOperator.size();
            const auto end = sql.find(')', start);
            const auto name = sql.substr(start, end - start);
            // CockroachDB spells the LIKE operators only as words.
            out += name == "~~" ? "LIKE" : name == "!~~" ? "NOT LIKE" : std::string(name);
            i = end + 1;
            continue;
        }
        if (sql.substr(i).starts_with(kCatalog) && (i == 0 || !is_name_char(sql[i - 1]) || sql[i - 1] == ':')) {
            // A function or a type: pg_catalog.upper(, ::pg_catalog.text. The
            // catalogue's tables keep their schema.
            auto end = i + kCatalog.size();
            while (end < sql.size() && is_name_char(sql[end])) ++end;
            const bool cast = i >= 2 && sql.substr(i - 2, 2) == "::";
            if (cast || (end < sql.size() && sql[end] == '(')) {
                i += kCatalog.size();
                continue;
            }
        }
        out += sql[i++];
    }
    return out;
}

std::string operator_name(std::string_view schema, std::string_view op, Dialect dialect) {
    if (dialect == Dialect::Cockroach) return bare_names("OPERATOR(pg_catalog." + std::string(op) + ")");
    const std::string qualifier = schema == "pg_catalog" ? std::string(schema) : quote_identifier(schema, '"', '"');
    return "OPERATOR(" + qualifier + "." + std::string(op) + ")";
}

}  // namespace qdb::pg
