// Answers no DynamoDB gives: pages without end, items nested past any
// service limit, bodies without bound, and regions that would inject a
// header. A scripted HTTP peer on a free port plays the service.
#include "dynamodb_fixture.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>

namespace qdb::test {
namespace {

using tcp = boost::asio::ip::tcp;

// Answers every request with 200 and the body its script makes from the
// operation ("Scan", "ExecuteStatement", ...); connections are kept alive.
class ScriptedPeer {
public:
    using Script = std::function<std::string(const std::string& operation)>;
    explicit ScriptedPeer(Script script)
        : m_script(std::move(script)), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ScriptedPeer() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    int requests(const std::string& operation) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_operations.begin(), m_operations.end(), operation));
    }
    std::string received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // The ExclusiveStartTableName of the request being answered ("" when none).
    const std::string& last_start() const { return m_last_start; }

private:
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 16384> buffer{};
        std::string request;
        std::string answer;
    };
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto link = std::make_shared<Link>(std::move(socket));
            m_links.push_back(link);
            read(link);
            accept();
        });
    }
    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) return;
            link->request.append(link->buffer.data(), n);
            {
                std::lock_guard lock(m_mutex);
                m_received.append(link->buffer.data(), n);
            }
            answer(link);
        });
    }
    // Answers each complete request in the buffer, then reads on.
    void answer(std::shared_ptr<Link> link) {
        const auto head_end = link->request.find("\r\n\r\n");
        if (head_end == std::string::npos) return read(link);
        const std::string head = link->request.substr(0, head_end);
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        if (link->request.size() < head_end + 4 + length) return read(link);
        const Json request = Json::parse(link->request.substr(head_end + 4, length), nullptr, false);
        m_last_start = request.is_object() ? request.value("ExclusiveStartTableName", "") : "";
        link->request.erase(0, head_end + 4 + length);
        std::string operation;
        if (const auto at = head.find("X-Amz-Target: DynamoDB_20120810."); at != std::string::npos)
            operation = head.substr(at + 32, head.find("\r\n", at) - at - 32);
        {
            std::lock_guard lock(m_mutex);
            m_operations.push_back(operation);
        }
        const std::string reply = m_script(operation);
        link->answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\n\r\n" + reply;
        boost::asio::async_write(link->socket, boost::asio::buffer(link->answer), [this, link](auto ec, auto) {
            if (!ec) answer(link);
        });
    }

    Script m_script;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::string m_received;
    std::string m_last_start;  // the peer's thread alone
    std::vector<std::string> m_operations;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

DynamoDbDriver driver_for(const ScriptedPeer& peer) {
    return DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", peer.port()));
}

// An item whose one attribute is a list nested `levels` deep.
std::string nested_item_page(int levels) {
    std::string value;
    for (int i = 0; i < levels; ++i) value += R"({"L":[)";
    value += R"({"S":"core"})";
    for (int i = 0; i < levels; ++i) value += "]}";
    return R"({"Items":[{"pk":{"S":"a"},"deep":)" + value + "}]}";
}

TEST(DynamoDbHostile, EndlessPagesEndAtThePageBound) {
    // Every page empty and promising more: each read ends after 1,000 requests.
    ScriptedPeer peer([](const std::string& operation) -> std::string {
        if (operation == "Scan") return R"({"Items":[],"LastEvaluatedKey":{"pk":{"S":"x"}}})";
        if (operation == "ExecuteStatement") return R"({"Items":[],"NextToken":"more"})";
        return "{}";
    });
    DynamoDbDriver driver = driver_for(peer);
    EXPECT_EQ(dump_rows(driver.get_rows("default", "t", 50, 0, {})), "[]");
    EXPECT_EQ(peer.requests("Scan"), 1000);
    const std::vector<FilterCondition> filters{{"AND", "pk", "eq", "a"}};
    EXPECT_EQ(dump_rows(driver.get_rows("default", "t", 50, 0, filters)), "[]");
    EXPECT_EQ(peer.requests("Scan"), 2000);
    EXPECT_EQ(dump_rows(driver.execute_query("SELECT * FROM t WHERE x = 1", {})), "[]");
    EXPECT_EQ(peer.requests("ExecuteStatement"), 1000);
}

