// client.json: where it lives, its forms, sameness and the checks on it.

#include "cli/client/saved_logins.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/tests/client_env.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::test {

namespace detail_saved_logins_test {

// Checks reading, writing, replacing and matching of saved logins against a real client.json in a
// temporary directory. A fixture test starts with no file; write() puts raw text there to drive
// the reader, while save_login and upsert_login go through the writer and file_text brings back
// the exact bytes. make builds the expected logins, which are compared whole. The tests outside
// the fixture work on logins in memory.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default token "t" matches the one in the hand-written JSON, so a read login can be compared
// whole.
Login make(std::string url, std::optional<std::string> tenant, std::string token = "t") {
  Login l;
  l.url = std::move(url);
  l.tenant = std::move(tenant);
  l.token = std::move(token);
  return l;
}

}  // namespace detail_saved_logins_test

using namespace detail_saved_logins_test;

class SavedLogins : public ::testing::Test {
 protected:
  // Neither directory above the file exists at first: write() creates them for raw text, and
  // save_login has to do so itself when it is called first.
  std::filesystem::path path() const { return dir_.path() / "cfg" / "halvorix" / "client.json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(path().parent_path());
    std::ofstream(path()) << text;
  }
  testing::GitTempDir dir_;
};

TEST_F(SavedLogins, ConfigPathFollowsXdgThenHome) {
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/x/cfg");
  env.set("HOME", "/home/u");
  EXPECT_EQ(client_config_path()->string(), "/x/cfg/halvorix/client.json");
  // An empty XDG_CONFIG_HOME counts as unset, so HOME decides. The steps build on each other: HOME
  // goes only after this one.
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(client_config_path()->string(), "/home/u/.config/halvorix/client.json");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(client_config_path().error().to_string(), "no HOME");
}

