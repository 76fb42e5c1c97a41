// The site command: the static site's files, their keys and types, the
// deploy's variables, a deploy to a Pages host of ours on loopback (upload
// token, missing assets, upload, key registration, deployment) followed by
// the smoke test against the deployed site, the host's refusals, and the
// smoke test's walks one redirect at a time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "cli/blake3.hpp"
#include "cli/site_builder.hpp"
#include "cli/tests/binary_run.hpp"
#include "testing/fake_pages.hpp"
#include "testing/plain_http_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "testing/tls_http_fake.hpp"

namespace halvorix::cli::site_command_test {

namespace fs = std::filesystem;
using halvorix::testing::ScopedEnv;
using json = nlohmann::json;

// Tests the site's build, its deploy and the smoke test after it, from single helpers up to whole
// runs. The deploy tests use loopback servers: `reach` turns the product's public addresses into
// local ones, while the reports keep the public names. FakePages records what it receives and can
// be told to refuse a step, so the tests check both the requests made and the words of an error.
// The site's 88 files recur as a fixed count, split into 86 manifest entries plus _headers and
// _redirects.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
// Works for results of different types. A success gives a plain text instead of reaching for an
// error that is not there, so a failed comparison stays readable.
std::string error_of(const auto& r) { return r ? std::string("(no error)") : r.error().to_string(); }

// Repeats the bytes 0 to 250. As 251 does not divide 1024, successive chunks differ: the second
// starts with 1024 % 251 = 20, so chunks hashed in the wrong order would show.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 251);
  return s;
}

