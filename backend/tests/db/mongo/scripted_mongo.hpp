#pragma once
// A scripted MongoDB server on a free loopback port: it answers the
// handshake (hello) as a standalone server and hands every other command to
// the test's script, which says whether to answer, what, after how long a
// silence and how fast, or hands over a whole message of its own making. It
// counts the commands it receives by name. It can also answer as a 7.0
// server does, streaming hellos to libmongoc's monitor, and let the test
// replace a hello or a streamed one.
#include <bson/bson.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/mongo/mongo_convert.hpp"

namespace qdb::test {

// What the server does with one command.
struct MongoAnswer {
    bool answers = false;                 // false: it never answers
    std::string body;                     // the reply document's bytes
    std::chrono::milliseconds delay{0};   // silence before the first byte
    std::size_t drip_bytes = 0;           // 0: the whole reply at once; else so many bytes...
    std::chrono::milliseconds drip_every{0};  // ...at this interval
    bool wire = false;                    // body is the whole message, framing and all
    bool closes = false;                  // the server drops the connection instead
    bool own_ids = false;                 // wire: its requestID and responseTo stand too

    static MongoAnswer never() { return {}; }
    // Sent as it stands but for its requestID and responseTo (bytes 4 to 11),
    // which are filled in as in any reply.
    static MongoAnswer raw(std::string message) {
        MongoAnswer a;
        a.answers = true;
        a.wire = true;
        a.body = std::move(message);
        return a;
    }
    // Sent exactly as it stands.
    static MongoAnswer exact(std::string message) {
        MongoAnswer a = raw(std::move(message));
        a.own_ids = true;
        return a;
    }
    static MongoAnswer close() {
        MongoAnswer a;
        a.closes = true;
        return a;
    }
    // Takes `doc`.
    static MongoAnswer of(bson_t* doc) {
        MongoAnswer a;
        a.answers = true;
        a.body.assign(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
        bson_destroy(doc);
        return a;
    }
};

// {"cursor": {batch_name: docs, "id": id, "ns": ns}, "ok": 1}.
inline bson_t* cursor_reply(const char* ns, const char* batch_name, const std::vector<mongo::Bson>& docs,
                            std::int64_t id = 0) {
    bson_t* reply = bson_new();
    bson_t cursor, batch;
    bson_append_document_begin(reply, "cursor", -1, &cursor);
    bson_append_array_begin(&cursor, batch_name, -1, &batch);
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::string key = std::to_string(i);
        bson_append_document(&batch, key.c_str(), -1, docs[i].get());
    }
    bson_append_array_end(&cursor, &batch);
    bson_append_int64(&cursor, "id", -1, id);
    bson_append_utf8(&cursor, "ns", -1, ns, -1);
    bson_append_document_end(reply, &cursor);
    bson_append_double(reply, "ok", -1, 1);
    return reply;
}

// A command as received: its name (the first key) and its document.
struct MongoCommand {
    std::string name;
    const bson_t* doc;
};

class ScriptedMongo {
public:
    // Called on the server's thread.
    using Script = std::function<MongoAnswer(const MongoCommand&)>;
    // For the nth hello received (from 1, over all connections): an answer
    // of its own, or none for the usual one.
    using HelloScript = std::function<std::optional<MongoAnswer>(const MongoCommand&, int nth)>;
    // For the nth streamed hello (from 1): a message of its own, or none for the usual one.
    using StreamScript = std::function<std::optional<MongoAnswer>(int nth)>;

    // `max_message_bytes`: the maxMessageSizeBytes its hello announces.
    explicit ScriptedMongo(Script script = [](const MongoCommand&) { return MongoAnswer::never(); },
                           bool answers_hello = true, std::int32_t max_message_bytes = 48000000)
        : m_script(std::move(script)), m_answers_hello(answers_hello), m_max_message_bytes(max_message_bytes),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ScriptedMongo() {
        m_io.stop();
        m_thread.join();
    }
    ScriptedMongo(const ScriptedMongo&) = delete;
    ScriptedMongo& operator=(const ScriptedMongo&) = delete;

    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    // From now on the handshake answers as the primary of a one-member
    // replica set with sessions, where libmongoc retries writes.
    void act_as_replica_set() { m_replica_set = true; }

    // Set before the first connection.
    void script_hellos(HelloScript script) { m_hello_script = std::move(script); }

    // From now on hello answers with a topologyVersion, as a 7.0 server
    // does: libmongoc's monitor then asks for a stream of them, which goes
    // out every `every`. Set before the first connection.
    void stream_hellos(std::chrono::milliseconds every, StreamScript script = {}) {
        m_stream_every = every;
        m_stream_script = std::move(script);
    }
    int streamed() const { return m_streamed.load(); }