TEST(DynamoDbHostile, TableListsThatDoNotMoveOnEnd) {
    // The page after start name S; a last name that is not past the start
    // ends the list, and names the list already passed are not repeated.
    struct Case {
        const char* what;
        std::function<std::string(const std::string& start)> page;
        std::vector<std::string> tables;
        int requests;
    };
    const auto names_after = [](const std::string& start) {
        // Ever on: one new name a page, for as long as it is asked.
        const int next = start.empty() ? 0 : std::stoi(start.substr(1)) + 1;
        char name[16];
        std::snprintf(name, sizeof name, "t%06d", next);
        return std::string(R"({"TableNames":[")") + name + R"("],"LastEvaluatedTableName":")" + name + "\"}";
    };
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "t%06d", i);
        thousand.push_back(name);
    }
    const Case cases[] = {
        {"the same page ever", [](const std::string&) { return R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})"; },
         {"a"}, 2},
        {"back to the start",
         [](const std::string& start) {
             return start.empty() ? R"({"TableNames":["a","b"],"LastEvaluatedTableName":"b"})"
                                  : R"({"TableNames":["a","c"],"LastEvaluatedTableName":"a"})";
         },
         {"a", "b", "c"}, 2},
        {"pages without end", names_after, thousand, 1000},
        {"names repeated while the last moves on by one",
         [](const std::string& start) {
             // Twenty names from the one after the start, the first of them given as the last.
             const int next = start.empty() ? 0 : std::stoi(start.substr(1)) + 1;
             std::string page = R"({"TableNames":[)";
             char name[16];
             for (int i = 0; i < 20; ++i) {
                 std::snprintf(name, sizeof name, "t%06d", next + i);
                 page += std::string(i ? "," : "") + "\"" + name + "\"";
             }
             std::snprintf(name, sizeof name, "t%06d", next);
             return page + R"(],"LastEvaluatedTableName":")" + name + "\"}";
         },
         [] {
             std::vector<std::string> names;
             for (int i = 0; i < 1019; ++i) {
                 char name[16];
                 std::snprintf(name, sizeof name, "t%06d", i);
                 names.push_back(name);
             }
             return names;
         }(),
         1000},
        {"a page out of order", [](const std::string&) { return R"({"TableNames":["b","a","c","c"]})"; },
         {"b", "c"}, 1},
        {"a last page", [](const std::string& start) {
             return start.empty() ? R"({"TableNames":["a"],"LastEvaluatedTableName":"a"})"
                                  : R"({"TableNames":["b"]})";
         },
         {"a", "b"}, 2},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](const std::string&) { return c.page(peer.last_start()); });
        std::vector<std::string> names;
        for (const TableInfo& table : driver_for(peer).list_tables("default")) names.push_back(table.name);
        EXPECT_EQ(names, c.tables) << c.what;
        EXPECT_EQ(peer.requests("ListTables"), c.requests) << c.what;
    }
}

TEST(DynamoDbHostile, PagesOfNoItemsEndAtTheItemBound) {
    // Two hundred values a page that are no items: an unfiltered read keeps
    // none of them, and gives up after offset + limit + 100,000 read.
    std::string page = R"({"Items":[)";
    for (int i = 0; i < 200; ++i) page += i ? ",1" : "1";
    page += R"(],"LastEvaluatedKey":{"pk":{"S":"b"}}})";
    ScriptedPeer peer([&](const std::string&) { return page; });
    DynamoDbDriver driver = driver_for(peer);
    EXPECT_EQ(dump_rows(driver.get_rows("default", "t", 100, 800, {})), "[]");
    EXPECT_EQ(peer.requests("Scan"), 505);
}

TEST(DynamoDbHostile, DeepItemsAreRefusedNotWalked) {
    int levels = 20'000;
    ScriptedPeer peer([&](const std::string& operation) {
        return operation == "Scan" || operation == "ExecuteStatement" ? nested_item_page(levels) : "{}";
    });
    DynamoDbDriver driver = driver_for(peer);
    EXPECT_EQ(error_of([&] { driver.get_rows("default", "t", 10, 0, {}); }), "Database error: response error");
    EXPECT_EQ(error_of([&] { driver.execute_query("SELECT * FROM t", {}); }),
              "Database error: PartiQL error: response error");
    // Far past the service's own 32 levels still reads.
    levels = 200;
    EXPECT_EQ(driver.get_rows("default", "t", 10, 0, {}).rows.size(), 1u);
}

