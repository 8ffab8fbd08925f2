#include "db/dynamodb/dynamodb_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/dynamodb/dynamodb_convert.hpp"

namespace qdb::dynamodb {

namespace {

constexpr std::size_t kIdleHandles = 16;
constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";
// A service page holds at most 1 MB of items, and items nest at most 32
// levels (two JSON levels each); answers far past either are refused as
// unreadable rather than held in memory or walked by the converters.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;
constexpr std::size_t kMaxNesting = 512;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Header lines can hold the session token: wiped before they are freed.
struct HeaderListDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* item = list; item; item = item->next)
            if (item->data) OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
        curl_slist_free_all(list);
    }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// The library's tree builder for parser events, except for large objects.
// The object's own look-up reads its members one by one, and its growth
// copies them whole (a member's name is const), so an item of 40,000
// attributes would cost their square: once an object has kIndexFrom members
// they move to a list of their own with an index of names, and back into the
// object when it closes. A name given twice keeps its first place and its
// last value, as the library's parse does. Open containers are pointers into
// their parents, which grow no further while a child is open. Nesting is
// bounded here, as the parser reports each container, so that no deeper
// answer is ever built, let alone walked by the recursive converters.
class AnswerBuilder {
public:
    explicit AnswerBuilder(Json& root) : m_root(root) {}

    // Whether the parse stopped at a container past kMaxNesting.
    bool too_deep() const { return m_too_deep; }

    bool null() { return put(nullptr), true; }
    bool boolean(bool value) { return put(value), true; }
    bool number_integer(Json::number_integer_t value) { return put(value), true; }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value), true; }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value), true; }
    bool string(Json::string_t& value) { return put(value), true; }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))), true; }
    bool start_object(std::size_t) {
        if (!room_for_one_more()) return false;
        return m_open.push_back(Open{put(Json::value_t::object)}), true;
    }
    bool key(Json::string_t& name) {
        Open& top = m_open.back();
        auto& object = top.node->get_ref<Json::object_t&>();
        if (top.members.empty()) {
            if (object.size() < kIndexFrom || object.find(name) != object.end()) {
                m_member = &object[name];
                return true;
            }
            top.members.reserve(2 * kIndexFrom);
            for (auto& [known, value] : object) top.members.emplace_back(known, std::move(value));
            object.clear();
            index_all(top);
        }
        m_member = &top.members[place_of(top, name)].second;
        return true;
    }
    bool end_object() {
        Open& top = m_open.back();
        if (!top.members.empty()) {
            auto& object = top.node->get_ref<Json::object_t&>();
            object.reserve(top.members.size());
            for (auto& [name, value] : top.members) object.emplace_back(std::move(name), std::move(value));
        }
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!room_for_one_more()) return false;
        return m_open.push_back(Open{put(Json::value_t::array)}), true;
    }
    bool end_array() { return m_open.pop_back(), true; }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    static constexpr std::size_t kIndexFrom = 16;
    struct Open {
        Json* node;
        std::vector<std::pair<std::string, Json>> members = {};  // a large object's, until it closes
        // Open addressing over the members, at most half full: a member's
        // place + 1 at the first free slot from its name's hash, 0 when free.
        // No node or name copy of its own per member.
        std::vector<std::uint32_t> slots = {};
    };

    bool room_for_one_more() {
        m_too_deep = m_open.size() >= kMaxNesting;
        return !m_too_deep;
    }

    static std::size_t hash_of(std::string_view name) { return name_hash(name); }
    // The slot of `name`: its own, or the free one where it would go.
    static std::uint32_t& slot_of(Open& open, std::string_view name) {
        const std::size_t mask = open.slots.size() - 1;
        for (std::size_t i = hash_of(name) & mask;; i = (i + 1) & mask) {
            std::uint32_t& slot = open.slots[i];
            if (slot == 0 || open.members[slot - 1].first == name) return slot;
        }
    }
    static void index_all(Open& open) {
        open.slots.assign(std::bit_ceil(4 * std::max(kIndexFrom, open.members.size())), 0);  // a power of two
        for (std::size_t place = 0; place < open.members.size(); ++place)
            slot_of(open, open.members[place].first) = static_cast<std::uint32_t>(place + 1);
    }
    // The place of `name`, a new member at the end when it is not there.
    static std::size_t place_of(Open& open, const std::string& name) {
        std::uint32_t& slot = slot_of(open, name);
        if (slot != 0) return slot - 1;
        open.members.emplace_back(name, nullptr);
        slot = static_cast<std::uint32_t>(open.members.size());
        if (2 * open.members.size() > open.slots.size()) index_all(open);
        return open.members.size() - 1;
    }

    template <class Value>
    Json* put(Value&& value) {
        if (m_open.empty()) {
            m_root = Json(std::forward<Value>(value));
            return &m_root;
        }
        if (Json& top = *m_open.back().node; top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *m_member = Json(std::forward<Value>(value));
        return m_member;
    }

    Json& m_root;
    std::vector<Open> m_open;
    Json* m_member = nullptr;
    bool m_too_deep = false;
};

// The answer's JSON, or a discarded value when it is none. One nested
// past kMaxNesting is unreadable, whatever its status.
Json parse_answer(std::string_view text) {
    Json out;
    AnswerBuilder builder(out);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        if (builder.too_deep()) throw RequestError(RequestFailure::Response);
        return Json(Json::value_t::discarded);
    }
    return out;
}