    int received(const std::string& name) const {
        const std::lock_guard lock(m_mutex);
        const auto found = m_received.find(name);
        return found == m_received.end() ? 0 : found->second;
    }

    bool wait_for(const std::string& name, int count) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received(name) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    using tcp = boost::asio::ip::tcp;
    static constexpr std::int32_t kOpReply = 1, kOpQuery = 2004, kOpMsg = 2013;

    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 65536> buffer{};
        std::string pending;
    };

    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            read(std::make_shared<Link>(std::move(socket)));
            accept();
        });
    }

    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) {
                boost::system::error_code ignored;
                link->socket.close(ignored);  // ends a stream of hellos too
                return;
            }
            link->pending.append(link->buffer.data(), n);
            while (link->pending.size() >= 16) {
                const std::int32_t length = field(link->pending, 0);
                if (link->pending.size() < static_cast<std::size_t>(length)) break;
                answer(link, link->pending.substr(0, static_cast<std::size_t>(length)));
                link->pending.erase(0, static_cast<std::size_t>(length));
            }
            read(link);
        });
    }

    static std::int32_t field(const std::string& message, std::size_t at) {
        std::int32_t value = 0;
        std::memcpy(&value, message.data() + at, sizeof value);
        return value;
    }
    static void put(std::string& out, std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

    // The command document of an OP_QUERY or of an OP_MSG's body section.
    static const char* command_name(const std::string& message, std::int32_t opcode, bson_t* doc) {
        std::size_t at = 16;
        if (opcode == kOpQuery) {
            at += 4;                                     // flags
            at += std::strlen(message.data() + at) + 1;  // collection name
            at += 8;                                     // skip, return
        } else if (opcode == kOpMsg) {
            at += 4 + 1;  // flag bits, section kind 0
        } else {
            return nullptr;
        }
        const std::int32_t size = field(message, at);
        if (!bson_init_static(doc, reinterpret_cast<const std::uint8_t*>(message.data() + at),
                              static_cast<std::size_t>(size)))
            return nullptr;
        bson_iter_t iter;
        return bson_iter_init(&iter, doc) && bson_iter_next(&iter) ? bson_iter_key(&iter) : nullptr;
    }

    // As a server would, it agrees to every compressor the client names.
    MongoAnswer hello(const bson_t& request) const {
        bson_t* reply = BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true), "helloOk",
                                 BCON_BOOL(true), "maxWireVersion", BCON_INT32(m_stream_every ? 21 : 8),
                                 "minWireVersion", BCON_INT32(0),
                                 "maxBsonObjectSize", BCON_INT32(16777216), "maxMessageSizeBytes",
                                 BCON_INT32(m_max_message_bytes), "maxWriteBatchSize", BCON_INT32(100000));
        if (m_replica_set) {
            const std::string me = "127.0.0.1:" + std::to_string(port());
            BCON_APPEND(reply, "setName", BCON_UTF8("rs0"), "hosts", "[", BCON_UTF8(me.c_str()), "]", "me",
                        BCON_UTF8(me.c_str()), "primary", BCON_UTF8(me.c_str()), "setVersion", BCON_INT32(1),
                        "logicalSessionTimeoutMinutes", BCON_INT32(30));
        }
        if (m_stream_every) {
            bson_oid_t process;
            bson_oid_init_from_string(&process, "65a000000000000000000001");
            BCON_APPEND(reply, "topologyVersion", "{", "processId", BCON_OID(&process), "counter", BCON_INT64(0),
                        "}");
        }
        BCON_APPEND(reply, "ok", BCON_DOUBLE(1));
        bson_iter_t compression;
        if (bson_iter_init_find(&compression, &request, "compression") && BSON_ITER_HOLDS_ARRAY(&compression))
            bson_append_iter(reply, "compression", -1, &compression);
        return MongoAnswer::of(reply);
    }

    void answer(const std::shared_ptr<Link>& link, const std::string& message) {
        const std::int32_t request_id = field(message, 4);
        const std::int32_t opcode = field(message, 12);
        bson_t doc;
        const char* name = command_name(message, opcode, &doc);
        const std::string command = name ? name : "";
        {
            const std::lock_guard lock(m_mutex);
            ++m_received[command];
        }
        const bool is_hello = command == "isMaster" || command == "ismaster" || command == "hello";
        std::optional<MongoAnswer> own;
        if (is_hello && m_hello_script) own = m_hello_script(MongoCommand{command, &doc}, ++m_hellos);
        if (is_hello && !own && m_stream_every && opcode == kOpMsg && awaits(message, doc)) {
            stream(link, request_id, hello(doc), 1);
            return;
        }
        MongoAnswer reply = own ? std::move(*own)
                            : is_hello ? (m_answers_hello ? hello(doc) : MongoAnswer::never())
                                       : m_script(MongoCommand{command, &doc});
        if (reply.closes) {
            boost::system::error_code ignored;
            link->socket.close(ignored);
            return;
        }
        if (!reply.answers) return;
        auto out = std::make_shared<std::string>();
        if (reply.wire) {
            *out = reply.body;
            if (out->size() >= 12 && !reply.own_ids) {
                const std::int32_t ids[2] = {++m_next_id, request_id};
                std::memcpy(out->data() + 4, ids, sizeof ids);
            }
            send(link, out, 0, out->size(), reply.drip_every, reply.delay);
            return;
        }
        std::string tail;
        if (opcode == kOpQuery) {
            put(tail, 0);          // response flags
            tail.append(8, '\0');  // cursor id
            put(tail, 0);          // starting from
            put(tail, 1);          // number returned
        } else {
            put(tail, 0);  // flag bits
            tail += '\0';  // section kind 0
        }
        put(*out, static_cast<std::int32_t>(16 + tail.size() + reply.body.size()));
        put(*out, ++m_next_id);
        put(*out, request_id);
        put(*out, opcode == kOpQuery ? kOpReply : kOpMsg);
        *out += tail;
        *out += reply.body;
        const std::size_t step = reply.drip_bytes ? reply.drip_bytes : out->size();
        send(link, out, 0, step, reply.drip_every, reply.delay);
    }

    // An awaitable hello: exhaustAllowed set, a topologyVersion given.
    static bool awaits(const std::string& message, const bson_t& doc) {
        bson_iter_t iter;
        return (field(message, 16) & (1 << 16)) != 0 && bson_iter_init_find(&iter, &doc, "topologyVersion");
    }

    // The nth streamed hello, moreToCome set, answering `response_to`; the next follows after m_stream_every.
    void stream(const std::shared_ptr<Link>& link, std::int32_t response_to, MongoAnswer hello, int nth) {
        ++m_streamed;
        std::optional<MongoAnswer> own = m_stream_script ? m_stream_script(nth) : std::nullopt;
        const std::int32_t id = ++m_next_id;
        auto out = std::make_shared<std::string>();
        if (own) {
            *out = own->body;
        } else {
            put(*out, static_cast<std::int32_t>(16 + 5 + hello.body.size()));
            put(*out, 0);
            put(*out, 0);
            put(*out, kOpMsg);
            put(*out, 1 << 1);  // moreToCome
            *out += '\0';
            *out += hello.body;
        }
        if (out->size() >= 12) {
            const std::int32_t ids[2] = {id, response_to};
            std::memcpy(out->data() + 4, ids, sizeof ids);
        }
        send(link, out, 0, out->size(), std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        if (own) return;
        auto timer = std::make_shared<boost::asio::steady_timer>(m_io, *m_stream_every);
        timer->async_wait([this, link, id, hello = std::move(hello), nth, timer](auto ec) mutable {
            if (!ec && link->socket.is_open()) stream(link, id, std::move(hello), nth + 1);
        });
    }

    // The reply from `at` on, `step` bytes after each `every`, the first after `delay`.
    void send(const std::shared_ptr<Link>& link, const std::shared_ptr<std::string>& out, std::size_t at,
              std::size_t step, std::chrono::milliseconds every, std::chrono::milliseconds delay) {
        auto timer = std::make_shared<boost::asio::steady_timer>(m_io, delay);
        timer->async_wait([this, link, out, at, step, every, timer](auto ec) {
            if (ec) return;
            const std::size_t n = std::min(step, out->size() - at);
            boost::asio::async_write(link->socket, boost::asio::buffer(out->data() + at, n),
                                     [this, link, out, at, n, step, every](auto write_ec, std::size_t) {
                                         if (!write_ec && at + n < out->size())
                                             send(link, out, at + n, step, every, every);
                                     });
        });
    }

    Script m_script;
    bool m_answers_hello;
    std::int32_t m_max_message_bytes;
    std::atomic<bool> m_replica_set{false};
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_received;
    std::int32_t m_next_id = 0;
    HelloScript m_hello_script;
    int m_hellos = 0;
    std::optional<std::chrono::milliseconds> m_stream_every;
    StreamScript m_stream_script;
    std::atomic<int> m_streamed{0};
    std::thread m_thread;
};

}  // namespace qdb::test
