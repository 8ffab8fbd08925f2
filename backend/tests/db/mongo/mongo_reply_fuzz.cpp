// A seeded fuzz of the fields in what a MongoDB server answers: for each
// command the driver sends (and the hellos of the handshake and of the
// monitor's stream), a sound reply of that command's shape with one to
// three of its fields dropped, retyped or added (a refusal's too), and now
// and then a nested document's end broken, from a scripted server, over a
// connection text of one seed, of two, or naming the replica set.
// Each case runs in a child process; one that ends by a signal, a sanitizer
// report or a hang is printed with its seed. Not part of CI:
//   mongo_reply_fuzz [cases] [first seed] [children at once]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/driver_factory.hpp"
#include "db/error.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

// A reply as a tree, so that any field of it can be changed before it is written.
struct Node;
using Fields = std::vector<std::pair<std::string, Node>>;
using Writer = std::function<void(_bson_t*, const char*)>;
// The kind decides which member counts: `fields` for a Doc or Array, `leaf` for a Leaf. A leaf
// learns its key only when written, so one Node can be copied to another place or put under
// another name, which is how mutate() reuses the palette.
struct Node {
    enum class Kind { Doc, Array, Leaf } kind = Kind::Leaf;
    Fields fields;  // of a document or array (an array's keys are rewritten as indexes)
    Writer leaf;
};

Node doc(Fields f) { return {Node::Kind::Doc, std::move(f), {}}; }
// Items get an empty key, since write() names them by position. mutate() shows such a key as
// "[item]" in its log.
Node arr(std::vector<Node> items) {
    Fields f;
    for (auto& item : items) f.emplace_back("", std::move(item));
    return {Node::Kind::Array, std::move(f), {}};
}
// The value is captured by copy, so the Node depends on nothing outside itself. The -1 tells
// libbson to measure the key up to its NUL; the other leaf writers do the same.
Node i32(std::int32_t v) { return {Node::Kind::Leaf, {}, [v](bson_t* b, const char* k) { bson_append_int32(b, k, -1, v); }}; }
Node i64(std::int64_t v) { return {Node::Kind::Leaf, {}, [v](bson_t* b, const char* k) { bson_append_int64(b, k, -1, v); }}; }
Node dbl(double v) { return {Node::Kind::Leaf, {}, [v](bson_t* b, const char* k) { bson_append_double(b, k, -1, v); }}; }
Node str(std::string v) {
    return {Node::Kind::Leaf, {}, [v](bson_t* b, const char* k) { bson_append_utf8(b, k, -1, v.data(), static_cast<int>(v.size())); }};
}
Node boolean(bool v) { return {Node::Kind::Leaf, {}, [v](bson_t* b, const char* k) { bson_append_bool(b, k, -1, v); }}; }
Node oid() {
    return {Node::Kind::Leaf, {}, [](bson_t* b, const char* k) {
                bson_oid_t o;
                bson_oid_init_from_string(&o, "65a000000000000000000001");
                bson_append_oid(b, k, -1, &o);
            }};
}
Node date(std::int64_t ms) { return {Node::Kind::Leaf, {}, [ms](bson_t* b, const char* k) { bson_append_date_time(b, k, -1, ms); }}; }
Node timestamp() { return {Node::Kind::Leaf, {}, [](bson_t* b, const char* k) { bson_append_timestamp(b, k, -1, 1700000000, 1); }}; }

// `array` says that `fields` are an array's items, whose keys are then "0", "1", "2" by position.
// An array thus keeps unbroken indexes after mutate() has dropped an item: of three, the former
// third is written as "1". Duplicate keys in a document are written as they stand.
void write(bson_t* out, const Fields& fields, bool array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string key = array ? std::to_string(i) : fields[i].first;
        const Node& n = fields[i].second;
        if (n.kind == Node::Kind::Leaf) {
            n.leaf(out, key.c_str());
            continue;
        }
        // libbson builds the child inside the parent's buffer, so each begin needs its end before
        // anything more is appended to `out`.
        bson_t child;
        if (n.kind == Node::Kind::Doc) {
            bson_append_document_begin(out, key.c_str(), -1, &child);
            write(&child, n.fields, false);
            bson_append_document_end(out, &child);
        } else {
            bson_append_array_begin(out, key.c_str(), -1, &child);
            write(&child, n.fields, true);
            bson_append_array_end(out, &child);
        }
    }
}

