/*
 * Checks how HTTP traffic becomes answers, waits and errors. The first tests give fixed input to
 * the free functions that read rate headers, URLs and header lines. The others run DirectTransport
 * against a local fake GitHub: they queue an answer on the fake, make the call, then compare what
 * came back with what the fake recorded. `send` takes its body in the request and reads small
 * answers, while `transfer` takes bytes beside the request and allows far larger ones. Order
 * matters within a test, since an answer must be queued before its call and `requests().back()` is
 * the latest request.
 */
#include "forge/transport.hpp"

#include <gtest/gtest.h>

#include "testing/fake_github.hpp"

namespace halvorix::forge::transport_test {

// A wait means the answer was a rate refusal, and nullopt means it was not. The clock is passed
// in, so waits counted from a reset time come out exact.
TEST(RateHeaders, TellsARefusalAndItsWait) {
  const uint64_t now = 1'700'000'000;
  struct Case {
    uint16_t status;
    std::map<std::string, std::string> headers;
    std::string body;
    std::optional<uint64_t> wait;
  };
  // Waits are held between 1 and 3600 seconds: 0 and a reset already past give 1, and 86400 gives
  // 3600. A retry-after that cannot be read is passed over, so "-30" falls through to the reset 90
  // seconds ahead. A 429 is a refusal by itself, with 60 as its default. A 403 needs a sign of its
  // own: a readable retry-after, a remaining count of 0, or a body that speaks of a rate limit in
  // either case.
  const Case cases[] = {
      {429, {{"retry-after", "0"}}, "", 1},
      {429, {{"retry-after", "86400"}}, "", 3600},
      {429, {}, "", 60},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(now + 120)}}, "", 120},
      {403, {{"x-ratelimit-remaining", "5"}}, "You have exceeded a secondary Rate Limit", 60},
      {403, {{"x-ratelimit-remaining", "5"}}, "Forbidden", std::nullopt},
      {200, {{"retry-after", "5"}}, "rate limit", std::nullopt},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(now - 50)}}, "", 1},
      {429, {{"retry-after", "+30"}}, "", 30},
      {429, {{"retry-after", "-30"}, {"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", std::to_string(now + 90)}}, "", 90},
      {403, {{"retry-after", " 7 "}}, "", 7},
      {403, {{"retry-after", "7s"}}, "", std::nullopt},
      {403, {{"x-ratelimit-remaining", "0"}}, "", 60},  // spent, no reset
  };
  for (const auto& c : cases) {
    TransportAnswer a{c.status, c.headers, c.body};
    EXPECT_EQ(read_rate_headers_at(a, now), c.wait) << c.status << " " << c.body;
  }
}

TEST(UrlHost, KeepsThePort) {
  // Two servers on one host but different ports give different values. The scheme and path are cut
  // off, and a text without a scheme is read from its start.
  EXPECT_EQ(url_host("https://ghe.example:8443/api/v3/repos"), "ghe.example:8443");
  EXPECT_EQ(url_host("ghe.example/api"), "ghe.example");
  EXPECT_EQ(url_host("ghe.example"), "ghe.example");
  EXPECT_EQ(url_host("https://gitea.example"), "gitea.example");
}

// Names are lower-cased before they are compared, so the second spelling counts as a repeat and
// its 7 is dropped. A control byte or a byte beyond ASCII drops the whole entry instead of being
// cut out of it; a tab is the one control byte seen to pass.
TEST(AnswerHeaders, LowerCasedFirstValueTrimmedPrintableOnly) {
  std::map<std::string, std::string> h;
  answer_header_entry(h, "X-RateLimit-Remaining", " 42 ");
  answer_header_entry(h, "x-ratelimit-remaining", "7");
  answer_header_entry(h, "X-Bad", "a\x01z");
  answer_header_entry(h, "X-Tab", "a\tz");
  answer_header_entry(h, "X-Utf8", "caf\xc3\xa9");
  EXPECT_EQ(h, (std::map<std::string, std::string>{{"x-ratelimit-remaining", "42"}, {"x-tab", "a\tz"}}));
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() { gh.add_repo("acme/widget"); }
  // The path is given without a leading slash, since one is put in here. The request carries the
  // fake's token and no body.
  TransportRequest request(std::string method, std::string path) const {
    return TransportRequest{std::move(method), gh.api_root() + "/" + path, std::nullopt,
                            {{"Authorization", "Bearer " + gh.token()}}};
  }
  // Declared before the transport, which is built from its certificate, and so also destroyed
  // after it.
  halvorix::testing::FakeGitHub gh;
  DirectTransport transport{gh.ca_pem()};
};