TEST_F(SavedLogins, FormsReadAndTheirErrors) {
  EXPECT_TRUE(read_logins(path())->empty());  // no file: no logins

  // The flat form holds one login at the top level; a key the reader does not know, here `theme`,
  // is skipped.
  write(R"({"url":"https://a","token":"t","theme":"dark"})");
  auto one = read_logins(path());
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), make("https://a", std::nullopt));

  // A null optional member reads the same as an absent one.
  write(R"({"logins":[{"url":"https://a","token":"t","tenant":null,"ca":null,"who":null}]})");
  ASSERT_TRUE(read_logins(path()));
  EXPECT_EQ(read_logins(path())->front(), make("https://a", std::nullopt));

  // The messages are compared as prefixes, so where one ends in ": " the parser's own words after
  // it are left open.
  const std::string not_login = path().string() + " is not a login";
  const std::pair<std::string, std::string> bad[] = {
      {R"({"logins":[{"url":"https://a","token":"t"},{"url":"https://b"}]})", not_login + ": missing field `token`"},
      {R"({"url":"https://a"})", "the saved login has no url or token: missing field `token`"},
      {R"({"logins":[{"url":"https://a","token":"t","repos":"acme/web"}]})", not_login + ": "},
      {R"([1,2])", not_login},
      {"{not json", not_login + ": "},
  };
  for (const auto& [text, message] : bad) {
    write(text);
    auto r = read_logins(path());
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().to_string().starts_with(message)) << text << "\n" << r.error().to_string();
  }
  // The prefix above does not show the cause, so this looks for it: `repos` must be a list, not a
  // string.
  write(R"({"logins":[{"url":"https://a","token":"t","repos":"acme/web"}]})");
  EXPECT_NE(read_logins(path()).error().to_string().find("a sequence"), std::string::npos);
}

TEST_F(SavedLogins, WrittenFormAndMode) {
  ASSERT_TRUE(save_login(path(), {}));
  EXPECT_EQ(file_text(path()), R"({"logins":[]})");
  // The first login's url, token, tenant and ca are written again at the top level; its who and
  // repos are not. Members without a value are left out, as the second login shows.
  Login a = make("https://a", "acme");
  a.ca = "PEM";
  a.who = "me";
  a.repos = {"github.com/acme/web"};
  ASSERT_TRUE(save_login(path(), {a, make("https://b", std::nullopt)}));
  EXPECT_EQ(file_text(path()),
            R"({"ca":"PEM","logins":[{"ca":"PEM","repos":["github.com/acme/web"],"tenant":"acme","token":"t",)"
            R"("url":"https://a","who":"me"},{"token":"t","url":"https://b"}],"tenant":"acme","token":"t",)"
            R"("url":"https://a"})");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two logins come back, not three: the top-level copy is not counted beside the list.
  EXPECT_EQ(*read_logins(path()), (std::vector<Login>{a, make("https://b", std::nullopt)}));
  // Bytes that are not UTF-8 are written, never thrown over.
  a.ca = "PEM\xff";
  EXPECT_TRUE(save_login(path(), {a}));
}

TEST_F(SavedLogins, UpsertReplacesTheSameLoginInPlace) {
  ASSERT_FALSE(*upsert_login(path(), make("https://a", "acme")));
  ASSERT_FALSE(*upsert_login(path(), make("https://a", "beta")));  // another tenant: another login
  ASSERT_FALSE(*upsert_login(path(), make("https://c", std::nullopt)));
  // True means an entry was replaced. The new url is kept as given, slash included, and the entry
  // stays at index 0.
  EXPECT_TRUE(*upsert_login(path(), make("https://a/", "acme", "t2")));  // trailing "/" is the same url
  auto logins = *read_logins(path());
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0], make("https://a/", "acme", "t2"));
  EXPECT_EQ(logins[1].tenant, "beta");
  // A run of trailing slashes is ignored, but letter case in the url counts.
  EXPECT_TRUE(same_login(make("https://a//", std::nullopt), make("https://a", std::nullopt)));
  EXPECT_FALSE(same_login(make("https://A", std::nullopt), make("https://a", std::nullopt)));
}

TEST_F(SavedLogins, StillSavedNeedsTheSameToken) {
  ASSERT_TRUE(save_login(path(), {make("https://a", "acme", "t1")}));
  EXPECT_TRUE(login_still_saved(make("https://a/", "acme", "t1"), path()));
  // The address and tenant stay; only the token turns from t1 to t2, which is enough to end the
  // old login.
  ASSERT_TRUE(save_login(path(), {make("https://a", "acme", "t2")}));
  EXPECT_EQ(login_still_saved(make("https://a", "acme", "t1"), path()).error().to_string(),
            "login changed: re-run init (and restart this command)");
  EXPECT_EQ(saved_ca_for_url(path(), "https://a/"), std::nullopt);
}

// The saved login for an install: the first of its address, trailing "/"
// or not on either side, that holds a token.
TEST(SavedLoginForUrl, TheFirstOfTheSameAddressThatHoldsAToken) {
  const std::vector<Login> logins{make("https://a/", "none", ""), make("https://b", "bee", "t1"),
                                  make("https://a/", "acme", "t2"), make("https://a", "acme2", "t3")};
  struct Case {
    const char* url;
    std::optional<std::string> tenant;
  } cases[] = {{"https://a", "acme"}, {"https://a//", "acme"}, {"https://b/", "bee"}, {"https://c", std::nullopt},
               {"https://A", std::nullopt}};
  for (const Case& c : cases) {
    const auto found = saved_login_for_url(logins, c.url);
    EXPECT_EQ(found ? found->tenant : std::nullopt, c.tenant) << c.url;
  }
  EXPECT_FALSE(saved_login_for_url({}, "https://a"));
}

TEST(SavedLoginLines, ListingLine) {
  Login l = make("https://a", std::nullopt);
  EXPECT_EQ(login_line(l), "(unknown tenant)  https://a  (unknown who)  repos: (none known)");
  l.tenant = "acme";
  l.who = "me";
  l.repos = {"github.com/acme/web", "acme/api"};
  EXPECT_EQ(login_line(l), "acme  https://a  me  repos: github.com/acme/web, acme/api");
}

}  // namespace halvorix::cli::test
