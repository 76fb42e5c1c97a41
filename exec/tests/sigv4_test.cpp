// Request signing against the published Signature Version 4 examples.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "exec/remote/bundles_bucket.hpp"
#include "exec/remote/sigv4.hpp"

namespace halvorix::exec {
namespace {

// The examples' credentials, day and place.
constexpr std::string_view kKeyId = "AKIDEXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kWhen = "20150830T123600Z";

struct Vector {
  const char* name;
  const char* method;
  const char* path;  // as sent, before encoding
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // beside host and x-amz-date
  const char* body;
  const char* signature;
};

TEST(SigV4, ThePublishedExamplesSignAlike) {
  const std::string unreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::vector<Vector> vectors = {
      {"get-vanilla", "GET", "/", {}, {}, "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "/", {}, {}, "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, {}, "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key", "GET", "/", {{"Param1", "value1"}}, {}, "",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"post-vanilla-query", "POST", "/", {{"Param1", "value1"}}, {}, "",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"get-vanilla-query-order-key", "GET", "/", {{"Param1", "value2"}, {"Param1", "Value1"}}, {}, "",
       "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"get-vanilla-query-order-value", "GET", "/", {{"Param1", "value2"}, {"Param1", "value1"}}, {}, "",
       "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694"},
      {"get-vanilla-query-unreserved", "GET", "/", {{unreserved, unreserved}}, {}, "",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", "GET", "/", {{"\xe1\x88\xb4", "bar"}}, {}, "",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {}, {}, "",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8", "GET", "/\xe1\x88\xb4", {}, {}, "", "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"get-space", "GET", "/example space/", {}, {}, "",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"post-header-key-sort", "POST", "/", {}, {{"My-Header1", "value1"}}, "",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", "POST", "/", {}, {{"My-Header1", "VALUE1"}}, "",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-value-trim", "GET", "/", {}, {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}, "",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-x-www-form-urlencoded", "POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1", "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-x-www-form-urlencoded-parameters", "POST", "/", {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf8"}}, "Param1=value1",
       "1a72ec8f64bd914b0e42e42607c7fbce7fb2c7465f63e3092b3b0d39fa77a6fe"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "example.amazonaws.com"},
                                                                {"X-Amz-Date", std::string(kWhen)}};
    headers.insert(headers.end(), v.headers.begin(), v.headers.end());
    const SigV4Headers signed_headers = sigv4_headers(headers);
    const std::string path = uri_encode(v.path, true);
    const std::string query = sigv4_canonical_query(v.query);
    const std::string hash = base::sha256_hex(v.body);
    SigV4Input in;
    in.method = v.method;
    in.path = path;
    in.query = query;
    in.headers = &signed_headers;
    in.payload_hash = hash;
    in.amz_time = kWhen;
    in.access_key_id = kKeyId;
    in.secret_access_key = kSecret;
    in.region = "us-east-1";
    in.service = "service";
    EXPECT_EQ(sigv4_signature(in), v.signature);
    if (std::string_view(v.name) == "get-vanilla") {
      EXPECT_EQ(sigv4_authorization_header(in),
                "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                "SignedHeaders=host;x-amz-date, "
                "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
    }
  }
}

TEST(SigV4, TheGuidesWorkedExamplesSignAlike) {
  // The derived key of the guide's IAM example.
  EXPECT_EQ(base::lower_hex(sigv4_signing_key(kSecret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  // Its ListUsers request, signed whole.
  const SigV4Headers headers = sigv4_headers({{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                                              {"Host", "iam.amazonaws.com"},
                                              {"X-Amz-Date", std::string(kWhen)}});
  const std::string query = sigv4_canonical_query({{"Action", "ListUsers"}, {"Version", "2010-05-08"}});
  const std::string hash = base::sha256_hex("");
  SigV4Input in;
  in.method = "GET";
  in.path = "/";
  in.query = query;
  in.headers = &headers;
  in.payload_hash = hash;
  in.amz_time = kWhen;
  in.access_key_id = kKeyId;
  in.secret_access_key = kSecret;
  in.region = "us-east-1";
  in.service = "iam";
  EXPECT_EQ(base::sha256_hex(sigv4_canonical_request(in)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(sigv4_signature(in), "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // The storage guide's presigned GET of test.txt (24 May 2013, a day valid).
  const std::string presigned =
      presign_query("examplebucket.s3.amazonaws.com", "/test.txt", "AKIAIOSFODNN7EXAMPLE",
                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", 1369353600, 86400);
  EXPECT_TRUE(presigned.ends_with("&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"))
      << presigned;
  EXPECT_TRUE(presigned.starts_with(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"));
}

TEST(SigV4, EachKeyAndValueOfAQueryIsEncoded) {
  EXPECT_TRUE(query_encoded({}).empty());
  EXPECT_EQ(query_encoded({{"X-Amz-Credential", "AK/2026/us-east-1"}, {"a b", "~._-"}}),
            (std::vector<std::pair<std::string, std::string>>{{"X-Amz-Credential", "AK%2F2026%2Fus-east-1"},
                                                              {"a%20b", "~._-"}}));
}

TEST(SigV4, TextHelpers) {
  for (const auto& [secs, text] : std::vector<std::pair<uint64_t, std::string>>{{0, "19700101T000000Z"},
                                                                               {951782400, "20000229T000000Z"},
                                                                               {1700000000, "20231114T221320Z"},
                                                                               {4102444799, "20991231T235959Z"}})
    EXPECT_EQ(amz_date(secs), text) << secs;
  EXPECT_EQ(uri_encode("a b/c~", false), "a%20b%2Fc~");
  EXPECT_EQ(uri_encode("a b/c~", true), "a%20b/c~");
  EXPECT_EQ(uri_encode("\xc3\xa9", true), "%C3%A9");
  EXPECT_EQ(uri_encode("", false), "");
  EXPECT_EQ(form_encode("a+b=c/d"), "a%2Bb%3Dc%2Fd");
  EXPECT_EQ(to_hex(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(to_hex(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(base64_encode(""), "");
  // A key longer than a block is hashed first (RFC 4231, case 6).
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(SigV4, TheClientsRequestFormsSign) {
  // The published get-vanilla example, through the client's form of a request.
  const std::map<std::string, std::string> vanilla = {{"host", "example.amazonaws.com"},
                                                      {"x-amz-date", std::string(kWhen)}};
  RequestToSign r{"GET", "/", &vanilla, "", kWhen};
  EXPECT_EQ(sigv4_authorization(r, kKeyId, kSecret, "us-east-1", "service"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
  // A value with blanks around it signs as the trimmed one; the map keeps it.
  const std::map<std::string, std::string> padded = {{"host", "  example.amazonaws.com "},
                                                     {"x-amz-date", std::string(kWhen)}};
  r.headers = &padded;
  EXPECT_EQ(sigv4_authorization(r, kKeyId, kSecret, "us-east-1", "service"),
            sigv4_authorization(RequestToSign{"GET", "/", &vanilla, "", kWhen}, kKeyId, kSecret, "us-east-1", "service"));
  EXPECT_EQ(padded.at("host"), "  example.amazonaws.com ");

  const std::map<std::string, std::string> query = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                                                    {"host", "ec2.eu-west-1.amazonaws.com"},
                                                    {"x-amz-date", "20270101T000000Z"}};
  std::map<std::string, std::string> json = {{"content-type", "application/x-amz-json-1.1"},
                                             {"host", "api.pricing.us-east-1.amazonaws.com"},
                                             {"x-amz-date", "20270101T000000Z"},
                                             {"x-amz-target", "AWSPriceListService.GetProducts"}};
  const std::string q = sigv4_authorization({"POST", "/", &query, "Action=DescribeRegions&Version=2016-11-15",
                                             "20270101T000000Z"},
                                            "AKID", "secret", "eu-west-1", "ec2");
  EXPECT_TRUE(q.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20270101/eu-west-1/ec2/aws4_request, "
                            "SignedHeaders=content-type;host;x-amz-date, Signature="))
      << q;
  const std::string j = sigv4_authorization({"POST", "/", &json, "{}", "20270101T000000Z"}, "AKID", "secret",
                                            "us-east-1", "pricing");
  EXPECT_TRUE(j.starts_with("AWS4-HMAC-SHA256 Credential=AKID/20270101/us-east-1/pricing/aws4_request, "
                            "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature="))
      << j;
  // An empty body is the digest of nothing: the vanilla POST example.
  const std::map<std::string, std::string> post = vanilla;
  EXPECT_TRUE(sigv4_authorization({"POST", "/", &post, "", kWhen}, kKeyId, kSecret, "us-east-1", "service")
                  .ends_with("Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"));
}

}  // namespace
}  // namespace halvorix::exec