// An HTTP error status is still a successful result. A 404 arrives with its body and headers, and
// it is for the caller to look at the status.
TEST_F(TransportTest, SendGivesEveryStatusAsAnAnswer) {
  auto missing = transport.send(request("GET", "repos/acme/widget/pulls/9"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"message":"Not Found"})");
  EXPECT_EQ(missing->headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(missing->headers.at("server"), "fake-github");

  // The body comes as its bytes: the readers check what must be text.
  gh.answer_next("GET", "x", 200, "caf\xe9", {{"X-RateLimit-Remaining", "12"}});
  // A lone 0xe9 is not valid UTF-8, so this would fail if the transport decoded or repaired the
  // text.
  auto bytes = transport.send(request("GET", "x"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "caf\xe9");
  EXPECT_EQ(bytes->headers.at("x-ratelimit-remaining"), "12");
}

TEST_F(TransportTest, ABodyPastItsCapStopsTheRead) {
  // 200 MB with its length said ahead, or in chunks: reading stops at the
  // cap, so what the fake got out is the cap and what the sockets held.
  struct Case {
    bool chunked;
    int status;
  };
  for (const Case c : {Case{false, 200}, Case{true, 200}, Case{true, 502}}) {
    // The fake's counter runs on across cases, so each one measures from its own start.
    const uint64_t before = gh.streamed_bytes();
    gh.answer_next_streamed("GET", "big", c.status, 200ull << 20, c.chunked);
    const auto req = request("GET", "big");
    auto got = transport.send(req);
    if (c.status == 200) {
      ASSERT_FALSE(got) << c.chunked;
      // The cap of 10485760 bytes is 10 MiB, well short of the 200 MiB offered.
      EXPECT_EQ(got.error().to_string(), "GET " + req.url + ": reading the answer: a body over 10485760 bytes");
    } else {
      // Any other status is its answer, without the body.
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, "");
    }
    // 40 MiB leaves room for what the socket buffers take beyond the cap, yet stays far below the
    // full body.
    EXPECT_LT(gh.streamed_bytes() - before, uint64_t(40) << 20) << c.chunked << " " << c.status;
  }
  // A file one byte past the transfer's cap is refused before it is read.
  const uint64_t before = gh.streamed_bytes();
  // The cap is 1 GiB and the announced length is one byte more. Unlike the error from `send`, the
  // text checked below names no method or URL.
  gh.answer_next_streamed("GET", "huge", 200, transfer_body_cap + 1);
  auto file = transport.transfer(request("GET", "huge"), std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().to_string(), "a file over 1073741824 bytes");
  EXPECT_LT(gh.streamed_bytes() - before, uint64_t(40) << 20);
  // The transport goes on serving calls.
  EXPECT_EQ(transport.send(request("GET", "repos/acme/widget/pulls/9"))->status, 404);
}

TEST_F(TransportTest, SendSetsJsonContentTypeUnlessGiven) {
  auto req = request("POST", "repos/acme/widget/statuses/abc");
  req.body = R"({"state":"success"})";
  ASSERT_TRUE(transport.send(req));
  EXPECT_EQ(gh.requests().back().headers.at("content-type"), "application/json");
  EXPECT_EQ(gh.requests().back().body, R"({"state":"success"})");
  // The caller's header is recognised whatever its case, so the default is not added beside it.
  // The later GET has no body and gets no content type at all.
  req.headers["content-TYPE"] = "application/x-www-form-urlencoded";
  ASSERT_TRUE(transport.send(req));
  EXPECT_EQ(gh.requests().back().headers.at("content-type"), "application/x-www-form-urlencoded");
  ASSERT_TRUE(transport.send(request("GET", "repos/acme/widget")));
  EXPECT_FALSE(gh.requests().back().headers.contains("content-type"));
}

TEST_F(TransportTest, TransferCarriesBytesWithOctetStreamUnlessGiven) {
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty.
  gh.answer_next("POST", "upload", 201, std::string("\x00\x01\xff", 3));
  auto sent = transport.transfer(request("POST", "upload"), std::string_view("\x00\xfe", 2));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->status, 201);
  EXPECT_EQ(sent->body, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(gh.requests().back().headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(gh.requests().back().body, std::string("\x00\xfe", 2));
  auto typed = request("POST", "upload");
  typed.headers["CONTENT-type"] = "application/zip";
  ASSERT_TRUE(transport.transfer(typed, std::string_view("zip")));
  EXPECT_EQ(gh.requests().back().headers.at("content-type"), "application/zip");
  ASSERT_TRUE(transport.transfer(request("GET", "download"), std::nullopt));
  EXPECT_FALSE(gh.requests().back().headers.contains("content-type"));
  // These calls leave no wait recorded for the host.
  EXPECT_EQ(transport.backoff_left(gh.api_root()), std::nullopt);
}

TEST_F(TransportTest, ARedirectWithoutLocationFails) {
  gh.answer_next("GET", "moved", 302, "");
  const auto req = request("GET", "moved");
  auto moved = transport.transfer(req, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), "GET " + req.url + ": a redirect with no location");
  // A 304 is no redirect to follow, but `transfer` gives an error for it too.
  gh.answer_next("GET", "moved", 304, "");
  EXPECT_FALSE(transport.transfer(req, std::nullopt));
}

TEST(TransportFailures, UnreachableOrUntrusted) {
  DirectTransport transport;
  // Nothing is expected to listen on port 1, so the connection is refused. The error still opens
  // with the method and URL.
  auto refused = transport.send(TransportRequest{"GET", "https://127.0.0.1:1/x", std::nullopt, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("GET https://127.0.0.1:1/x: ")) << refused.error().to_string();
  // The fake's certificate is not trusted without its authority pinned.
  halvorix::testing::FakeGitHub gh;
  auto untrusted = transport.send(TransportRequest{"GET", gh.api_root() + "/repos/a/b", std::nullopt, {}});
  ASSERT_FALSE(untrusted);
  // The handshake fails before any HTTP is sent, so the fake has seen no request.
  EXPECT_TRUE(gh.requests().empty());
  // A URL that cannot be parsed comes back as an error of the same form, not as an exception.
  auto bad = transport.transfer(TransportRequest{"GET", "not a url", std::nullopt, {}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("GET not a url: ")) << bad.error().to_string();
}

}  // namespace halvorix::forge::transport_test
