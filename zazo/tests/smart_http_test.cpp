// A remote's heads listed over smart HTTP by the program itself, checked
// against git's own ls-remote of the same repository on the fake GitHub.

#include <gtest/gtest.h>

#include <functional>

#include "testing/fake_forge_kit.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_http_backend.hpp"
#include "testing/git_repo.hpp"
#include "testing/test_tls.hpp"
#include "zazo/hardened.hpp"
#include "zazo/smart_http.hpp"
#include "zazo_test_env.hpp"

namespace halvorix::zazo::smart_http_test {

using testing::FakeGitHub;
using testing::GitRepo;

// Each test gets a fresh repository pair: commits are made in work, and the fake GitHub serves a
// bare clone of it. The same commits can so be read three ways: from work directly, through git's
// ls-remote and through the program's own listing.
class SmartHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both extra branches are made after the first commit and stay there, while the second commit
    // moves main on. The ids therefore differ, and a listing that gave one branch the id of
    // another would show.
    work.commit_files({{"README", std::string("one\n")}}, "first");
    work.branch("develop");
    work.branch("topic/deep");
    work.commit_files({{"README", std::string("two\n")}}, "second");
    // The clone is taken once both commits exist; a later commit in work would not reach what the
    // server hands out.
    bare.emplace(work.clone(true));
    // HEAD names a branch other than the first; a tag and a pull request
    // ref are not branches.
    bare->git({"symbolic-ref", "HEAD", "refs/heads/develop"});
    // The tag is annotated, so it has an object of its own, and a version 0 advertisement carries
    // a second, peeled entry for it that must stay out of the branches too.
    bare->git({"tag", "-a", "-m", "v1", "v1", "main"});
    bare->git({"update-ref", "refs/pull/1/head", "topic/deep"});
    gh.add_repo("acme/widget");
    gh.serve_git("acme/widget", bare->dir().string());
    // The file must be there before a request is made, because env() names it as the CA that git
    // and the program check the server's certificate against.
    testing::write_test_ca(ca_file());
  }

  std::filesystem::path ca_file() const { return scratch.path() / "ca.pem"; }
  std::string url() const { return gh.web_root() + "/acme/widget.git"; }
  // git and smart_http_heads() are given this same list, so a difference between them can't come
  // from their settings. The count says how many numbered key and value pairs git reads, and the
  // prompt is switched off so that a refused token fails instead of waiting for input.
  EnvPairs env(const std::string& token) const {
    return {{"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "http.extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: " + testing::fake_kit::git_basic_auth(token)},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_SSL_CAINFO", ca_file().string()}};
  }
  // What git's own listing says over the same terms.
  RemoteHeads git_heads() const {
    // Without --symref git would give HEAD's id but not the branch it stands for. The two patterns
    // keep the tag and the pull request ref out, while the star also matches the slash in
    // topic/deep.
    auto text = hardened_git_text(scratch.path(), {"ls-remote", "--symref", url(), "HEAD", "refs/heads/*"},
                                  env(gh.token()));
    // An ASSERT can't be used in a function that returns a value. After a failure the caller gets
    // empty heads.
    EXPECT_TRUE(text.has_value()) << text.error().to_string();
    return text ? read_ls_remote_heads(*text) : RemoteHeads{};
  }

  GitRepo work = GitRepo::init();
  std::optional<GitRepo> bare;
  FakeGitHub gh;
  testing::GitTempDir scratch;
};

TEST_F(SmartHttpTest, ListsWhatGitListsOverProtocolTwoWithTheToken) {
  const RemoteHeads git = git_heads();
  // git's answer is pinned to known values first, so the comparison below can't pass with two
  // listings that are both empty or both wrong.
  ASSERT_EQ(git.default_branch, "develop");
  ASSERT_EQ(git.branches.size(), 3u);
  EXPECT_EQ(git.branches.at("main"), work.rev("main"));
  EXPECT_EQ(git.branches.at("topic/deep"), work.rev("topic/deep"));

  // git_heads() went through the same server, so its requests are dropped here; otherwise the
  // count of two below would include git's own.
  gh.clear_requests();
  auto listed = smart_http_heads(url(), env(gh.token()));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, git);

  const auto requests = gh.requests();
  ASSERT_EQ(requests.size(), 2u);
  // In protocol version 2 the GET returns only what the server can do, and the refs come from a
  // second request, the POST.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/acme/widget.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/acme/widget.git/git-upload-pack");
  // HTTP keeps no state between the two requests, so both the token and the wish for version 2
  // have to be sent again with the POST.
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), testing::fake_kit::git_basic_auth(gh.token()));
    EXPECT_EQ(r.headers.at("git-protocol"), "version=2");
  }
  EXPECT_NE(requests[1].body.find("command=ls-refs"), std::string::npos);

  // A refused token is an error, as it is for git.
  EXPECT_FALSE(smart_http_heads(url(), env("not-the-token")).has_value());
}

