// The bridge's argument parse: the library's Json::parse against
// parse_json_exact on 1 MB bodies of the shapes calls send. Prints the best
// time of several runs for each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "db/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBytes = 1 << 20;
constexpr int kRuns = 30;

// An insert_row body whose row holds 1 MB of one kind of value: in a JSON
// column of an array (values), or in a few large strings.
std::string body(const std::string& shape) {
    std::mt19937_64 random(1);
    std::string values;
    for (int i = 0; values.size() < kBodyBytes; ++i) {
        values += values.empty() ? "[" : ",";
        if (shape == "text") {
            values += "\"" + std::string(64 * 1024, 'x') + "\"";
        } else if (shape == "integers") {
            values += std::to_string(random() >> (random() % 64));
        } else if (shape == "short floats") {
            values += std::to_string(random() % 100000) + "." + std::to_string(random() % 100);
        } else if (shape == "17-digit floats") {
            qdb::append_json_number(values, static_cast<double>(random() >> 11) / 9007199254740992.0);
        } else if (shape == "exact numbers") {
            values += std::to_string(random()) + std::to_string(random());
        } else {  // rows of mixed values
            values += R"({"id":)" + std::to_string(i) + R"(,"name":"row name )" + std::to_string(i) +
                      R"(","price":19.99,"ok":true,"tags":["a","b"],"note":null})";
        }
    }
    return R"({"connectionId":"c","database":"d","table":"t","data":{"id":1,"doc":)" + values + "]}}";
}

template <class Parse>
double best_ms(const std::string& text, Parse parse) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        const qdb::Json value = parse(text);
        const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (value.is_discarded()) std::printf("not JSON\n");
        best = std::min(best, elapsed);
    }
    return best;
}

}  // namespace

int main() {
    std::printf("%-18s %10s %12s %12s %8s\n", "1 MB body of", "bytes", "Json::parse", "exact parse", "ratio");
    for (const char* shape : {"text", "integers", "short floats", "17-digit floats", "exact numbers", "mixed rows"}) {
        const std::string text = body(shape);
        const double library = best_ms(text, [](const std::string& t) { return qdb::Json::parse(t, nullptr, false); });
        const double exact = best_ms(text, [](const std::string& t) { return qdb::parse_json_exact(t, false); });
        std::printf("%-18s %10zu %9.2f ms %9.2f ms %8.2f\n", shape, text.size(), library, exact, exact / library);
    }
}
