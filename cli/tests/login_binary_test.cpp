// The built `halvorix` as a user runs it against an install: init and its
// saved login, and the host operator's commands on a home of their own.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "cli/tests/binary_run.hpp"
#include "cli/tests/fake_install.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::login_binary_test {

// A text as it stands inside a JSON string.
std::string nlohmann_escape(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

using test::Ran;

class LoginBinary : public ::testing::Test {
 protected:
  Ran run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::optional<std::string>> env = {}) {
    return test::ran_of(bound::run_bounded(
        test::halvorix_command(home_.path(), args, env),
        input ? std::optional<std::string_view>(*input) : std::optional<std::string_view>(""), std::chrono::seconds(60)));
  }
  std::filesystem::path client_json() const { return home_.path() / ".config" / "halvorix" / "client.json"; }
  std::string client_text() const {
    std::ifstream in(client_json());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // An install with a tenant `acme` and a token of it minted at the shell,
  // its daemon serving, and the https address and CA a user meets there.
  struct Install {
    std::filesystem::path dir;
    std::map<std::string, std::optional<std::string>> host;
    std::string token, https;
    std::ostringstream ca;
    std::unique_ptr<daemon::daemon_proc::DaemonProc> daemon;
  };
  void start_install(Install& in) {
    in.dir = home_.path() / "install";
    in.host = {{"HALVORIX_HOME", in.dir.string()}};
    ASSERT_EQ(run({"tenant", "acme"}, std::nullopt, in.host).code, 0);
    Ran minted = run({"token", "--tenant", "acme", "--who", "me", "--scope", "read,operate"}, std::nullopt, in.host);
    ASSERT_EQ(minted.code, 0) << minted.err;
    in.token = minted.out;
    in.daemon = std::make_unique<daemon::daemon_proc::DaemonProc>(in.dir, daemon::daemon_proc::Env{});
    ASSERT_TRUE(in.daemon->wait_for("serving 1 tenant(s) on 127.0.0.1:")) << in.daemon->err();
    std::ifstream run_file(daemon::run_file_path(in.dir));
    std::ostringstream run_text;
    run_text << run_file.rdbuf();
    auto parsed = daemon::parse_run_file(run_text.str());
    ASSERT_TRUE(parsed) << run_text.str();
    in.https = "https://" + parsed->url.substr(7);
    std::ifstream ca_file(in.dir / "tls" / "ca.crt");
    in.ca << ca_file.rdbuf();
  }
  testing::GitTempDir home_;
};

TEST_F(LoginBinary, InitListsAddsAndGuardsThePinnedCa) {
  Ran none = run({"init"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "no logins. Log in once: halvorix init <url> < token-file\n");

  Ran clear = run({"init", "http://10.0.0.1:1"}, "hvx_good\n");
  EXPECT_EQ(clear.code, 2);
  EXPECT_EQ(clear.err, "halvorix: http://10.0.0.1:1 is not https: a token is never sent in clear. Use the install's "
                       "https address (plain http is for this machine's own loopback alone: 127.0.0.1, ::1, "
                       "localhost)\n");
  Ran other_loopback = run({"init", "http://127.0.0.2:1"}, "hvx_good\n");
  EXPECT_EQ(other_loopback.code, 2);
  EXPECT_TRUE(other_loopback.err.starts_with("halvorix: `http://127.0.0.2:1` is plain http")) << other_loopback.err;
  EXPECT_FALSE(std::filesystem::exists(client_json()));

  test::FakeInstall fake;
  Ran added = run({"init", fake.url()}, "hvx_good\n");
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.out.find("trusted on first use and pinned for this login"), std::string::npos) << added.out;
  EXPECT_TRUE(added.out.ends_with("added login for acme (" + fake.url() + "); 1 saved\n")) << added.out;
  EXPECT_EQ(added.out.find("hvx_good"), std::string::npos);
  EXPECT_EQ(added.err.find("hvx_good"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(client_json().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ran listed = run({"init", "--list"});
  EXPECT_EQ(listed.out, "acme  " + fake.url() + "  me  repos: github.com/acme/web\n");

  // The saved login pins another authority: the served one is refused.
  const std::string other = testing::make_test_certificates("DNS:localhost").ca_pem;
  std::string text = client_text();
  const std::string served = nlohmann_escape(fake.certs().ca_pem);
  for (size_t at = text.find(served); at != std::string::npos; at = text.find(served))
    text.replace(at, served.size(), nlohmann_escape(other));
  std::ofstream(client_json()) << text;
  Ran changed = run({"init", fake.url()}, "hvx_good");
  EXPECT_EQ(changed.code, 2);
  EXPECT_NE(changed.err.find("not the one pinned for it"), std::string::npos) << changed.err;
  EXPECT_EQ(client_text(), text);
  // The same address with blanks and slashes around it finds the same pin.
  Ran padded = run({"init", " " + fake.url() + "// "}, "hvx_good");
  EXPECT_EQ(padded.code, 2);
  EXPECT_NE(padded.err.find("not the one pinned for it"), std::string::npos) << padded.err;
  EXPECT_EQ(client_text(), text);

  Ran replaced = run({"init", fake.url(), "--replace-ca"}, "hvx_good");
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_TRUE(replaced.out.ends_with("replaced the existing login for acme (" + fake.url() + "); 1 saved\n"))
      << replaced.out;
}

TEST_F(LoginBinary, HostOperatorCommands) {
  const std::string home = (home_.path() / "install").string();
  const std::map<std::string, std::optional<std::string>> env{{"HALVORIX_HOME", home}};
  Ran tenant = run({"tenant", "acme"}, std::nullopt, env);
  ASSERT_EQ(tenant.code, 0) << tenant.err;
  EXPECT_EQ(tenant.out, "tenant acme\n");

  Ran token = run({"token", "--tenant", "acme", "--who", "me", "--scope", "read,operate"}, std::nullopt, env);
  ASSERT_EQ(token.code, 0) << token.err;
  EXPECT_TRUE(token.out.starts_with("hvx_")) << token.out;
  EXPECT_EQ(std::count(token.out.begin(), token.out.end(), '\n'), 1);
  EXPECT_EQ(token.err, "to use it: halvorix init https://<the address the daemon serves, its --bind>   (this token "
                       "on stdin)\n");
  const std::string minted = token.out.substr(0, token.out.size() - 1);

  Ran blank = run({"forge-token", "--tenant", "acme"}, " \n\n", env);
  EXPECT_EQ(blank.code, 2);
  EXPECT_EQ(blank.err, "halvorix: no token on stdin\n");
  Ran empty_secret = run({"secret", "--tenant", "acme", "--name", "K"}, "\n", env);
  EXPECT_EQ(empty_secret.code, 2);
  EXPECT_EQ(empty_secret.err, "halvorix: no value on stdin\n");

  Ran host_token = run({"token", "--who", "ops"}, std::nullopt, env);
  ASSERT_EQ(host_token.code, 0) << host_token.err;
  EXPECT_TRUE(host_token.out.starts_with("hvx_"));
  EXPECT_EQ(host_token.err, "");  // a host token: no hint
  EXPECT_NE(host_token.out, token.out);
  // The token is printed once, by the command that minted it.
  Ran tenants = run({"call", "tokens", "--tenant", "acme"}, std::nullopt, env);
  EXPECT_EQ((tenants.out + tenants.err).find(minted), std::string::npos);
}

}  // namespace halvorix::cli::login_binary_test

// The first day against a real daemon: the operator makes a tenant and its
// token, the user logs in with it (pinning the install's own CA) and calls.

namespace halvorix::cli::login_binary_test {

TEST_F(LoginBinary, InitAndCallAgainstARunningDaemon) {
  Install in;
  start_install(in);
  if (HasFatalFailure()) return;
  const std::filesystem::path& install = in.dir;
  const std::string& token = in.token;
  const std::string& https = in.https;
  const std::ostringstream& ca = in.ca;
  daemon::daemon_proc::DaemonProc& daemon = *in.daemon;

  Ran init = run({"init", https}, token);
  daemon.drain();
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_NE(init.out.find("trusted on first use and pinned for this login"), std::string::npos) << init.out;
  EXPECT_TRUE(init.out.ends_with("added login for acme (" + https + "); 1 saved\n")) << init.out;
  EXPECT_EQ((init.out + init.err).find(token.substr(0, token.size() - 1)), std::string::npos);
  EXPECT_NE(client_text().find(nlohmann_escape(ca.str())), std::string::npos);

  Ran moves = run({"call", "moves"});
  daemon.drain();
  ASSERT_EQ(moves.code, 0) << moves.err;
  EXPECT_EQ(moves.out, "[]\n");

  Ran host_op = run({"call", "tenant_add", "--name", "x"});
  EXPECT_EQ(host_op.code, 2);
  EXPECT_EQ(host_op.err, "halvorix: `tenant_add` is the host's: the host operator runs it with `halvorix call`\n");

  // Another token of the same tenant is refused by the install.
  Ran refused = run({"call", "moves"}, std::nullopt, {{"HALVORIX_URL", https}, {"HALVORIX_TOKEN", "hvx_nothing"},
                                                      {"HALVORIX_CA", (install / "tls" / "ca.crt").string()}});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "halvorix: " + https + " did not accept that token\n");
}

}  // namespace halvorix::cli::login_binary_test

// A saved login meets its install changed under it: the install serves
// another CA than the one pinned (the call names both fingerprints and the
// command that pins the served one once it is checked), and the token is
// revoked (the call says the install no longer takes it).

namespace halvorix::cli::login_binary_test {

TEST_F(LoginBinary, ASavedLoginMeetsAChangedCaAndARevokedToken) {
  Install in;
  start_install(in);
  if (HasFatalFailure()) return;
  const auto& host = in.host;
  const std::string& token = in.token;
  const std::string& https = in.https;
  const std::ostringstream& ca = in.ca;
  daemon::daemon_proc::DaemonProc& daemon = *in.daemon;

  Ran init = run({"init", https}, token);
  daemon.drain();
  ASSERT_EQ(init.code, 0) << init.err;
  const std::string lead = https + " is on its install's own CA, SHA-256 fingerprint ";
  const size_t at = init.out.find(lead);
  ASSERT_NE(at, std::string::npos) << init.out;
  const std::string served = init.out.substr(at + lead.size(), init.out.find(':', at + lead.size() + 95) -
                                                                   (at + lead.size()));
  ASSERT_EQ(served.size(), 95u) << served;  // 32 pairs and 31 colons

  // The saved login now pins an authority the install does not use.
  std::string text = client_text();
  const std::string pinned = nlohmann_escape(ca.str());
  ASSERT_NE(text.find(pinned), std::string::npos);
  const std::string other = nlohmann_escape(testing::make_test_certificates("DNS:localhost").ca_pem);
  for (size_t from = text.find(pinned); from != std::string::npos; from = text.find(pinned))
    text.replace(from, pinned.size(), other);
  std::ofstream(client_json()) << text;
  Ran moved = run({"call", "moves"});
  daemon.drain();
  EXPECT_EQ(moved.code, 2);
  EXPECT_TRUE(moved.err.starts_with("halvorix: " + https + " has a certificate this machine does not trust (")) << moved.err;
  EXPECT_NE(moved.err.find("). Its install's CA has SHA-256 fingerprint " + served + "; the CA pinned at init is "),
            std::string::npos)
      << moved.err;
  EXPECT_NE(moved.err.find(". Check that fingerprint with the install's operator ("), std::string::npos) << moved.err;
  EXPECT_TRUE(moved.err.ends_with("), then trust it for this login: halvorix init " + https + " " + served +
                                  " < token-file\n"))
      << moved.err;
  EXPECT_EQ(client_text(), text);

  // The command it names pins the served CA again, and calls go through.
  Ran repinned = run({"init", https, served}, token);
  daemon.drain();
  ASSERT_EQ(repinned.code, 0) << repinned.err;
  EXPECT_NE(repinned.out.find(https + "'s CA is the one given (SHA-256 " + served + "): pinned for this login"),
            std::string::npos)
      << repinned.out;
  EXPECT_NE(repinned.out.find("it replaces the CA pinned for " + https + " before"), std::string::npos) << repinned.out;
  EXPECT_NE(client_text().find(pinned), std::string::npos);
  Ran moves = run({"call", "moves"});
  daemon.drain();
  ASSERT_EQ(moves.code, 0) << moves.err;

  // The operator revokes the token: the saved login is refused by the install.
  Ran tokens = run({"call", "tokens", "--tenant", "acme"}, std::nullopt, host);
  daemon.drain();
  ASSERT_EQ(tokens.code, 0) << tokens.err;
  std::string id;
  for (const auto& t : nlohmann::json::parse(tokens.out))
    if (t.value("who", "") == "me") id = t.value("id", "");
  ASSERT_FALSE(id.empty()) << tokens.out;
  Ran revoked = run({"call", "token_revoke", "--tenant", "acme", "--id", id}, std::nullopt, host);
  daemon.drain();
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(nlohmann::json::parse(revoked.out).value("revoked", false), true) << revoked.out;
  Ran refused = run({"call", "moves"});
  daemon.drain();
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "halvorix: " + https + " did not accept that token\n");
}

}  // namespace halvorix::cli::login_binary_test