std::string bytes(const Node& root) {
    bson_t* out = bson_new();
    write(out, root.fields, false);
    return wire::bytes_of(out);
}

// What a field may become.
std::vector<Node> palette() {
    // The values lean to the edges: the limits of int32 and int64, NaN, 1e300, 2^32 as a double
    // and as an int64 (0 if cut to 32 bits), and namespaces lacking a half, such as "app." and
    // ".c". mutate() picks by index modulo the size, so adding, removing or moving an entry
    // changes what an old seed replays.
    std::vector<Node> p = {i32(0), i32(-1), i32(1), i32(2147483647), i64(0), i64(-1), i64(42), i64(INT64_MIN),
                           dbl(1.5), dbl(-0.0), str(""), str("x"), str("app"), str("app."), str(".c"), str("a.b"),
                           boolean(true), boolean(false), oid(), date(0), date(-1), timestamp(), doc({}),
                           doc({{"x", i32(1)}}), arr({}), arr({i32(1), str("a"), doc({})}), arr({str("127.0.0.1:1")}),
                           dbl(0.5), dbl(4294967296.0), dbl(std::nan("")), dbl(1e300), i64(std::int64_t{1} << 32),
                           i32(11000), arr({boolean(true)}), arr({i64(7)}), arr({str("")}), arr({doc({})}),
                           doc({{"code", i32(0)}, {"errmsg", str("w")}}), doc({{"processId", i32(1)}})};
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) { bson_append_null(b, k, -1); }});
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) { bson_append_minkey(b, k, -1); }});
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) {
                     const std::uint8_t data[2] = {1, 2};
                     bson_append_binary(b, k, -1, BSON_SUBTYPE_BINARY, data, 2);
                 }});
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) { bson_append_regex(b, k, -1, "a", "i"); }});
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) { bson_append_code(b, k, -1, "x"); }});
    p.push_back({Node::Kind::Leaf, {}, [](bson_t* b, const char* k) {
                     bson_decimal128_t d;
                     bson_decimal128_from_string("1.5", &d);
                     bson_append_decimal128(b, k, -1, &d);
                 }});
    return p;
}

// Fields a server may add, of the names libmongoc looks for.
const char* const kExtraNames[] = {"ok", "errmsg", "code", "codeName", "errorLabels", "writeErrors",
                                   "writeConcernError", "$clusterTime", "operationTime", "cursor", "n",
                                   "nModified", "upserted", "errInfo", "topologyVersion", "lastWrite", "hosts",
                                   "passives", "arbiters", "setName", "electionId", "setVersion", "primary",
                                   "me", "tags", "compression", "saslSupportedMechs", "speculativeAuthenticate",
                                   "logicalSessionTimeoutMinutes", "msg", "isreplicaset", "maxWireVersion",
                                   "serviceId", "connectionId", "ns", "id", "firstBatch", "nextBatch",
                                   "postBatchResumeToken", "databases", "name", "index", "_id", "signature",
                                   "hash", "keyId", "clusterTime", "opTime", "lastWriteDate"};

// It goes into most sound replies, so that even the shortest has something nested to change: the
// answer to a ping offers nodes() seven fields, which are `ok`, `operationTime`, `$clusterTime`
// and the four inside it.
Node cluster_time() {
    return doc({{"clusterTime", timestamp()},
                {"signature", doc({{"hash", {Node::Kind::Leaf, {}, [](bson_t* b, const char* k) {
                                                 const std::uint8_t h[20] = {};
                                                 bson_append_binary(b, k, -1, BSON_SUBTYPE_BINARY, h, 20);
                                             }}},
                                   {"keyId", i64(0)}})}});
}