std::size_t proc_status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// Nesting is bounded as the answer is read: 8 MiB of '[', as the whole
// answer or as an item's attribute, fails at once and builds nothing of it.
TEST(DynamoDbHostile, NestingIsBoundedAsTheAnswerIsRead) {
    const std::string brackets(std::size_t{8} << 20, '[');
    ScriptedPeer peer([&](const std::string& operation) {
        if (operation == "Scan" || operation == "ExecuteStatement")
            return R"({"Items":[{"pk":{"S":"a"},"x":)" + brackets;
        return brackets;
    });
    DynamoDbDriver driver = driver_for(peer);
    const std::pair<std::function<void()>, std::string> calls[] = {
        {[&] { driver.ping(); }, "Database error: response error"},
        {[&] { driver.list_tables("default"); }, "Database error: response error"},
        {[&] { driver.get_rows("default", "t", 10, 0, {}); }, "Database error: response error"},
        {[&] { driver.execute_query("SELECT * FROM t", {}); }, "Database error: PartiQL error: response error"},
    };
    for (const auto& [call, error] : calls) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const std::size_t before = proc_status_kib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(call), error);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t growth = (proc_status_kib("VmHWM") - before) / 1024;
        std::printf("%s: %.2f s, peak growth %zu MiB\n", error.c_str(), seconds, growth);
        EXPECT_LT(seconds, 5.0) << error;
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(growth, 100u) << error;  // the body, and nothing built of it
#endif
    }
}

// The service names an error by its __type: an answer that carries one is
// that error whatever its status, never a success.
TEST(DynamoDbHostile, AnAnswerWithAnErrorTypeIsThatError) {
    ScriptedPeer peer([](const std::string&) {
        return std::string(
            R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})");
    });
    DynamoDbDriver driver = driver_for(peer);
    const std::string error = "Database error: service error";
    EXPECT_EQ(error_of([&] { driver.ping(); }), error);
    EXPECT_EQ(error_of([&] { driver.list_tables("default"); }), error);
    EXPECT_EQ(error_of([&] { driver.list_columns("default", "t"); }), error);
    EXPECT_EQ(error_of([&] { driver.get_rows("default", "t", 10, 0, {}); }), error);
    EXPECT_EQ(error_of([&] { driver.insert_row("default", "t", Json{{"pk", "a"}}); }), error);
    EXPECT_EQ(error_of([&] { driver.update_row("default", "t", Json{{"pk", "a"}}, Json{{"n", 1}}); }), error);
    EXPECT_EQ(error_of([&] { driver.delete_row("default", "t", Json{{"pk", "a"}}); }), error);
    EXPECT_EQ(error_of([&] { driver.execute_query("SELECT * FROM t", {}); }), "Database error: PartiQL error: service error");
}

