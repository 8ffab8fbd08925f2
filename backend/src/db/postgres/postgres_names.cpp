// How the driver's own statements name the operators, functions and types
// they call: qualified, so that a user's schema ahead of pg_catalog in the
// search path cannot stand in for them.
#include <algorithm>

#include "db/error.hpp"
#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::pg {

namespace {

constexpr std::string_view kOperator = "OPERATOR(pg_catalog.";
constexpr std::string_view kCatalog = "pg_catalog.";

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// For each named column of one table: its type, and for each comparison
// operator symbol the schema of the operator the type's default btree
// operator class uses, found as the server finds a type's default class (a
// domain through its base type, down any chain of domains; an exact class
// first, then one of a binary-coercible type, the category's preferred one
// first; arrays, enums, ranges and composites by their polymorphic class).
// <> is the negator of that class's =, and LIKE and NOT LIKE are the ones
// that ='s schema declares for the type. A type without such a class
// (json, point, xml) has a row without an operator. OFFSET 0 keeps a
// look-up by oid a look-up, not a join over the whole catalogue table.
const OwnSql kColumnOperatorsSql{R"sql(
WITH RECURSIVE col AS (
    SELECT a.attname, a.atttypid, a.atttypid AS base
    FROM pg_catalog.pg_attribute a
    WHERE a.attrelid OPERATOR(pg_catalog.=) (
              SELECT c.oid FROM pg_catalog.pg_class c
              JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
              WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2)
      AND a.attname OPERATOR(pg_catalog.=) ANY ($3::pg_catalog.name[])
      AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
    UNION ALL
    SELECT col.attname, col.atttypid, t.typbasetype
    FROM col CROSS JOIN LATERAL (SELECT t.typbasetype FROM pg_catalog.pg_type t
                                 WHERE t.oid OPERATOR(pg_catalog.=) col.base
                                   AND t.typtype OPERATOR(pg_catalog.=) 'd' OFFSET 0) t
)
SELECT col.attname, col.atttypid, op.oprname, ns.nspname
FROM col
CROSS JOIN LATERAL (
    SELECT bt.typtype, bt.typelem, bt.typlen, bt.typcategory FROM pg_catalog.pg_type bt
    WHERE bt.oid OPERATOR(pg_catalog.=) col.base AND bt.typtype OPERATOR(pg_catalog.<>) 'd' OFFSET 0
) bt
LEFT JOIN LATERAL (
    (SELECT opc.opcfamily, opc.opcintype FROM pg_catalog.pg_opclass opc
     WHERE opc.opcmethod OPERATOR(pg_catalog.=) (SELECT am.oid FROM pg_catalog.pg_am am
                                                 WHERE am.amname OPERATOR(pg_catalog.=) 'btree')
       AND opc.opcdefault AND opc.opcintype OPERATOR(pg_catalog.=) col.base)
    UNION ALL
    (SELECT opc.opcfamily, opc.opcintype FROM pg_catalog.pg_opclass opc
     WHERE opc.opcmethod OPERATOR(pg_catalog.=) (SELECT am.oid FROM pg_catalog.pg_am am
                                                 WHERE am.amname OPERATOR(pg_catalog.=) 'btree')
       AND opc.opcdefault
       AND opc.opcintype OPERATOR(pg_catalog.=) ANY (ARRAY(
               SELECT k.casttarget FROM pg_catalog.pg_cast k
               WHERE k.castsource OPERATOR(pg_catalog.=) col.base AND k.castmethod OPERATOR(pg_catalog.=) 'b'
                 AND k.castcontext OPERATOR(pg_catalog.=) 'i')
           OPERATOR(pg_catalog.||) CASE
               WHEN bt.typelem OPERATOR(pg_catalog.<>) 0 AND bt.typlen OPERATOR(pg_catalog.=) -1
                   THEN 'pg_catalog.anyarray'::pg_catalog.regtype
               WHEN bt.typtype OPERATOR(pg_catalog.=) 'e' THEN 'pg_catalog.anyenum'::pg_catalog.regtype
               WHEN bt.typtype OPERATOR(pg_catalog.=) 'r' THEN 'pg_catalog.anyrange'::pg_catalog.regtype
               WHEN bt.typtype OPERATOR(pg_catalog.=) 'm' THEN pg_catalog.to_regtype('pg_catalog.anymultirange')
               WHEN bt.typtype OPERATOR(pg_catalog.=) 'c' THEN 'pg_catalog.record'::pg_catalog.regtype
           END::pg_catalog.oid)
     ORDER BY (SELECT NOT (it.typispreferred AND it.typcategory OPERATOR(pg_catalog.=) bt.typcategory)
               FROM pg_catalog.pg_type it WHERE it.oid OPERATOR(pg_catalog.=) opc.opcintype))
    LIMIT 1
) opclass ON true
LEFT JOIN LATERAL (
    SELECT op.oid, op.oprname, op.oprnamespace, op.oprnegate
    FROM pg_catalog.pg_amop ao JOIN pg_catalog.pg_operator op ON op.oid OPERATOR(pg_catalog.=) ao.amopopr
    WHERE ao.amopfamily OPERATOR(pg_catalog.=) opclass.opcfamily
      AND ao.amoplefttype OPERATOR(pg_catalog.=) opclass.opcintype
      AND ao.amoprighttype OPERATOR(pg_catalog.=) opclass.opcintype
      AND op.oprname OPERATOR(pg_catalog.=) ('{<,<=,=,>=,>}'::pg_catalog.name[])[ao.amopstrategy]
    OFFSET 0
) strategy ON true
LEFT JOIN LATERAL (
    SELECT strategy.oprname, strategy.oprnamespace
    UNION ALL
    SELECT ng.oprname, ng.oprnamespace FROM pg_catalog.pg_operator ng
    WHERE ng.oid OPERATOR(pg_catalog.=) strategy.oprnegate AND strategy.oprname OPERATOR(pg_catalog.=) '='
    UNION ALL
    SELECT lk.oprname, lk.oprnamespace FROM pg_catalog.pg_operator lk
    WHERE strategy.oprname OPERATOR(pg_catalog.=) '='
      AND lk.oprname OPERATOR(pg_catalog.=) ANY ('{~~,!~~}'::pg_catalog.name[])
      AND lk.oprleft OPERATOR(pg_catalog.=) ANY (ARRAY[opclass.opcintype, col.base])
      AND lk.oprnamespace OPERATOR(pg_catalog.=) strategy.oprnamespace
) op ON strategy.oid IS NOT NULL
LEFT JOIN pg_catalog.pg_namespace ns ON ns.oid OPERATOR(pg_catalog.=) op.oprnamespace)sql"};
enum OperatorColumn { kOperatorColumn, kOperatorType, kOperatorSymbol, kOperatorSchema };

// A text[] literal of names, for binding as one value.
std::string name_array(const std::vector<std::string>& names) {
    std::string out = "{";
    for (const auto& name : names) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : name) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace

ColumnOperators column_operators(PgSession& session, std::string_view schema, std::string_view table,
                                 const std::vector<std::string>& columns) {
    Params params;
    params.add(kUntypedOid, std::string(schema));
    params.add(kUntypedOid, std::string(table));
    params.add(kUntypedOid, name_array(columns));
    const auto rows = session.exec(session.sql(kColumnOperatorsSql), params, Expect::rows());
    ColumnOperators out;
    for (int r = 0; r < PQntuples(rows.get()); ++r) {
        auto& column = out[text_or(rows.get(), r, kOperatorColumn)];
        column.type = text_or(rows.get(), r, kOperatorType);
        // It goes into statements as a number.
        if (column.type.empty() || !std::all_of(column.type.begin(), column.type.end(),
                                                [](char c) { return c >= '0' && c <= '9'; }))
            throw DbError::database("error occurred while decoding column 1: not an oid");
        if (!PQgetisnull(rows.get(), r, kOperatorSymbol))
            column.schemas[text_or(rows.get(), r, kOperatorSymbol)] = text_or(rows.get(), r, kOperatorSchema);
    }
    return out;
}

std::string column_operator(const ColumnOperators& operators, std::string_view column, std::string_view symbol) {
    std::string_view schema = "pg_catalog";
    if (const auto found = operators.find(std::string(column)); found != operators.end())
        if (const auto named = found->second.schemas.find(std::string(symbol)); named != found->second.schemas.end())
            schema = named->second;
    return operator_name(schema, symbol, Dialect::Postgres);
}

std::string same_types_guard(const ColumnOperators& operators, const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& column : columns) {
        const auto found = operators.find(column);
        if (found == operators.end()) continue;  // the statement fails on the column itself
        out += " AND pg_catalog.pg_typeof(" + quote_identifier(column, '"', '"') +
               ")::pg_catalog.oid OPERATOR(pg_catalog.=) " + found->second.type + "::pg_catalog.oid";
    }
    return out;
}

std::optional<ColumnOperators> KeyOperatorCache::find(const std::string& key) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_tables.find(key);
    if (found == m_tables.end()) return std::nullopt;
    return found->second;
}

void KeyOperatorCache::store(const std::string& key, ColumnOperators operators) {
    const std::lock_guard lock(m_mutex);
    if (m_tables.size() >= kMaxTables && !m_tables.contains(key)) m_tables.clear();
    m_tables.insert_or_assign(key, std::move(operators));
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