// `me` carries the scripted server's own port, so the member list of a replica set leads the
// driver back to the address it is already connected to, not to a host that does not exist.
Node hello(std::uint16_t port, bool replica) {
    const std::string me = "127.0.0.1:" + std::to_string(port);
    Fields f = {{"helloOk", boolean(true)}, {"ismaster", boolean(true)}, {"isWritablePrimary", boolean(true)},
                {"topologyVersion", doc({{"processId", oid()}, {"counter", i64(0)}})},
                {"maxBsonObjectSize", i32(16777216)}, {"maxMessageSizeBytes", i32(48000000)},
                {"maxWriteBatchSize", i32(100000)}, {"localTime", date(1700000000000)},
                {"logicalSessionTimeoutMinutes", i32(30)}, {"connectionId", i32(7)},
                {"minWireVersion", i32(0)}, {"maxWireVersion", i32(21)}, {"readOnly", boolean(false)}};
    if (replica) {
        // These go in front of the common fields, and only for a replica set: a `setName` is what
        // makes a driver take a server for a member of one.
        f.insert(f.begin(), {{"hosts", arr({str(me)})}, {"passives", arr({})}, {"arbiters", arr({})},
                             {"setName", str("rs0")}, {"setVersion", i32(1)},
                             {"primary", str(me)}, {"me", str(me)}, {"electionId", oid()},
                             {"lastWrite", doc({{"opTime", doc({{"ts", timestamp()}, {"t", i64(1)}})},
                                                {"lastWriteDate", date(1700000000000)}})}});
    }
    f.emplace_back("ok", dbl(1));
    f.emplace_back("$clusterTime", cluster_time());
    f.emplace_back("operationTime", timestamp());
    return doc(std::move(f));
}

Node row(std::int32_t id) { return doc({{"_id", i32(id)}, {"name", str("x")}, {"d", doc({{"a", i32(1)}})}}); }

// `id` tells the driver whether to go on: 0 ends the cursor, anything else asks for a getMore.
// `batch` is the array's key, "firstBatch" or "nextBatch", as the command requires.
Node cursor(const char* batch, std::int64_t id, const char* ns, std::vector<Node> rows) {
    return doc({{"cursor", doc({{batch, arr(std::move(rows))}, {"id", i64(id)}, {"ns", str(ns)}})},
                {"ok", dbl(1)}, {"$clusterTime", cluster_time()}, {"operationTime", timestamp()}});
}

// The order of these fields matters: sound() removes three of them by position.
Node write_reply() {
    return doc({{"n", i32(1)}, {"nModified", i32(1)},
                {"upserted", arr({doc({{"index", i32(0)}, {"_id", i32(9)}})})},
                {"writeErrors", arr({doc({{"index", i32(0)}, {"code", i32(11000)}, {"errmsg", str("E11000")},
                                          {"errInfo", doc({})}})})},
                {"writeConcernError", doc({{"code", i32(64)}, {"errmsg", str("wc")}, {"errInfo", doc({})}})},
                {"errorLabels", arr({str("RetryableWriteError")})}, {"ok", dbl(1)},
                {"$clusterTime", cluster_time()}, {"operationTime", timestamp()}});
}

// A command's refusal, as a server sends it.
Node refusal() {
    return doc({{"ok", dbl(0)}, {"errmsg", str("no")}, {"code", i32(13)}, {"codeName", str("Unauthorized")},
                {"errorLabels", arr({str("TransientTransactionError")})}, {"$clusterTime", cluster_time()},
                {"operationTime", timestamp()}});
}

