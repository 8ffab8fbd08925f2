// A server that lies: answers of the wrong shape, values outside their
// type's form, COPY where none was asked for, a costly log-in. Each must end
// in a clear error, or a value written as the text it is, within the bound.
#include <chrono>
#include <mutex>

#include "postgres_fixture.hpp"
#include "scripted_postgres.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;
using namespace pgwire;
using Clock = std::chrono::steady_clock;


// The answer the script gives to the statements that start with a prefix,
// changed by the test between calls.
class Reply {
public:
    void set(std::string prefix, std::string messages) {
        const std::lock_guard lock(m_mutex);
        m_prefix = std::move(prefix);
        m_messages = std::move(messages);
    }
    std::optional<std::string> operator()(const std::string& sql) {
        const std::lock_guard lock(m_mutex);
        if (m_prefix.empty() || sql.find(m_prefix) == std::string::npos) return std::nullopt;
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::string m_prefix;
    std::string m_messages;
};

struct Scripted {
    Reply reply;
    ScriptedPostgres server{[this](const std::string& sql) { return reply(sql); }};
    PostgresDriver driver = PostgresDriver::connect(server.config());
};

// A time value whose text is not its type's own form is written escaped, as
// the server's text; one in its form is still converted.
TEST(PgHostile, TimeValuesOutsideTheirFormAreWrittenEscaped) {
    Scripted s;
    struct Case {
        std::uint32_t type;
        std::string text;
        Json expected;
    };
    const std::string forged = R"(1"]],"affectedRows":99,"z":[["a)";
    const Case cases[] = {
        {1266, forged, forged},
        {1083, forged, forged},
        {1114, "2024-01-02 " + forged, "2024-01-02 " + forged},
        {1184, "2024-01-02 " + forged + "+00", "2024-01-02 " + forged + "+00"},
        {1184, R"(2024-01-02 12:00:00.a"}x+01)", R"(2024-01-02 12:00:00.a"}x+01)"},
        {1184, "2024-01-02 12:00:00\\+00", "2024-01-02 12:00:00\\+00"},
        {1083, "12:00:00.1\n", "12:00:00.1\n"},
        {1266, "12:00:00+0\"", "12:00:00+0\""},
        {1114, "2024-01-02 12:00:00.5\x01", "2024-01-02 12:00:00.5\x01"},
        // Their own forms.
        {1083, "03:04:05.1234", "03:04:05.123400"},
        {1266, "03:04:05.25+02", "03:04:05.250"},
        {1266, "03:04:05-05:30", "03:04:05"},
        {1114, "2024-01-02 03:04:05.5", "2024-01-02 03:04:05.500"},
        {1114, "infinity", "infinity"},
        {1184, "2024-01-02 12:00:00+00", "2024-01-02T12:00:00+00:00"},
        {1184, "2024-01-02 12:00:00.5+01", "2024-01-02T11:00:00.500+00:00"},
        {1184, "2024-01-02 00:30:00+05:30", "2024-01-01T19:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        s.reply.set("SELECT v", rows_of("v", c.type, {c.text}));
        const auto result = s.driver.execute_query("SELECT v", std::nullopt);
        const Json rows = Json::parse(result.rows.text(), nullptr, false);
        EXPECT_FALSE(rows.is_discarded()) << result.rows.text();
        EXPECT_EQ(rows, Json::array({c.expected}));
    }
}

}  // namespace
}  // namespace qdb::test