struct Body {
    std::string text;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* target) {
    auto& body = *static_cast<Body*>(target);
    if (size * count > kMaxBody - body.text.size()) {
        body.too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    body.text.append(data, size * count);
    return size * count;
}

RequestFailure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_OUT_OF_MEMORY: return RequestFailure::Construct;
        case CURLE_OPERATION_TIMEDOUT: return RequestFailure::Timeout;
        // A peer that answered, but not in HTTP we can read (HTTP/0.9 is refused).
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_PARTIAL_FILE:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return RequestFailure::Response;
        default: return RequestFailure::Dispatch;
    }
}

int on_progress(void* aborted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(aborted)->load() ? 1 : 0;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Region names are letters, digits and hyphens (underscores for a local
// endpoint's own names); the name goes into the host name and the signed
// scope, so nothing else may pass.
bool is_region_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

const char* failure_text(RequestFailure failure) {
    switch (failure) {
        case RequestFailure::Construct: return "failed to construct request";
        case RequestFailure::Timeout: return "request has timed out";
        case RequestFailure::Dispatch: return "dispatch failure";
        case RequestFailure::Response: return "response error";
        case RequestFailure::Service: return "service error";
        case RequestFailure::Disconnected: return kDisconnectedText;
    }
    return "service error";
}

struct Client::Handles {
    std::atomic<bool> aborted{false};
    std::mutex mutex;
    std::vector<CurlHandle> idle;

    CurlHandle take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CurlHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return CurlHandle(curl_easy_init());
    }
    // A handle keeps its open connections across curl_easy_reset.
    void give_back(CurlHandle handle) {
        curl_easy_reset(handle.get());
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleHandles) idle.push_back(std::move(handle));
    }
};

Client::Client(ClientConfig config) : m_config(std::move(config)), m_handles(std::make_unique<Handles>()) {
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (m_config.endpoint) {
        m_url = *m_config.endpoint;
    } else {
        const bool china = m_config.region.starts_with("cn-");
        m_url = "https://dynamodb." + m_config.region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
    }
    // A malformed address fails every request, not the construction.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!curl_ready || !url || curl_url_set(url.get(), CURLUPART_URL, m_url.c_str(), 0) != CURLUE_OK) return;
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") return;
    m_host = url_part(url.get(), CURLUPART_HOST);
    const std::string port = url_part(url.get(), CURLUPART_PORT);
    if (m_host.empty()) return;
    if (!port.empty()) m_host += ":" + port;
    m_path = url_part(url.get(), CURLUPART_PATH);
    if (m_path.empty()) m_path = "/";
    m_url = url_part(url.get(), CURLUPART_URL);
    m_url_ok = !m_url.empty();
}

Client::~Client() = default;

void Client::interrupt() const { m_handles->aborted = true; }

Json Client::call(std::string_view operation, const Json& body) const {
    const sigv4::Credentials& credentials = m_config.credentials;
    const std::string target = std::string(kTargetPrefix) + std::string(operation);
    if (m_handles->aborted) throw RequestError(RequestFailure::Disconnected);
    if (!m_url_ok || !is_region_text(m_config.region) || has_line_break(credentials.access_key_id) ||
        (credentials.session_token && has_line_break(*credentials.session_token)))
        throw RequestError(RequestFailure::Construct);

    const std::string payload = dump_json(body);
    const std::string date = sigv4::amz_date(std::chrono::system_clock::now());
    sigv4::Request request{"POST", m_path, "", {}, payload};
    request.headers = {{"Host", m_host},
                       {"Content-Type", "application/x-amz-json-1.0"},
                       {"X-Amz-Date", date},
                       {"X-Amz-Target", target}};
    if (credentials.session_token) request.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
    const std::string authorization = sigv4::authorization(request, credentials, m_config.region, "dynamodb", date);

    HeaderList headers;
    const auto add_header = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw RequestError(RequestFailure::Construct);
        if (!headers) headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    add_header("Authorization: " + authorization);
    add_header("Expect:");  // no 100-continue round trip for larger bodies

    CurlHandle curl = m_handles->take();
    if (!curl) throw RequestError(RequestFailure::Construct);
    Body answer;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quenfeldb");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_config.timeouts.connect.count()));
    // A statement may keep the service busy; any other answer is one page, so
    // a trickle is cut like silence.
    const bool statement = operation == "ExecuteStatement";
    const auto bound = statement ? m_config.timeouts.stall : m_config.timeouts.answer;
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, statement ? 1L : kLowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(bound.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_handles->aborted);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw RequestError(RequestFailure::Disconnected);  // its connection goes with it
    m_handles->give_back(std::move(curl));
    if (answer.too_large) throw RequestError(RequestFailure::Response);
    if (rc != CURLE_OK) throw RequestError(failure_of(rc));

    Json parsed = parse_answer(answer.text);
    // The service names an error by its __type, whatever the status says.
    const bool error_type = parsed.is_object() && parsed.contains("__type");
    if (status != 200 || error_type) {
        std::string code;
        if (parsed.is_object() && parsed.contains("__type") && parsed["__type"].is_string()) {
            code = parsed["__type"].get<std::string>();
            if (const auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
        }
        throw RequestError(RequestFailure::Service, std::move(code));
    }
    if (!parsed.is_object()) throw RequestError(RequestFailure::Response);
    return parsed;
}

}  // namespace qdb::dynamodb