// The sound answer to `command`.
Node sound(const std::string& command, std::uint16_t port, bool replica) {
    // A hello goes by three names, the older two being spellings of isMaster; the same reply
    // serves them all.
    if (command == "hello" || command == "isMaster" || command == "ismaster") return hello(port, replica);
    // Cursor 42 is left open so that the driver has a reason to send getMore, whose answer below
    // closes it with id 0. Were this 0 too, the cases that target getMore would have nothing to
    // change.
    if (command == "find") return cursor("firstBatch", 42, "app.c", {row(1), row(2)});
    if (command == "getMore") return cursor("nextBatch", 0, "app.c", {row(3)});
    if (command == "listCollections")
        return cursor("firstBatch", 0, "app.$cmd.listCollections",
                      {doc({{"name", str("c")}, {"type", str("collection")}, {"options", doc({})},
                            {"info", doc({{"readOnly", boolean(false)}})}})});
    if (command == "listDatabases")
        return doc({{"databases", arr({doc({{"name", str("app")}, {"sizeOnDisk", dbl(1)}, {"empty", boolean(false)}})})},
                    {"totalSize", dbl(1)}, {"ok", dbl(1)}});
    if (command == "insert" || command == "update" || command == "delete") {
        // The range erased is half open: indexes 2, 3 and 4 of write_reply(), that is `upserted`,
        // `writeErrors` and `writeConcernError`. A field added or moved there needs these numbers
        // changed with it.
        Node r = write_reply();
        // The sound one holds no errors: the mutations may bring them back.
        r.fields.erase(r.fields.begin() + 2, r.fields.begin() + 5);
        return r;
    }
    // Whatever has no branch above gets a bare success: ping, killCursors, endSessions and any
    // other command the driver may send.
    return doc({{"ok", dbl(1)}, {"$clusterTime", cluster_time()}, {"operationTime", timestamp()}});
}

// Every node of the tree with the fields that hold it.
void nodes(Node& n, std::vector<std::pair<Fields*, std::size_t>>& out) {
    // Each entry is the holding vector and an index, not a pointer to the Node, because dropping a
    // field needs its holder. The root is not listed, so it can't be dropped or retyped. The
    // entries hold only until one of the vectors changes.
    for (std::size_t i = 0; i < n.fields.size(); ++i) {
        out.emplace_back(&n.fields, i);
        if (n.fields[i].second.kind != Node::Kind::Leaf) nodes(n.fields[i].second, out);
    }
}

// Changes `root` in place and returns a log of it, such as " -n ~ok +errmsg" for a drop, a retype
// and an addition. Later changes work on the result of earlier ones, so a field just added may be
// dropped again.
std::string mutate(Node& root, std::mt19937& rng, const std::vector<Node>& values) {
    std::string done;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
        // Collected anew for each change: an insert or erase may move or destroy the vectors that
        // the last list pointed into.
        std::vector<std::pair<Fields*, std::size_t>> all;
        nodes(root, all);
        // 0 drops, 1 and 2 retype, 3 adds, so about half the changes are retypes. An emptied tree
        // leaves adding as the only choice.
        const auto action = rng() % 4;
        if (all.empty() || action == 3) {
            // a field added at the top or inside a document
            Fields* into = &root.fields;
            // The new field goes inside the node drawn only if that is a document; a leaf or an
            // array sends it to the top. Arrays therefore never gain a named item here.
            if (!all.empty()) {
                auto& [fields, i] = all[rng() % all.size()];
                if ((*fields)[i].second.kind == Node::Kind::Doc) into = &(*fields)[i].second.fields;
            }
            const char* name = kExtraNames[rng() % std::size(kExtraNames)];
            // The `+ 1` lets the position be the end as well. The name may already be there, and
            // then the order decides which of the two a reader meets first.
            into->insert(into->begin() + static_cast<long>(rng() % (into->size() + 1)),
                         {name, values[rng() % values.size()]});
            done += std::string(" +") + name;
            continue;
        }
        auto& [fields, i] = all[rng() % all.size()];
        // Copied before the erase below, which destroys the string it comes from.
        const std::string name = (*fields)[i].first.empty() ? "[item]" : (*fields)[i].first;
        if (action == 0) {
            fields->erase(fields->begin() + static_cast<long>(i));
            done += " -" + name;
        } else {
            (*fields)[i].second = values[rng() % values.size()];
            // Only the value is replaced and the key stays; whatever was nested in the old value
            // goes with it.
            done += " ~" + name;
        }
    }
    return done;
}

