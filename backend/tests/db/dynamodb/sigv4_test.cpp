#include <gtest/gtest.h>

#include <string>

#include "db/dynamodb/sigv4.hpp"

namespace qdb::sigv4 {
namespace {

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kDate = "20150830T123600Z";

std::string hex(const std::array<unsigned char, 32>& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// AWS's published get-vanilla case of its Signature Version 4 test suite.
TEST(SigV4, AwsTestSuiteGetVanilla) {
    const Request request{"GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", kDate}}, ""};
    std::string signed_headers;
    EXPECT_EQ(canonical_request(request, signed_headers),
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(signed_headers, "host;x-amz-date");
    EXPECT_EQ(authorization(request, {"AKIDEXAMPLE", kExampleSecret, {}}, "us-east-1", "service", kDate),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The signing key of AWS's documentation example (IAM, 2012-02-15).
TEST(SigV4, DocumentedSigningKey) {
    EXPECT_EQ(hex(signing_key(kExampleSecret, "20120215", "us-east-1", "iam")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// DynamoDB requests as the driver builds them, signed by botocore at the
// same time (vectors/make_sigv4_vectors.py); the two hosted on amazonaws.com
// also by libaws-signature4-perl (vectors/check_sigv4_vectors.pl).
TEST(SigV4, DynamoDbRequestsAsBotocoreSignsThem) {
    struct Case {
        const char* host;
        const char* region;
        Credentials credentials;
        const char* target;
        const char* body;
        const char* signed_headers;
        const char* signature;
    };
    const Case cases[] = {
        {"dynamodb.us-east-1.amazonaws.com", "us-east-1", {"AKIDEXAMPLE", kExampleSecret, {}},
         "DynamoDB_20120810.ListTables", R"({"Limit":1})", "content-type;host;x-amz-date;x-amz-target",
         "be45d3a883c474fd8ea0e04f3fda90b0b0e33c84de0e2441cac36feb5e0503da"},
        // An empty region stays empty in the scope; a session token is signed.
        {"127.0.0.1:8000", "", {"local", "secret key with blanks", "FQoGZXIvYXdzEJr//token+/="},
         "DynamoDB_20120810.Scan", "{\"TableName\":\"T\xc3\xa9\",\"Limit\":100}",
         "content-type;host;x-amz-date;x-amz-security-token;x-amz-target",
         "ead6ed4b168e194f05f2f7a9def0859208e5eef4a35a984e22e76e58e2749222"},
        {"dynamodb.eu-west-3.amazonaws.com", "eu-west-3", {"AKIAIOSFODNN7EXAMPLE", "p@ss:w/rd+\xc3\xbc", {}},
         "DynamoDB_20120810.PutItem", R"({"TableName":"t","Item":{"pk":{"S":"x"}}})",
         "content-type;host;x-amz-date;x-amz-target",
         "14df0e000c52ddb0abbbf7e106429b92b9296420ee16a890fea1adc0b26a2cfb"},
    };
    for (const Case& c : cases) {
        Request request{"POST", "/", "", {}, c.body};
        request.headers = {{"Host", c.host},
                           {"Content-Type", "application/x-amz-json-1.0"},
                           {"X-Amz-Date", kDate},
                           {"X-Amz-Target", c.target}};
        if (c.credentials.session_token) request.headers.emplace_back("X-Amz-Security-Token", *c.credentials.session_token);
        const std::string scope = std::string("20150830/") + c.region + "/dynamodb/aws4_request";
        EXPECT_EQ(authorization(request, c.credentials, c.region, "dynamodb", kDate),
                  "AWS4-HMAC-SHA256 Credential=" + c.credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature)
            << c.target;
    }
}

TEST(SigV4, HeaderValuesTrimmedAndRepeatedNamesJoined) {
    const Request request{"POST", "", "", {{"X-B", "  a   b  "}, {"x-a", "1"}, {"X-A", "2"}}, ""};
    std::string signed_headers;
    const std::string text = canonical_request(request, signed_headers);
    EXPECT_EQ(text.substr(0, text.rfind('\n')), "POST\n/\n\nx-a:1,2\nx-b:a b\n\nx-a;x-b");
}

TEST(SigV4, AmzDateIsUtc) {
    EXPECT_EQ(amz_date(std::chrono::system_clock::from_time_t(1440938160)), kDate);
}

}  // namespace
}  // namespace qdb::sigv4