// A page in which every row carries a cell for each attribute of the page:
// sparse items of many names are refused by what their rows would take,
// before those are written, as large pages of the other kinds are.
TEST(DynamoDbHostile, APageOfSparseItemsHasThePageBound) {
    std::string page = R"({"Items":[)";
    for (int item = 0; item < 1000; ++item) {
        page += item ? R"(,{"pk":{"S":"k)" : R"({"pk":{"S":"k)";
        page += std::to_string(item) + "\"}";
        for (int name = 0; name < 140; ++name)
            page += ",\"a" + std::to_string(item) + "_" + std::to_string(name) + R"(":{"NULL":true})";
        page += "}";
    }
    page += "]}";
    ScriptedPeer peer([&](const std::string& operation) {
        return operation == "Scan" || operation == "ExecuteStatement" ? page : std::string("{}");
    });
    DynamoDbDriver driver = driver_for(peer);
    const std::string too_large =
        "Database error: The page holds more than 256 MiB of values as the answer writes them (JSON text, every row a "
        "cell for each attribute of the page); ";
    struct Case {
        const char* what;
        std::uint32_t limit;
        std::uint32_t offset;
        std::vector<FilterCondition> filters;
        std::string expected;
    };
    // A first page read without filters fails in a tab with no filter bar: its text names none.
    const Case cases[] = {
        {"the first page", 1000, 0, {}, too_large + "read fewer values from a query tab"},
        {"a later page", 999, 1, {}, too_large + "narrow the filter, or read fewer values from a query tab"},
        {"a filtered first page", 1000, 0, {{"AND", "pk", "like", "k%"}},
         too_large + "narrow the filter, or read fewer values from a query tab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { driver.get_rows("default", "t", c.limit, c.offset, c.filters); }), c.expected)
            << c.what;
    EXPECT_EQ(error_of([&] { driver.execute_query("SELECT * FROM t", {}); }),
              "Database error: The answer holds more than 256 MiB of values as it is written (JSON text, every row a "
              "cell for each attribute of the answer); select fewer attributes or items");
    // The same items a few at a time are a page like any other.
    const QueryResult few = driver.get_rows("default", "t", 10, 0, {});
    EXPECT_EQ(few.rows.size(), 10u);
    EXPECT_EQ(few.columns.size(), 140'001u);  // the names of every item read
}

TEST(DynamoDbHostile, WideItemsAndRepeatedNamesReadAsTheLibraryReadsThem) {
    // An item and a map of 40 members each, a name repeated among the first
    // few and another past the first 16: it keeps its first place and its last value.
    std::string item = R"({"pk":{"S":"k"})";
    std::string map;
    for (int i = 0; i < 40; ++i) {
        item += ",\"a" + std::to_string(100 + i) + R"(":{"N":")" + std::to_string(i) + "\"}";
        map += std::string(i ? "," : "") + "\"b" + std::to_string(100 + i) + R"(":{"N":")" + std::to_string(i) + "\"}";
    }
    item += R"(,"a103":{"N":"-3"},"a130":{"S":"late"},"m":{"M":{)" + map + R"(,"b101":{"BOOL":true},"b120":{"NULL":true}}}})";
    ScriptedPeer peer([&](const std::string&) { return R"({"Items":[)" + item + "]}"; });
    DynamoDbDriver driver = driver_for(peer);
    const QueryResult result = driver.execute_query("SELECT * FROM t", {});
    ASSERT_EQ(result.columns.size(), 42u);
    std::string expected = "[[";
    std::string members;
    for (int i = 0; i < 40; ++i) {
        expected += i == 3 ? "-3" : i == 30 ? R"("late")" : std::to_string(i);
        expected += ",";
        members += std::string(i ? "," : "") + "\"b" + std::to_string(100 + i) + "\":" +
                   (i == 1 ? "true" : i == 20 ? "null" : std::to_string(i));
    }
    expected += "{" + members + R"(},"k"]])";
    EXPECT_EQ(dump_rows(result), expected);
}

TEST(DynamoDbHostile, NumbersPastTheDoubleRangeCompareByTheirValue) {
    // A correct service sends 38 digits at most; numbers far past any double
    // still order by their value against the filter's number.
    const std::string nines(400, '9');
    const std::pair<const char*, std::string> numbers[] = {
        {"big", nines}, {"-big", "-" + nines}, {"e400", "1e400"}, {"-e400", "-1E+400"},
        {"tiny", "1e-400"}, {"-tiny", "-0.0000001e-399"}, {"five", "5"}, {"zero", "0"},
    };
    std::string page = R"({"Items":[)";
    for (const auto& [pk, n] : numbers)
        page += std::string(page.size() > 10 ? "," : "") + R"({"pk":{"S":")" + pk + R"("},"n":{"N":")" + n + "\"}}";
    page += "]}";
    ScriptedPeer peer([&](const std::string&) { return page; });
    DynamoDbDriver driver = driver_for(peer);
    const std::pair<FilterCondition, const char*> cases[] = {
        {{"AND", "n", "gt", "0"}, R"(["big","e400","tiny","five"])"},
        {{"AND", "n", "lt", "0"}, R"(["-big","-e400","-tiny"])"},
        {{"AND", "n", "gte", "1e399"}, R"(["big","e400"])"},
        {{"AND", "n", "lt", "-1e300"}, R"(["-big","-e400"])"},
        {{"AND", "n", "gt", "1e400"}, R"([])"},
        {{"AND", "n", "lte", "1e-400"}, R"(["-big","-e400","tiny","-tiny","zero"])"},
        {{"AND", "n", "lt", "inf"}, R"(["big","-big","e400","-e400","tiny","-tiny","five","zero"])"},
    };
    for (const auto& [filter, expected] : cases) {
        // Rows [n,"pk"]; the library reads no number past a double, so the keys are picked from the text.
        const std::string rows = dump_rows(driver.get_rows("default", "t", 100, 0, {filter}));
        Json pks = Json::array();
        const std::regex key(R"re(,"([^"]*)"\])re");
        for (auto it = std::sregex_iterator(rows.begin(), rows.end(), key); it != std::sregex_iterator(); ++it)
            pks.push_back((*it)[1].str());
        EXPECT_EQ(dump_json(pks), expected) << filter.op << " " << *filter.value;
    }
    // Shown with their own digits.
    const QueryResult all = driver.get_rows("default", "t", 100, 0, {});
    const std::string rows = dump_rows(all);
    EXPECT_NE(rows.find(R"(9.)" + nines.substr(1) + "e399"), std::string::npos);
    EXPECT_NE(rows.find(R"([1e400,"e400"])"), std::string::npos);
    EXPECT_NE(rows.find(R"([-1e400,"-e400"])"), std::string::npos);
    EXPECT_NE(rows.find(R"([-1e-406,"-tiny"])"), std::string::npos);
}

TEST(DynamoDbHostile, DescriptionsOfTheWrongShapeFailWithTheDriversText) {
    const char* definitions[] = {
        R"([{"AttributeName":5,"AttributeType":"S"}])",
        R"([{"AttributeName":"pk","AttributeType":["S"]}])",
        R"([{"AttributeName":"ok","AttributeType":"S"},{"AttributeName":null,"AttributeType":"N"}])",
    };
    for (const char* definition : definitions) {
        const std::string table = R"({"Table":{"TableName":"t","AttributeDefinitions":)" + std::string(definition) +
                                  R"(,"KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]}})";
        ScriptedPeer peer([&](const std::string&) { return table; });
        EXPECT_EQ(error_of([&] { driver_for(peer).list_columns("default", "t"); }), "Database error: response error")
            << definition;
    }
}

TEST(DynamoDbHostile, StoredNumbersPastTheDoubleRangeAreWrittenBackAsStored) {
    // An edit of a map beside a stored number no double holds: the number
    // left as it showed keeps its stored digits, a changed member is written anew.
    for (const std::size_t digits : {std::size_t{400}, std::size_t{1'000'000}}) {
        const std::string nines(digits, '9');
        const std::string shown = "9." + nines.substr(1) + "e" + std::to_string(digits - 1);
        const std::string stored = R"({"Item":{"m":{"M":{"big":{"N":")" + nines + R"("},"a":{"N":"1"}}},"n":{"N":")" +
                                   nines + R"("}}})";
        ScriptedPeer peer([&](const std::string& operation) { return operation == "GetItem" ? stored : "{}"; });
        DynamoDbDriver driver = driver_for(peer);
        Json data = Json::object();
        data["m"] = Json{{"big", exact_number(shown)}, {"a", 2}};
        EXPECT_EQ(error_of([&] { driver.update_row("default", "t", Json{{"pk", "k"}}, data); }), "no error") << digits;
        const std::string sent = peer.received();
        EXPECT_NE(sent.find(R"(":v0":{"M":{"big":{"N":")" + nines + R"("},"a":{"N":"2"}}})"), std::string::npos)
            << digits;
        // A stored number replaced by another.
        data = Json{{"n", Json::array({5})}};
        EXPECT_EQ(error_of([&] { driver.update_row("default", "t", Json{{"pk", "k"}}, data); }), "no error") << digits;
        EXPECT_NE(peer.received().find(R"(":v0":{"L":[{"N":"5"}]})"), std::string::npos) << digits;
    }
}