TEST(SiteFiles, KeysTypesAndTheHeadersFile) {
  // Vectors of the reference tool, across the chunk and tree boundaries.
  const struct {
    // BLAKE3 splits its input into chunks of 1024 bytes: 1024 fills one, 1025 opens a second, 3000
    // needs three, and 5121 is five full chunks and one byte, which gives an uneven tree.
    std::string input, hex;
  } vectors[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {pattern(1024), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {pattern(1025), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {pattern(2048), "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {pattern(3000), "5fade288bf27444bee55ba2babb98c3c922c1e84c2e445e7d1f6da24756f5060"},
      {pattern(5121), "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
  };
  for (const auto& v : vectors) EXPECT_EQ(blake3_hex(v.input), v.hex) << v.input.size();
  // The key hashes the Base64 text ("YWJj") and the extension.
  EXPECT_EQ(pages_asset_key("a/b.css", "abc"), blake3_hex("YWJjcss").substr(0, 32));
  // Without an extension the Base64 text is hashed alone.
  EXPECT_EQ(pages_asset_key("LICENSE", "abc"), blake3_hex("YWJj").substr(0, 32));
  // Neither the directory nor the base name goes into the key, so files of equal content and
  // extension share one.
  EXPECT_EQ(pages_asset_key("x.css", "abc"), pages_asset_key("y/z.css", "abc"));

  // A name with no dot is looked up whole, so "md" counts as Markdown. An extension that is not
  // known gives the general binary type.
  const struct {
    std::string_view path, type;
  } types[] = {{"a.md", "text/markdown; charset=utf-8"}, {"assets/site.css", "text/css; charset=utf-8"},
               {"llms.txt", "text/plain; charset=utf-8"}, {"sitemap.xml", "application/xml; charset=utf-8"},
               {"docs/agents.html", "text/html; charset=utf-8"}, {"fonts/a.woff2", "font/woff2"},
               {"a.png", "application/octet-stream"},  {"md", "text/markdown; charset=utf-8"},
               {"_headers", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(asset_content_type(t.path), t.type) << t.path;

  EXPECT_EQ(site_headers_file().size(), 601u);
  const auto files = site_files();
  // The order is fixed as well: 62 files from index.html to _redirects at index 61, then 25
  // assets, then _headers. A file added to the site changes these counts and the 88 and 86 further
  // down.
  ASSERT_EQ(files.size(), 62u + 25u + 1u);
  EXPECT_EQ(files[0].path, "index.html");
  EXPECT_EQ(files[61].path, "_redirects");
  EXPECT_EQ(files[62].path, "assets/site.css");
  EXPECT_EQ(files.back().path, "_headers");
}

TEST(SiteDeploy, EnvLinesAndTheFileUnderTheEnvironment) {
  const struct {
    // Only the first "=" splits the line, so the value t=1 keeps its own. Blanks around both
    // halves and the quotes around the value are dropped, a line with no "=" gives nothing, and
    // "A=" gives an empty value.
    std::string_view line;
    std::optional<std::pair<std::string, std::string>> kv;
  } lines[] = {{"  # note", std::nullopt},
               {"", std::nullopt},
               {"NAME", std::nullopt},
               {" CLOUDFLARE_API_TOKEN = \"t=1\" ", std::pair<std::string, std::string>{"CLOUDFLARE_API_TOKEN", "t=1"}},
               {"A=", std::pair<std::string, std::string>{"A", ""}}};
  for (const auto& l : lines) EXPECT_EQ(parse_env_line(l.line), l.kv) << l.line;

  const fs::path dir = halvorix::testing::make_temp_dir("hx-site-env");
  // One name for each case: one also set in the environment, which wins; one left empty; and one
  // found only in the file.
  std::ofstream(dir / "deploy.env") << "CLOUDFLARE_ACCOUNT_ID = \"from-file\"\nCLOUDFLARE_API_TOKEN=\nHX_SITE_ONLY=1\n";
  ScopedEnv file("SITE_DEPLOY_ENV", (dir / "deploy.env").string());
  ScopedEnv account("CLOUDFLARE_ACCOUNT_ID", "from-env");
  ScopedEnv token("CLOUDFLARE_API_TOKEN", std::nullopt);
  auto env = site_deploy_env();
  EXPECT_EQ(env["CLOUDFLARE_ACCOUNT_ID"], "from-env");
  EXPECT_EQ(env["HX_SITE_ONLY"], "1");
  EXPECT_EQ(env["CLOUDFLARE_API_TOKEN"], "");

  // A token given nothing is missing: a dry run, and --keep still writes.
  SiteHosts hosts = default_site_hosts();
  // Nothing is expected to listen here, so a deploy that tried to publish would end in an error
  // instead of the dry-run report.
  hosts.api_root = "https://127.0.0.1:1/never";
  auto dry = site_build_deploy("halvorix", dir / "kept", hosts);
  ASSERT_TRUE(dry) << error_of(dry);
  EXPECT_EQ(*dry, "88 files built; no credentials, nothing published (a dry run)");
  EXPECT_TRUE(fs::exists(dir / "kept/docs/agents.md") && fs::exists(dir / "kept/assets/fonts/atkinson-next.woff2"));
  fs::remove_all(dir);
}

// A Pages host and a console on loopback, reached for the product's own
// addresses; the smoke test's waits are counted, never slept.
class SiteDeployTest : public ::testing::Test {
 protected:
  // The account, token and project the host accepts. SetUp puts the same account and token in the
  // environment; a test asks for another project or token to be refused.
  halvorix::testing::FakePages pages{"acc1", "cf-token", "halvorix"};
  halvorix::testing::TlsHttpFake console;
  SiteHosts hosts;
  int waits = 0;
  // Optional so that SetUp can fill them and a test can replace one: emplace destroys the old
  // guard before it makes the new one.
  std::optional<ScopedEnv> account, token, file;

  void SetUp() override {
    hosts.api_root = pages.start();
    // The console knows only /signin, so a walk that ends on another of its paths gets a 404.
    const uint16_t port = console.start([](const halvorix::testing::TlsHttpRequest& r) {
      return std::optional<halvorix::testing::TlsHttpAnswer>(
          r.target == "/signin" ? halvorix::testing::TlsHttpAnswer(200, "<h1>Sign in</h1>")
                                : halvorix::testing::TlsHttpAnswer(404));
    });
    const std::string site = pages.site_origin();
    const std::string app = fmt::format("https://127.0.0.1:{}", port);
    hosts.home = "https://halvorix.dev/";
    // Both loopback servers use TLS, so the client is given the authority of the test
    // certificates.
    hosts.ca_pem = halvorix::testing::test_certificates().ca_pem;
    // Takes the place of the pause between smoke test runs: it checks that ten seconds were asked
    // for and returns at once.
    hosts.wait = [this](std::chrono::seconds s) {
      EXPECT_EQ(s.count(), 10);
      ++waits;
    };
    hosts.reach = [site, app](const std::string& address) {
      for (const auto& [from, to] : {std::pair{std::string("https://halvorix.dev"), site},
                                     std::pair{std::string("https://app.halvorix.dev"), app}})
        if (address.starts_with(from)) return to + address.substr(from.size());
      return address;
    };
    account.emplace("CLOUDFLARE_ACCOUNT_ID", "acc1");
    token.emplace("CLOUDFLARE_API_TOKEN", "cf-token");
    file.emplace("SITE_DEPLOY_ENV", std::nullopt);
  }
};

TEST_F(SiteDeployTest, PublishesOnlyMissingAssetsThenPassesTheSmokeTest) {
  auto first = site_build_deploy("halvorix", std::nullopt, hosts);
  ASSERT_TRUE(first) << error_of(first);
  const std::string site = pages.site_origin();
  // Only the first line has the address the host gave; the smoke lines name the public addresses
  // although loopback was asked.
  EXPECT_EQ(*first, fmt::format("88 files published to halvorix: {}/\n"
                                "smoke: Sign in: 200 https://app.halvorix.dev/signin\n"
                                "smoke: old address: 301 https://halvorix.dev/app/signin -> 200 "
                                "https://app.halvorix.dev/signin",
                                site));
  // No wait means the smoke test passed on its first run.
  EXPECT_EQ(waits, 0);
  {
    // The lock covers only the reading of the host's records and is released before the next
    // deploy, during which the host adds to them.
    std::lock_guard lock(pages.mu);
    ASSERT_EQ(pages.deployments.size(), 1u);
    const auto& dep = pages.deployments[0];
    EXPECT_EQ(dep.branch, "main");
    // 88 files less _headers and _redirects, which go with the deployment as files of their own.
    EXPECT_EQ(dep.manifest.size(), 86u);
    EXPECT_FALSE(dep.manifest.contains("/_headers") || dep.manifest.contains("/_redirects"));
    EXPECT_EQ(dep.files.at("_headers"), std::string(site_headers_file()));
    EXPECT_TRUE(has(dep.files.at("_redirects"), "/app/* https://app.halvorix.dev/:splat 301"));
    // The two identical 512 marks share one key and both went up under it.
    const std::string key = dep.manifest["/assets/icons/icon-512.png"];
    EXPECT_EQ(dep.manifest["/assets/brand/mark-512.png"], key);
    ASSERT_EQ(pages.uploads.size(), 1u);
    size_t under_key = 0;
    for (const auto& o : pages.uploads[0]) under_key += o["key"] == key;
    EXPECT_EQ(under_key, 2u);
    EXPECT_EQ(pages.assets.at(dep.manifest["/assets/site.css"]).content_type, "text/css; charset=utf-8");
    // Counts every manifest entry: the key shared by the two marks is registered twice.
    EXPECT_EQ(pages.registered.size(), 86u);
  }
  // The deployed pages are the rendered ones, served by their pretty paths.
  auto docs = bound::bounded_http_request([&] {
    // This request goes straight to the local origin, not through hosts.reach, so it needs the
    // test authority set by hand.
    auto r = bound::http_request(bound::bounded_http_agent(std::chrono::seconds(30)), "GET", site + "/docs/agents");
    r.agent.ca_pem = hosts.ca_pem;
    return r;
  }());
  ASSERT_TRUE(docs) << error_of(docs);
  EXPECT_TRUE(has(docs->body, "<link rel=\"canonical\" href=\"https://halvorix.dev/docs/agents\">"));

  // Again: nothing is missing, so nothing is uploaded, but every key is registered.
  auto second = site_build_deploy("halvorix", std::nullopt, hosts);
  ASSERT_TRUE(second) << error_of(second);
  std::lock_guard lock(pages.mu);
  EXPECT_EQ(pages.uploads.size(), 1u);
  EXPECT_EQ(pages.registered.size(), 2u * 86u);
  EXPECT_EQ(pages.deployments.size(), 2u);
}

// Each step scripts one answer and undoes the refusal before it where that would end the deploy
// sooner, so the steps follow the deploy's own order: upload token, upload, deployment.
TEST_F(SiteDeployTest, RefusalsAndMissingMembersEndTheDeployWithTheirWords) {
  {
    std::lock_guard lock(pages.mu);
    // The member is there but is a number, not a string, and counts as no token at all.
    pages.upload_token_answer = json{{"success", true}, {"result", {{"jwt", 7}}}};
  }
  EXPECT_EQ(error_of(site_build_deploy("halvorix", std::nullopt, hosts)), "no upload token");
  {
    std::lock_guard lock(pages.mu);
    pages.upload_token_answer.reset();
    pages.refuse_uploads = true;
  }
  EXPECT_EQ(error_of(site_build_deploy("halvorix", std::nullopt, hosts)),
            "the host refused: [{\"code\":8000001,\"message\":\"upload refused\"}]");
  {
    std::lock_guard lock(pages.mu);
    pages.refuse_uploads = false;
    // The host's `errors` value is quoted in the message as JSON text, here the list ["no"].
    pages.deployment_answer = json{{"success", false}, {"errors", {"no"}}};
  }
  EXPECT_EQ(error_of(site_build_deploy("halvorix", std::nullopt, hosts)), "the host refused the deployment: [\"no\"]");
  {
    std::lock_guard lock(pages.mu);
    // Neither `success` nor an address is given. The deploy still counts as done and says that no
    // address came.
    pages.deployment_answer = json{{"result", {{"id", "x"}}}};
  }
  auto no_url = site_build_deploy("halvorix", std::nullopt, hosts);
  ASSERT_TRUE(no_url) << error_of(no_url);
  EXPECT_TRUE(no_url->starts_with("88 files published to halvorix: (no address given)\n")) << *no_url;

  const std::string other = error_of(site_build_deploy("other", std::nullopt, hosts));
  EXPECT_TRUE(other.starts_with("the host answered 404: {\"") && has(other, "no route for GET")) << other;
  token.emplace("CLOUDFLARE_API_TOKEN", "wrong");
  EXPECT_TRUE(error_of(site_build_deploy("halvorix", std::nullopt, hosts)).starts_with("the host answered 403: "));

  // A smoke test that keeps failing is run six times, and the deploy still fails.
  token.emplace("CLOUDFLARE_API_TOKEN", "cf-token");
  // The scripted deployment answer is still in force, which is why the error also says that no
  // address was given.
  hosts.home = "https://halvorix.dev/nothing";
  EXPECT_EQ(error_of(site_build_deploy("halvorix", std::nullopt, hosts)),
            "published to halvorix ((no address given)), but the sign-in smoke test fails: "
            "https://halvorix.dev/nothing answered HTTP 404");
  // Six runs have five pauses between them; none follows the last. The successful deploy earlier
  // in this test added none.
  EXPECT_EQ(waits, 5);

  pages.stop();
  EXPECT_TRUE(error_of(site_build_deploy("halvorix", std::nullopt, hosts)).starts_with("the host could not be reached: "));
}

TEST(SiteDeploy, HostAnswersAreCheckedBeforeTheyAreUsed) {
  using bound::HttpResponse;
  // Makes a host answer from a status and a body, with no headers, as if a request had been
  // completed.
  auto answer = [](long status, std::string body) { return Result<HttpResponse>(HttpResponse{status, {}, std::move(body)}); };
  EXPECT_TRUE(check_host_answer(answer(200, R"({"result":[]})")));  // no `success`: passes
  // Only the boolean false is a refusal; a string in its place passes.
  EXPECT_TRUE(check_host_answer(answer(200, R"({"success":"no"})")));
  // With no `errors` member the message shows null.
  EXPECT_EQ(error_of(check_host_answer(answer(200, R"({"success":false})"))), "the host refused: null");
  EXPECT_TRUE(error_of(check_host_answer(answer(200, "<html>"))).starts_with("the host's answer: "));
  // For an error status the body need not be JSON; its first line is quoted, without the carriage
  // return.
  EXPECT_EQ(error_of(check_host_answer(answer(502, "bad gateway\r\nmore"))), "the host answered 502: bad gateway");
  // A long answer is cut to 300 characters, so a whole error page does not end up in a message.
  EXPECT_EQ(answer_excerpt(std::string(400, 'x')).size(), 300u);
  EXPECT_EQ(multipart_part("B", "_headers", "x", true),
            "--B\r\nContent-Disposition: form-data; name=\"_headers\"; filename=\"_headers\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\nx\r\n");
}

TEST(SiteSmoke, EachWalkFollowsOneRedirectAtATime) {
  // Every host is this one server, the host's name put in front of the path.
  std::map<std::string, halvorix::testing::InstallAnswer> routes;
  auto redirect = [](std::string to, int status = 302) {
    return halvorix::testing::InstallAnswer(status, "", {{"Location", std::move(to)}});
  };
  routes["/www.test/app/signin"] = redirect("http://app.test/signin", 301);
  routes["/app.test/signin"] = {200, "sign in"};
  routes["/www.test/signin"] = {200, "sign in"};
  // Four redirects in a row, r1 to r5. Starting at r2 leaves three, the most a walk may take;
  // starting at r1 is one too many.
  for (int i = 1; i <= 4; ++i) routes[fmt::format("/www.test/r{}", i)] = redirect(fmt::format("/r{}", i + 1));
  routes["/www.test/r5"] = {200, "end"};
  routes["/www.test/loop-a"] = redirect("/loop-b");
  routes["/www.test/loop-b"] = redirect("http://www.test/loop-a");
  // The same Access redirect is set on both hosts: it is an error on the marketing host and
  // accepted on the app's.
  routes["/www.test/gated"] = redirect("https://team.cloudflareaccess.com/login");
  routes["/app.test/gated"] = redirect("https://team.cloudflareaccess.com/login");
  routes["/team.cloudflareaccess.com/login"] = {200, "access"};
  routes["/www.test/empty"] = {204, ""};
  routes["/www.test/gone"] = {404, ""};
  routes["/www.test/nowhere"] = {301, ""};
  // The server's handler holds this and the routes by reference. Both are declared before the
  // server, so they outlive it, and each case can change the page without a restart.
  std::string home_body;
  halvorix::testing::PlainHttpServer server([&](const halvorix::testing::InstallRequest& r) {
    if (r.target == "/www.test/") return halvorix::testing::InstallAnswer(200, home_body);
    auto it = routes.find(r.target);
    return it == routes.end() ? halvorix::testing::InstallAnswer(404) : it->second;
  });
  SiteHosts hosts = default_site_hosts();
  hosts.reach = [base = server.url()](const std::string& address) {
    const size_t scheme = address.find("://");
    return base + "/" + address.substr(scheme + 3);
  };
  // The second walk starts from a fixed address, not from the link, so this line ends every
  // successful report.
  const std::string old = "old address: 301 http://www.test/app/signin -> 200 http://app.test/signin";
  const struct {
    // The link may name a full address or a path from the root. A relative one such as `signin` is
    // an error, and so is an anchor without an href or with other words.
    std::string link;  // the home page's Sign in anchor
    std::string report_or_error;
  } cases[] = {
      {R"(<a href="http://app.test/signin">Sign in</a>)", "Sign in: 200 http://app.test/signin\n" + old},
      {R"(<a class=btn href="/signin" data-x="y">Sign in</a>)", "Sign in: 200 http://www.test/signin\n" + old},
      {R"(<a href="signin">Sign in</a>)", "http://www.test/ redirects to a relative address `signin`"},
      {R"(<a href="/r2">Sign in</a>)",
       "Sign in: 302 http://www.test/r2 -> 302 http://www.test/r3 -> 302 http://www.test/r4 -> 200 http://www.test/r5\n" +
           old},
      {R"(<a href="/r1">Sign in</a>)",
       "http://www.test/r1 takes more than 3 redirects: 302 http://www.test/r1 -> 302 http://www.test/r2 -> 302 "
       "http://www.test/r3 -> 302 http://www.test/r4 -> http://www.test/r5"},
      {R"(<a href="/loop-a">Sign in</a>)",
       "http://www.test/loop-a loops: 302 http://www.test/loop-a -> 302 http://www.test/loop-b -> "
       "http://www.test/loop-a again"},
      {R"(<a href="/gated">Sign in</a>)",
       "http://www.test/gated: Cloudflare Access gates the marketing host www.test (302 http://www.test/gated -> "
       "https://team.cloudflareaccess.com/login)"},
      {R"(<a href="http://app.test/gated">Sign in</a>)",
       "Sign in: 302 http://app.test/gated -> 200 https://team.cloudflareaccess.com/login\n" + old},
      {R"(<a href="/empty">Sign in</a>)", "Sign in: 204 http://www.test/empty\n" + old},
      {R"(<a href="/gone">Sign in</a>)", "http://www.test/gone ends at HTTP 404: 404 http://www.test/gone"},
      {R"(<a href="/nowhere">Sign in</a>)", "http://www.test/nowhere redirects nowhere"},
      {R"(<a>Sign in</a>)", "the Sign in link has no href"},
      {R"(<a href="/signin">Log in</a>)", "the home page has no Sign in link"},
  };
  for (const auto& c : cases) {
    home_body = "<p>" + c.link + "</p>";
    auto report = site_smoke_test("http://www.test/", hosts);
    // A report has two entries, the Sign in walk and the old address; they are joined so that
    // reports and errors compare as one text.
    const std::string got = report ? (*report)[0] + "\n" + (*report)[1] : report.error().to_string();
    EXPECT_EQ(got, c.report_or_error) << c.link;
  }
  // The home page itself must answer directly: a redirect there is reported by its status and not
  // followed.
  EXPECT_EQ(error_of(site_smoke_test("http://www.test/nowhere", hosts)), "http://www.test/nowhere answered HTTP 301");
  EXPECT_EQ(url_authority("https://h.test:8/a?b"), "h.test:8");
  // Without "://" the text comes back whole, path included.
  EXPECT_EQ(url_authority("h.test/x"), "h.test/x");
}

TEST(SiteBuild, TheCommandWritesEveryFile) {
  halvorix::testing::GitTempDir home;
  const fs::path out = home.path() / "out";
  // Runs the built binary, so the command's arguments and output are covered along with the
  // builder.
  const test::Ran ran = test::ran_of(bound::run_bounded_no_input(
      test::halvorix_command(home.path(), {"site", "build", out.string()}), std::chrono::seconds(60)));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, fmt::format("88 files written to {}\n", out.string()));
  size_t files = 0;
  // Directories are visited too but add nothing to the count, so exactly 88 files means none is
  // missing and none is extra.
  for (const auto& e : fs::recursive_directory_iterator(out)) files += e.is_regular_file();
  EXPECT_EQ(files, 88u);
  // The first dereference opens the result of the read; what remains is an optional, empty if
  // there is no such file, so a missing file fails the comparison.
  EXPECT_EQ(*base::read_file_if_exists(out / "_headers"), std::optional<std::string>(std::string(site_headers_file())));
  EXPECT_TRUE(has(**base::read_file_if_exists(out / "index.html"), ">Sign in</a>"));
}

}  // namespace halvorix::cli::site_command_test