// The offsets and sizes of the documents and arrays nested in the sound document `data`.
void nested(const std::uint8_t* base, const bson_t& doc, std::vector<std::pair<std::size_t, std::uint32_t>>& out) {
    bson_iter_t iter;
    // The walk trusts the sizes it reads, so it has to run before anything is broken.
    if (!bson_iter_init(&iter, &doc)) return;
    while (bson_iter_next(&iter)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&iter) && !BSON_ITER_HOLDS_ARRAY(&iter)) continue;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        if (BSON_ITER_HOLDS_DOCUMENT(&iter))
            bson_iter_document(&iter, &len, &data);
        else
            bson_iter_array(&iter, &len, &data);
        // Offsets count from the start of the whole reply at every depth. That works because
        // bson_init_static() makes a view of the same bytes, so `data` of a child still points
        // into the buffer of `base`.
        out.emplace_back(static_cast<std::size_t>(data - base), len);
        bson_t child;
        if (bson_init_static(&child, data, len)) nested(base, child, out);
    }
}

// One nested document or array of `bytes` made unsound at its end: its last
// byte not 0, or its size one more or less than it holds.
std::string break_nested(std::string& bytes, std::mt19937& rng) {
    // Returns what was done, for the log, or an empty string with `bytes` unchanged if nothing is
    // nested in the reply. Offsets are gathered first and only one place is then changed, so none
    // goes stale.
    const auto* base = reinterpret_cast<const std::uint8_t*>(bytes.data());
    bson_t doc;
    if (!bson_init_static(&doc, base, bytes.size())) return {};
    std::vector<std::pair<std::size_t, std::uint32_t>> all;
    nested(base, doc, all);
    if (all.empty()) return {};
    const auto [at, len] = all[rng() % all.size()];
    // A BSON document opens with its size in four little-endian bytes, which counts itself and the
    // closing 0. An empty one is 05 00 00 00 00: with `at` 20 and `len` 5, the last byte is at 24.
    // One less makes the size 4, below the smallest a document can have; one more reaches into the
    // byte that follows. The enclosing documents keep their own sizes, so only the nested one is
    // at odds with its bytes.
    switch (rng() % 3) {
        case 0: bytes[at + len - 1] = '\x01'; return " !end@" + std::to_string(at);
        case 1: {
            const std::string size = wire::le(static_cast<std::int32_t>(len - 1));
            bytes.replace(at, 4, size);
            return " !size-1@" + std::to_string(at);
        }
        default: {
            const std::string size = wire::le(static_cast<std::int32_t>(len + 1));
            bytes.replace(at, 4, size);
            return " !size+1@" + std::to_string(at);
        }
    }
}

// `commands` must name what `call` really makes the driver send. plan() draws the target from it,
// and a name that is never sent would leave the mutated answer unused and the case testing
// nothing.
struct Operation {
    const char* name;
    std::vector<const char*> commands;  // what it sends besides hellos
    std::function<void(DatabaseDriver&)> call;
};

// Static, since a Plan keeps a pointer into it. plan() draws by index, so a new or moved entry
// gives old seeds another operation.
const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"ping", {"ping"}, [](DatabaseDriver& d) { d.ping(); }},
        {"list_databases", {"listDatabases"}, [](DatabaseDriver& d) { d.list_databases(); }},
        {"list_tables", {"listCollections"}, [](DatabaseDriver& d) { d.list_tables("app"); }},
        {"list_columns", {"find", "getMore", "killCursors"}, [](DatabaseDriver& d) { d.list_columns("app", "c"); }},
        {"get_rows", {"find", "getMore", "killCursors"}, [](DatabaseDriver& d) { d.get_rows("app", "c", 10, 0, {}); }},
        {"query_find", {"find", "getMore"},
         [](DatabaseDriver& d) { d.execute_query(R"({"find":"c","filter":{}})", std::nullopt); }},
        {"query_insert", {"insert"},
         [](DatabaseDriver& d) { d.execute_query(R"({"insert":"c","documents":[{"a":1}]})", std::nullopt); }},
        {"query_update", {"update"},
         [](DatabaseDriver& d) {
             d.execute_query(R"({"update":"c","updates":[{"q":{},"u":{"$set":{"a":1}}}]})", std::nullopt);
         }},
        {"query_delete", {"delete"},
         [](DatabaseDriver& d) { d.execute_query(R"({"delete":"c","deletes":[{"q":{},"limit":1}]})", std::nullopt); }},
        {"insert_row", {"insert"}, [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"name", "n"}}); }},
        {"update_row", {"update"},
         [](DatabaseDriver& d) { d.update_row("app", "c", Json{{"_id", 1}}, Json{{"name", "e"}}); }},
        {"delete_row", {"delete"}, [](DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 1}}); }},
        {"replace_document", {"update"},
         [](DatabaseDriver& d) { d.replace_document("app", "c", Json{{"_id", 1}}, Json{{"_id", 1}, {"a", 2}}); }},
        {"drop_column", {"update"}, [](DatabaseDriver& d) { d.drop_column("app", "c", "a"); }},
        {"rename_column", {"update"}, [](DatabaseDriver& d) { d.rename_column("app", "c", "a", "b"); }},
        // Sessions of a replica set are ended as the pool goes, after the call.
        {"end_sessions", {"endSessions"}, [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"name", "n"}}); }},
    };
    return ops;
}

