#include "db/dynamodb/dynamodb_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace qdb::dynamodb {

namespace {

constexpr std::size_t kIdleHandles = 16;
constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";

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

size_t on_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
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
    if (!m_url_ok || has_line_break(credentials.access_key_id) ||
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
    std::string answer;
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
    if (rc != CURLE_OK) throw RequestError(failure_of(rc));

    Json parsed = Json::parse(answer, nullptr, false);
    if (status != 200) {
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
