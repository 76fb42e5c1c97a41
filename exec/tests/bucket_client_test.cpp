// The bucket client: its settings, its key encoding and dates, and signed
// requests against the fake bucket over TLS on loopback.

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "exec/adapters/bucket_client.hpp"
#include "testing/fake_bucket.hpp"

namespace halvorix::exec {
namespace {

TEST(BucketSettings, ReadFromTheUrlAndTheKey) {
  struct Case {
    std::string url, key;
    std::string endpoint, host, bucket, id, secret;  // empty endpoint: the error below
    std::string error;
  };
  const Case cases[] = {
      {"  https://r2.example/dl//  ", "id:se:cret", "https://r2.example", "r2.example", "dl", "id", "se:cret", ""},
      {"https://h:8443/dl/releases/", ":s", "https://h:8443", "h:8443", "dl/releases", "", "s", ""},
      {"http://h/b", "a:b", "http://h", "h", "b", "a", "b", ""},
      {"https://r2.example/", "a:b", "", "", "", "", "", "the bucket url names its bucket: `https://<host>/<bucket>`"},
      {"https://r2.example", "a:b", "", "", "", "", "", "the bucket url names its bucket: `https://<host>/<bucket>`"},
      {"https:///b", "a:b", "", "", "", "", "", "the bucket url names its bucket: `https://<host>/<bucket>`"},
      {"r2.example/b", "a:b", "", "", "", "", "", "the bucket url is `https://<host>/<bucket>`"},
      {"https://h/b", "nocolon", "", "", "", "", "", "the bucket's key is `<access key id>:<secret>`"},
  };
  for (const auto& c : cases) {
    auto got = parse_bucket_config(c.url, c.key, "auto");
    if (c.endpoint.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().to_string();
    EXPECT_EQ(got->endpoint, c.endpoint);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->bucket, c.bucket);
    EXPECT_EQ(got->access_key_id, c.id);
    EXPECT_EQ(got->secret_access_key, c.secret);
    EXPECT_EQ(got->region, "auto");
  }
}

TEST(BucketSigning, KeysDatesAndTheAuthorizationText) {
  EXPECT_EQ(encode_object_key("1.4.0/tool-x86_64~a.sig"), "1.4.0/tool-x86_64~a.sig");
  EXPECT_EQ(encode_object_key("a b+c\xc3\xa9"), "a%20b%2Bc%C3%A9");
  EXPECT_EQ(percent_encode_path("raw/rest-pr/x_y-1.2~3"), "raw/rest-pr/x_y-1.2~3");
  EXPECT_EQ(percent_encode_path(""), "");
  EXPECT_EQ(bucket_request_context("GET", "raw/a b.ndjson.zst"), "r2 get raw/a b.ndjson.zst");
  EXPECT_EQ(bucket_request_context("PuT\xc3\x89", "k"), "r2 put\xc3\x89 k");  // only A to Z lowered
  EXPECT_EQ(canonical_header_block({{"x-amz-date", " 20250101T000000Z "}, {"x-amz-content-sha256", "ab"}}),
            "x-amz-content-sha256:ab\nx-amz-date:20250101T000000Z\n");
  EXPECT_EQ(canonical_header_block({{"Host", "\u00a0h  1\t"}}), "Host:h  1\n");  // Unicode space trimmed, inner kept
  EXPECT_EQ(canonical_header_block({}), "");
  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  EXPECT_EQ(amz_date(1700000000), "20231114T221320Z");
  // RFC 4231 test case 2.
  EXPECT_EQ(base::lower_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string auth = sigv4_authorization(
      "GET", "/b/k", {{"host", "h"}, {"x-amz-content-sha256", std::string(64, '0')}, {"x-amz-date", "20240101T000000Z"}},
      std::string(64, '0'), "20240101T000000Z", "AKID", "secret", "auto", "s3");
  const std::string head =
      "AWS4-HMAC-SHA256 Credential=AKID/20240101/auto/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
      "x-amz-date, Signature=";
  ASSERT_TRUE(auth.starts_with(head)) << auth;
  EXPECT_EQ(auth.size(), head.size() + 64);
}

TEST(BucketRequests, GetPutAndWhatTheBucketAnswers) {
  testing::FakeBucket fake;
  auto cfg = parse_bucket_config(fake.url(), fake.key(), "auto");
  ASSERT_TRUE(cfg);
  cfg->ca_pem = fake.ca_pem();

  auto absent = bucket_get(*cfg, "1.4.0/manifest.json");
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(*absent);

  const std::string bytes("\x00\xff built \x01", 10);
  ASSERT_TRUE(bucket_put(*cfg, "1.4.0/tool x+é", bytes,
                         {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "public, max-age=60"}}));
  auto stored = fake.object("1.4.0/tool x+é");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
  EXPECT_EQ(stored->headers["cache-control"], "public, max-age=60");
  auto back = bucket_get(*cfg, "1.4.0/tool x+é");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, bytes);

  // A wrong secret is refused by the bucket: the message names the key, the
  // status and the start of the bucket's answer.
  BucketConfig wrong = *cfg;
  wrong.secret_access_key = "other";
  auto refused = bucket_get(wrong, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "r2 get k: HTTP 403 <Error><Code>SignatureDoesNotMatch</Code></Error>");

  fake.answer_next("PUT", "x", 404, "");
  EXPECT_EQ(bucket_put(*cfg, "x", "b", {}).error().to_string(), "r2 put x: HTTP 404 ");
  fake.answer_next("GET", "long", 500, std::string(400, 'e'));
  EXPECT_EQ(bucket_get(*cfg, "long").error().to_string(), "r2 get long: HTTP 500 " + std::string(300, 'e'));
  // 300 characters, not bytes; a bad byte read as U+FFFD.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\u00e9";
  fake.answer_next("GET", "xml", 403, "\xff" + accents);
  std::string cut = "\ufffd";
  for (int i = 0; i < 299; ++i) cut += "\u00e9";
  EXPECT_EQ(bucket_get(*cfg, "xml").error().to_string(), "r2 get xml: HTTP 403 " + cut);
  fake.answer_next("PUT", "empty", 204, "");
  EXPECT_TRUE(bucket_put(*cfg, "empty", "b", {}));

  // Without a Content-Type the transport's own goes out; an empty key is
  // the bucket's own path with a final "/".
  ASSERT_TRUE(bucket_put(*cfg, "", "root", {}));
  ASSERT_TRUE(fake.object(""));
  EXPECT_EQ(fake.object("")->headers["content-type"], "application/octet-stream");

  BucketConfig gone = *cfg;
  gone.endpoint = "https://127.0.0.1:1";
  auto down = bucket_put(gone, "k", "b", {});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().to_string().starts_with("r2 put k: ")) << down.error().to_string();
}

}  // namespace
}  // namespace halvorix::exec
