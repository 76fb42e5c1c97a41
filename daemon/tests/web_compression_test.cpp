// Answers compressed for a client that takes gzip: which codings a request's
// Accept-Encoding takes, and which answers are compressed (pages, styles and
// scripts of a few hundred bytes or more), each of the built-in files once.

#include <gtest/gtest.h>

#include "core/gzip.hpp"
#include "daemon/web/compression.hpp"

namespace halvorix::daemon::web_compression_test {

// Checks the compression step from outside, first the parsing of the header alone, then whole
// answers passed through compress_for_client, which edits the answer in place. Results are judged
// by the headers left on the answer and by unpacking its body back to the original text. The last
// part hands one request to several answers in turn, so what differs between them comes from the
// answer alone.
TEST(WebCompression, TheCodingsARequestTakes) {
  // An entry naming gzip outranks the wildcard in either order: "*, gzip;q=0" is a refusal
  // although * alone is taken. Any weight above zero counts, so 0.01 is enough and 0.000 is not.
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},           {"gzip, deflate, br", true},  {"br;q=1.0, GZip;q=0.5", true},
      {"x-gzip", true},         {"*", true},                  {"gzip;q=0", false},
      {"gzip; q=0.000", false}, {"*;q=0.1, gzip;q=0", false}, {"*, gzip;q=0", false},
      {"", false},              {"identity", false},          {"deflate, br", false},
      {"gzipx", false},         {"gzip;q=0.01", true},        {"br, *;q=0", false},
  };
  for (const auto& [header, taken] : cases) EXPECT_EQ(accepts_gzip(header), taken) << header;
}

TEST(WebCompression, PagesStylesAndScriptsGoGzippedToAClientThatTakesIt) {
  const std::string page(4000, 'x');
  struct Case {
    const char* what;
    std::string_view type;
    std::string accept;
    size_t size;
    // Kept apart because a page sent plain still varies: a small one, or one for a client without
    // gzip, must tell caches that the answer depends on Accept-Encoding.
    bool compressed, varies;
  };
  const Case cases[] = {
      {"a page", "text/html; charset=utf-8", "gzip, br", 4000, true, true},
      {"a stylesheet", "text/css; charset=utf-8", "gzip", 4000, true, true},
      {"a script", "text/javascript; charset=utf-8", "gzip", 4000, true, true},
      {"a client that takes none", "text/html; charset=utf-8", "", 4000, false, true},
      {"a small page", "text/html; charset=utf-8", "gzip", 100, false, true},
      {"an answer of the API", "application/json", "gzip", 4000, false, false},
      {"a stream", "text/event-stream; charset=utf-8", "gzip", 4000, false, false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    // An empty accept leaves the header out altogether, rather than sending it with no value.
    if (!c.accept.empty()) request.headers.emplace("accept-encoding", c.accept);
    HttpResponse answer;
    answer.content_type = c.type;
    answer.body = page.substr(0, c.size);
    compress_for_client(request, answer);
    const auto header = [&](std::string_view name) {
      // Names are compared exactly, case included; a header not found reads as "", which is what
      // the uncompressed cases expect.
      for (const auto& [n, v] : answer.headers)
        if (n == name) return v;
      return std::string();
    };
    EXPECT_EQ(header("Content-Encoding"), c.compressed ? "gzip" : "") << c.what;
    EXPECT_EQ(header("Vary"), c.varies ? "Accept-Encoding" : "") << c.what;
    auto body = c.compressed ? core::gunzip_bytes(answer.body) : Result<std::string>(answer.body);
    ASSERT_TRUE(body) << c.what;
    EXPECT_EQ(*body, page.substr(0, c.size)) << c.what;
  }
  // A built-in file is compressed once and the same bytes go every time;
  // an answer already encoded is sent as it is.
  static const std::string style(3000, 'a');
  HttpRequest request;
  request.headers.emplace("accept-encoding", "gzip");
  std::string sent[2];
  for (auto& bytes : sent) {
    HttpResponse answer;
    answer.content_type = "text/css; charset=utf-8";
    answer.fixed_body = style;
    compress_for_client(request, answer);
    // The fixed body has to be cleared once the gzipped bytes stand in body.
    EXPECT_FALSE(answer.fixed_body);
    bytes = answer.body;
  }
  EXPECT_EQ(sent[0], sent[1]);
  // A failed unpacking becomes "" and so shows up as a mismatch with the 3000 bytes.
  EXPECT_EQ(core::gunzip_bytes(sent[0]).value_or(""), style);
  HttpResponse encoded;
  encoded.content_type = "text/html";
  encoded.body = page;
  encoded.headers.emplace_back("Content-Encoding", "br");
  compress_for_client(request, encoded);
  EXPECT_EQ(encoded.body, page);
  // Still one header: neither a second Content-Encoding nor a Vary was added.
  EXPECT_EQ(encoded.headers.size(), 1u);
}

}  // namespace halvorix::daemon::web_compression_test