// Indexed by Plan::where. "answer" stands three times so that half the cases change a command's
// answer and a sixth each of the three hellos.
const char* const kWhere[] = {"answer", "answer", "answer", "monitor handshake", "call handshake", "streamed hello"};
const char* const kSeeds[] = {"one seed", "replicaSet=", "two seeds"};

// What a seed's case does, drawn first from its generator.
struct Plan {
    const Operation* op;
    bool replica;
    std::uint32_t where;  // <3: the op's own commands; 3: the monitor's handshake; 4: the call's; 5: a streamed hello
    std::string target;
    std::uint32_t seeds;  // an index of kSeeds
    bool refusal;         // the mutated answer starts from the command's refusal
    bool broken;          // a nested document's end is broken besides
};

// main() and run_case() both call this on a fresh generator of the same seed and so get the same
// plan: one to count it, the other to carry it out. Some draws are made only on a condition, so
// changing one shifts all that come after it for that seed, the mutations included.
Plan plan(std::mt19937& rng) {
    Plan p;
    p.op = &operations()[rng() % operations().size()];
    p.replica = rng() % 2 == 0;
    p.where = static_cast<std::uint32_t>(rng() % 6);
    p.target = p.where < 3 ? p.op->commands[rng() % p.op->commands.size()] : "hello";
    p.seeds = static_cast<std::uint32_t>(rng() % 3);
    // A driver told to find a replica set would select no standalone server, and the operation
    // would never be sent. Such cases fall back to one seed, which comes to about 1/2 with one
    // seed, 1/3 with two and 1/6 with replicaSet=.
    if (p.seeds == 1 && !p.replica) p.seeds = 0;
    // A quarter of the command answers, so about one case in eight; for a hello the generator is
    // not drawn from at all.
    p.refusal = p.where < 3 && rng() % 4 == 0;
    p.broken = rng() % 4 == 0;
    return p;
}

// The key of main()'s tally, such as "answer of find (refusal)". The operation is not in it, so
// insert_row and query_insert count together.
std::string kind_of(const Plan& p) {
    return std::string(kWhere[p.where]) + (p.where < 3 ? " of " + p.target : "") + (p.refusal ? " (refusal)" : "");
}