TEST_F(SmartHttpTest, TakesTheAdvertisementOfAServerThatSpeaksOnlyVersionZero) {
  // This has to run before the answer is queued below: git asks for the same info/refs path and
  // would use that answer up.
  const RemoteHeads git = git_heads();
  // git's own backend asked without a protocol header answers v0, HEAD's
  // branch among the capabilities.
  const testing::GitHttpReply v0 =
      testing::git_http_backend(bare->dir(), {"GET", "info/refs", "service=git-upload-pack", "", "", "", "", ""});
  ASSERT_EQ(v0.status, 200);
  // A version 2 advertisement names no refs, so finding HEAD's branch here proves that the test
  // really feeds version 0 to the listing.
  ASSERT_NE(v0.body.find("symref=HEAD:refs/heads/develop"), std::string::npos);
  gh.answer_next("GET", "/acme/widget.git/info/refs", 200, v0.body,
                 {{"Content-Type", "application/x-git-upload-pack-advertisement"}});
  gh.clear_requests();
  auto listed = smart_http_heads(url(), env(gh.token()));
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  // Version 0 advertises the tag and the pull request ref along with the branches, so equality
  // with git's filtered listing shows that the reader leaves them out.
  EXPECT_EQ(*listed, git);
  EXPECT_EQ(gh.requests().size(), 1u);  // the advertisement says it all

  // An empty repository advertises no refs at all.
  using namespace std::literals;
  // The sv suffix keeps the text after the NUL, where a plain C string would end. Each length
  // counts its own four digits: 001e is 30, 4 plus the 26 bytes of the service line, and 0045 is
  // 69, 4 plus 40 zeros, 16 for the name with its space, the NUL and 8 for the agent and newline.
  auto empty = read_smart_http_advertisement(
      "001e# service=git-upload-pack\n0000"
      "00450000000000000000000000000000000000000000 capabilities^{}\0agent=x\n0000"sv);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  EXPECT_EQ(empty->heads, RemoteHeads{});
}