TEST(DynamoDbHostile, BodiesPastTheCapAreRefused) {
    // 64 MiB of blanks before the answer: valid JSON, never held whole.
    const std::string huge = std::string(std::size_t{64} << 20, ' ') + R"({"TableNames":[]})";
    ScriptedPeer peer([&](const std::string&) { return huge; });
    EXPECT_EQ(error_of([&] { driver_for(peer).list_tables("default"); }), "Database error: response error");
}

TEST(DynamoDbHostile, RegionsThatCouldBreakTheRequestAreRefused) {
    ScriptedPeer peer([](const std::string&) { return std::string(R"({"TableNames":[]})"); });
    ConnectionConfig profile = dynamodb_profile("127.0.0.1", peer.port());
    for (const char* region : {"us-east-1\r\nX-Injected: yes", "us-east-1\n", "us east", "eu/west-1", "a:b", "é"}) {
        profile.database = region;
        EXPECT_EQ(error_of([&] { DynamoDbDriver::connect(profile).list_tables("default"); }),
                  "Database error: failed to construct request")
            << region;
    }
    EXPECT_EQ(peer.received(), "");
    for (const char* region : {"us-east-1", "cn-north-1", "us-gov-west-1", "", "local_test"}) {
        profile.database = region;
        EXPECT_EQ(error_of([&] { DynamoDbDriver::connect(profile).list_tables("default"); }), "no error") << region;
    }
}

}  // namespace
}  // namespace qdb::test