// One case, in the child: the target command's first answer is the mutated one.
[[noreturn]] void run_case(std::uint32_t seed, bool quiet) {
    // Goes on from where plan() leaves the generator, so the seed alone fixes the plan, the
    // mutations and the break.
    std::mt19937 rng(seed);
    const std::vector<Node> values = palette();
    const Plan p = plan(rng);
    const Operation& op = *p.op;
    const bool replica = p.replica;
    const auto where = p.where;
    const std::string target = p.target;
    std::string change;
    // Tested and set in one step by exchange(), so that of two requests for the target at once
    // only one gets the mutated answer.
    std::atomic<bool> used{false};
    // The handler needs the server's port, yet has to exist before the server does. The pointer is
    // set right after construction, and `mutated` is filled later still; both are ready in time
    // because no client knows the port until create_driver() below.
    ScriptedMongo* server_ptr = nullptr;
    std::string mutated;
    auto answer = [&](const std::string& command) {
        Node reply = sound(command, server_ptr->port(), replica);
        return MongoAnswer::raw(wire::op_msg(0, wire::body(bytes(reply))));
    };
    ScriptedMongo server([&](const MongoCommand& c) {
        // Only the first request for the target gets the mutated reply. A retry, or the second
        // call below, finds a sound server again.
        if (c.name == target && !used.exchange(true)) return MongoAnswer::raw(wire::op_msg(0, wire::body(mutated)));
        return answer(c.name);
    });
    server_ptr = &server;
    Node reply = p.refusal ? refusal() : sound(target, server.port(), replica);
    change = mutate(reply, rng, values);
    mutated = bytes(reply);
    if (p.broken) change += break_nested(mutated, rng);
    if (where == 3 || where == 4) {
        // Hellos are counted from 1: the monitor's comes first, the call's own connection second.
        // For any other count the script returns nothing, and that hello is not changed.
        const int nth = where == 3 ? 1 : 2;
        server.script_hellos([&, nth](const MongoCommand&, int n) -> std::optional<MongoAnswer> {
            if (n != nth) return std::nullopt;
            // Framed as the hello asked, whatever the bytes hold.
            MongoAnswer a;
            a.answers = true;
            a.body = mutated;
            return a;
        });
    }
    // The stream also runs in about half of the other cases, with nothing changed in it, so that
    // the other mutations meet a driver whose monitor is streaming. This draw is the last, after
    // the reply is settled.
    if (where == 5 || rng() % 2 == 0) {
        server.stream_hellos(50ms, [&, where](int n) -> std::optional<MongoAnswer> {
            if (where != 5 || n != 2) return std::nullopt;
            // Bit 1 of an OP_MSG's flags is moreToCome: the client should expect another reply
            // without asking, which is what keeps the stream going.
            return MongoAnswer::raw(wire::op_msg(1u << 1, wire::body(mutated)));
        });
    }
    if (replica) server.act_as_replica_set();
    if (!quiet)
        std::printf("seed %u: %s, %s%s, %s:%s\n", seed, op.name, kind_of(p).c_str(),
                    replica ? " (replica set)" : "", kSeeds[p.seeds], change.c_str());
    if (std::getenv("FUZZ_SHOW")) {
        bson_t shown;
        if (bson_init_static(&shown, reinterpret_cast<const std::uint8_t*>(mutated.data()), mutated.size())) {
            char* json = bson_as_relaxed_extended_json(&shown, nullptr);
            std::printf("%s\n", json);
            bson_free(json);
        }
    }
    // Written out now, because a process ended by a signal loses what stdio still holds, and the
    // seed's line with it.
    std::fflush(stdout);
    set_answer_bound(1s);
    ConnectionConfig c;
    c.id = "fuzz";
    c.name = "fuzz";
    c.driver = DriverType::MongoDb;
    const std::string port = std::to_string(server.port());
    c.connectionString = "mongodb://127.0.0.1:" + port + (p.seeds == 2 ? ",localhost:" + port : "") +
                         "/?serverSelectionTimeoutMS=1500&heartbeatFrequencyMS=500" +
                         (p.seeds == 1 ? "&replicaSet=rs0" : "");
    c.database = "app";
    try {
        // Declared inside the try block so that it is destroyed before _exit(), which runs no
        // destructors. The end_sessions case depends on that, as its target is sent while the pool
        // is torn down.
        DriverPtr driver = create_driver(c);
        // The first call meets the mutated answer; the second shows whether the driver can still
        // be used after it. A DbError is a fair outcome for either. Another exception is not
        // caught, ends the child through std::terminate() and so counts as a finding.
        for (int i = 0; i < 2; ++i) {
            try {
                op.call(*driver);
            } catch (const DbError&) {
            }
        }
        // Long enough for the second hello of a stream sent every 50 ms to arrive while the driver
        // still lives, even if both calls returned at once.
        std::this_thread::sleep_for(200ms);  // the monitor's stream
    } catch (const DbError&) {
    }
    // _exit() does not flush stdio, so this has to come first. Status 0 is what reap() takes for a
    // pass.
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const long cases = argc > 1 ? std::atol(argv[1]) : 1000;
    const auto first = static_cast<std::uint32_t>(argc > 2 ? std::atol(argv[2]) : 1);
    const long at_once = argc > 3 ? std::atol(argv[3]) : 2;
    // A fourth argument, whatever its text, replays the first seed without a fork, which suits a
    // debugger. run_case() does not return, so nothing below is reached.
    if (argc > 4) run_case(first, false);  // one case, in this process
    struct Child {
        pid_t pid;
        std::uint32_t seed;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Child> running;
    long started = 0, findings = 0;
    std::map<std::string, long> kinds;
    std::map<std::string, long> seeds;
    // With `wait_all` false it returns as soon as fewer than `at_once` children run, leaving room
    // for one more; with true, once none is left. If `at_once` is 0 or less the first test never
    // holds, so the cases run one by one.
    const auto reap = [&](bool wait_all) {
        while (!running.empty()) {
            for (auto it = running.begin(); it != running.end();) {
                int status = 0;
                // WNOHANG gives 0 while the child still runs, so one slow child does not keep the
                // others from being collected.
                const pid_t done = waitpid(it->pid, &status, WNOHANG);
                if (done == 0 && std::chrono::steady_clock::now() - it->started > 40s) {
                    kill(it->pid, SIGKILL);
                    // This wait may block: after SIGKILL the child is bound to end, and it stays a
                    // zombie until it is collected.
                    waitpid(it->pid, &status, 0);
                    std::printf("FINDING seed %u: hung\n", it->seed);
                    ++findings;
                    it = running.erase(it);
                } else if (done == it->pid) {
                    // A sanitizer ends the process with a nonzero status or by abort, so this one
                    // test covers its reports as well as plain crashes.
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        std::printf("FINDING seed %u: %s %d\n", it->seed, WIFSIGNALED(status) ? "signal" : "exit",
                                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
                        ++findings;
                    }
                    // erase() gives the next element, so the iterator moves on by itself only for
                    // a child that is still running.
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            // Besides showing findings as they come, this leaves nothing in the buffer at the next
            // fork; the child would get a copy of it and print it a second time.
            std::fflush(stdout);
            if (!wait_all && static_cast<long>(running.size()) < at_once) return;
            std::this_thread::sleep_for(5ms);
        }
    };
    for (; started < cases; ++started) {
        reap(false);
        const std::uint32_t seed = first + static_cast<std::uint32_t>(started);
        {
            // The plan is worked out here as well because the child's memory is its own, and a
            // child that crashes could not report its kind.
            std::mt19937 rng(seed);
            const Plan p = plan(rng);
            ++kinds[kind_of(p)];
            ++seeds[kSeeds[p.seeds]];
        }
        // Server and driver are made in the child, so every case starts from fresh state and a
        // crash ends that case alone.
        const pid_t pid = fork();
        if (pid == 0) {
            // Quiet unless it fails: the parent prints the seed, which replays it.
            if (!std::getenv("FUZZ_VERBOSE")) {
                // Only stdout is silenced. Sanitizers write to stderr by default, so their reports
                // still show up beside the seed of the finding.
                std::freopen("/dev/null", "w", stdout);
            }
            run_case(seed, false);
        }
        running.push_back({pid, seed, std::chrono::steady_clock::now()});
    }
    // The last children are still running when the loop ends; without this their findings would be
    // missing from the count and the exit status.
    reap(true);
    // The tallies show how the seeds were spread, so that a kind hardly reached by a short run can
    // be seen. They count the cases planned, whether they passed or not.
    for (const auto& [kind, n] : kinds) std::printf("  %-40s %ld\n", kind.c_str(), n);
    for (const auto& [kind, n] : seeds) std::printf("  %-40s %ld\n", kind.c_str(), n);
    std::printf("%ld cases from seed %u: %ld findings\n", cases, first, findings);
    return findings == 0 ? 0 : 1;
}