// Answers that are not git's smart protocol as the listing knows it are
// errors (the caller then asks git), never a listing of fewer refs.
TEST_F(SmartHttpTest, AnAnswerOfAnotherShapeIsAnError) {
  const std::string refs = "/acme/widget.git/info/refs";
  const std::string pack = "/acme/widget.git/git-upload-pack";
  const std::map<std::string, std::string> ad = {{"Content-Type", "application/x-git-upload-pack-advertisement"}};
  const std::map<std::string, std::string> result = {{"Content-Type", "application/x-git-upload-pack-result"}};
  const std::string id(40, 'a');
  // The function queues the bad answer only when called, so one case's answer is not waiting while
  // another runs.
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  // Lengths are right unless the length is the point. The cut answer claims 0032, 50 bytes, but
  // holds 4 plus 40; the one without a flush is a whole 003a line, 58 bytes, lacking only the
  // closing 0000. Cases that fake the POST let the GET reach the real backend, so the listing gets
  // as far as ls-refs.
  const Case cases[] = {
      {"a server error", [&] { gh.answer_next("GET", refs, 500, "boom"); }},
      {"a dumb server's plain list", [&] { gh.answer_next("GET", refs, 200, id + "\trefs/heads/main\n"); }},
      {"a redirect", [&] { gh.answer_next("GET", refs, 301, "", {{"Location", "https://elsewhere.test/x.git/info/refs"}}); }},
      {"an error line", [&] { gh.answer_next("GET", refs, 200, "0014ERR no such repo", ad); }},
      {"objects of another hash",
       [&] { gh.answer_next("GET", refs, 200, "000eversion 2\n0019object-format=sha256\n000cls-refs\n0000", ad); }},
      {"no ls-refs offered", [&] { gh.answer_next("GET", refs, 200, "000eversion 2\n000cfetch=x\n0000", ad); }},
      {"a cut ls-refs answer", [&] { gh.answer_next("POST", pack, 200, "0032" + id, result); }},
      {"an ls-refs answer without its flush", [&] { gh.answer_next("POST", pack, 200, "003a" + id + " refs/heads/x\n", result); }},
      {"an id that is not one", [&] { gh.answer_next("POST", pack, 200, "0019main refs/heads/main\n0000", result); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    auto listed = smart_http_heads(url(), env(gh.token()));
    EXPECT_FALSE(listed.has_value());
    // Nothing left queued for the next case.
    ASSERT_TRUE(smart_http_heads(url(), env(gh.token())).has_value());
  }
}

TEST(SmartHttpTerms, OnlyWhatTheListingDoesAsGitDoes) {
  // A CA file named in the environment the tests run in would win over http.sslCAInfo and spoil
  // the check for /from/config.pem below.
  zazo_test::ScopedEnv no_ca("GIT_SSL_CAINFO", std::nullopt);
  const EnvPairs token = {{"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                          {"GIT_CONFIG_VALUE_0", "Authorization: Basic eA=="},
                          {"GIT_TERMINAL_PROMPT", "0"}};
  // Adds to pairs that are accepted on their own, so a refusal can only come from the added
  // variable.
  const auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
    EnvPairs out = token;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string url;
    EnvPairs env;
    // True where the program may do the listing itself, false where smart_http_terms() gives no
    // value and git is left to do it.
    bool taken;
  };
  const Case cases[] = {
      {"https with the token", "https://forge.test/a/b.git", token, true},
      {"plain http", "http://forge.test/a/b.git", {}, true},
      {"a local path", "/srv/git/b.git", token, false},
      {"file", "file:///srv/git/b.git", token, false},
      {"ssh", "ssh://git@forge.test/a/b.git", token, false},
      {"scp-like", "git@forge.test:a/b.git", token, false},
      {"credentials in the URL", "https://u:p@forge.test/a/b.git", token, false},
      {"a query", "https://forge.test/a/b.git?x=1", token, false},
      {"another setting", "https://forge.test/a/b.git",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "http.sslVerify"}, {"GIT_CONFIG_VALUE_0", "false"}}, false},
      {"a setting for one URL", "https://forge.test/a/b.git",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "http.https://forge.test.extraHeader"},
        {"GIT_CONFIG_VALUE_0", "X: y"}},
       false},
      {"a count without its key", "https://forge.test/a/b.git", {{"GIT_CONFIG_COUNT", "2"}}, false},
      {"another variable", "https://forge.test/a/b.git", with({{"GIT_ASKPASS", "/bin/true"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smart_http_terms(c.url, c.env).has_value(), c.taken);
  }

  // Headers as git sends them: an empty extraHeader drops those before it.
  auto terms = smart_http_terms("https://forge.test/a.git",
                                {{"GIT_CONFIG_COUNT", "4"},
                                 {"GIT_CONFIG_KEY_0", "http.extraheader"}, {"GIT_CONFIG_VALUE_0", "X-Old: 1"},
                                 {"GIT_CONFIG_KEY_1", "HTTP.EXTRAHEADER"}, {"GIT_CONFIG_VALUE_1", ""},
                                 {"GIT_CONFIG_KEY_2", "http.extraHeader"}, {"GIT_CONFIG_VALUE_2", "Authorization: Basic eA=="},
                                 {"GIT_CONFIG_KEY_3", "http.sslCAInfo"}, {"GIT_CONFIG_VALUE_3", "/from/config.pem"}});
  ASSERT_TRUE(terms.has_value());
  // Setting 0 adds X-Old, setting 1 is empty and clears it, and setting 2 adds the one header
  // left, split at its colon into name and value. The three spellings of the key count as one, as
  // git ignores case there.
  EXPECT_EQ(terms->headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Basic eA=="}}));
  EXPECT_EQ(terms->ca_file, "/from/config.pem");

  // The program's own variables: GIT_SSL_CAINFO wins over the setting (and
  // the one given to git over both); one the listing does not follow
  // leaves the listing to git.
  {
    zazo_test::ScopedEnv ca("GIT_SSL_CAINFO", "/from/env.pem");
    EXPECT_EQ(smart_http_terms("https://f.test/a.git", {})->ca_file, "/from/env.pem");
    EXPECT_EQ(smart_http_terms("https://f.test/a.git", {{"GIT_SSL_CAINFO", "/given.pem"}})->ca_file, "/given.pem");
  }
  for (const char* name : {"GIT_SSL_NO_VERIFY", "GIT_SSL_CAPATH", "GIT_HTTP_USER_AGENT", "GIT_SMART_HTTP"}) {
    SCOPED_TRACE(name);
    // Set for one turn of the loop only, so each variable is shown to be enough by itself, with
    // pairs that are otherwise accepted.
    zazo_test::ScopedEnv set(name, "1");
    EXPECT_FALSE(smart_http_terms("https://f.test/a.git", token).has_value());
  }
}

}  // namespace halvorix::zazo::smart_http_test
