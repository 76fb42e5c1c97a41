// The whole op table against the built daemon: every op is called with its
// simplest arguments through `halvorix call` and through MCP `tools/call`,
// and each answers or refuses with its own error; only the ops this build
// does not answer yet say so. Then every op is called with a token one
// scope too low, and a second tenant's token is shown none of the first
// tenant's data.

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/daemon_road_fixture.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "daemon/tokens.hpp"

#ifndef HALVORIX_README
#error "HALVORIX_README names the README.md of the source tree"
#endif

namespace halvorix::daemon::daemon_road_test {

namespace {

// The ops not wired yet; each still answers 501 `not_available`. The walk
// fails for an op listed here that answers, and for one not listed that
// does not.
const std::set<std::string> kStillUnwired = {};

// The op words of the README's bullet of operations not in this build.
std::set<std::string> readme_unwired() {
  std::ifstream in(HALVORIX_README, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string readme = s.str();
  const size_t at = readme.find("- Operations not in this build yet");
  if (at == std::string::npos) return {};
  const size_t end = readme.find("\n- ", at + 1);
  const std::string bullet = readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::set<std::string> out;
  for (size_t open = bullet.find('`'); open != std::string::npos;) {
    const size_t close = bullet.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string word = bullet.substr(open + 1, close - open - 1);
    if (word != "not_available" && !word.starts_with("halvorix ")) out.insert(word);
    open = bullet.find('`', close + 1);
  }
  return out;
}

// What says an op is not in this build, in any of the ways in.
bool says_not_in_build(const std::string& text) {
  return text.find("not available in this build") != std::string::npos ||
         text.find("not in this build") != std::string::npos || text.find("listed but not wired") != std::string::npos ||
         text.find("not_available") != std::string::npos;
}

// Ops whose simplest arguments are more than none. `{repo}` and the like are
// the walk's own repo and branch; anything unset is left out.
json walk_args(const std::string& op, const std::string& forge_root, const std::string& forge_token) {
  const json repo = "acme/app";
  static const std::map<std::string, json> kArgs = {
      {"watch", {{"wait", 0}}},
      {"job_cancel", {{"job", 1}}},
      {"move_cancel", {{"repo", repo}, {"from", "feature"}}},
      {"hold_known", {{"repo", repo}, {"from", "feature"}, {"reason", "flaky"}, {"fix", "later"}}},
      {"rate", {{"target", "acme/app:lint"}, {"rating", "up"}}},
      {"measure", {{"repo", repo}, {"from", "feature"}, {"check", "lint"}}},
      {"artifact", {{"repo", repo}, {"from", "feature"}, {"check", "lint"}}},
      {"move", {{"repo", repo}, {"from", "feature"}}},
      {"prioritize", {{"repo", repo}, {"change", 1}}},
      {"changes_touching", {{"repo", repo}, {"from", "feature"}}},
      {"backfill", {{"repo", repo}, {"derive", true}}},
      {"save_branch_file", {{"repo", repo}, {"from", "main"}, {"text", "to: main\nchecks:\n  lint: {run: make lint}\n"}}},
      {"approve", {{"repo", repo}, {"from", "feature"}}},
      {"reject", {{"repo", repo}, {"from", "feature"}, {"note", "split it"}}},
      {"brain_pin", {{"question", "place"}, {"tenant", "acme"}, {"why", "the walk"}}},
      {"brain_unpin", {{"question", "place"}, {"tenant", "acme"}}},
      {"train", {{"repo", repo}, {"to", "main"}}},
      {"log", {{"repo", repo}, {"from", "feature"}}},
      {"branch_files", {{"repo", repo}}},
      {"branch_file", {{"repo", repo}, {"from", "main"}}},
      {"run_event", {{"repo", repo}}},
      {"branch_file_check", {{"text", "to: main\nchecks:\n  lint: {run: make lint}\n"}}},
      {"fix_feedback", {{"verdict", "right"}, {"signature", "walk"}}},
      {"fact", {{"why", "the op walk"}}},
      {"member_add", {{"who", "bob"}}},
      {"member_link", {{"id", "m-none"}}},
      {"me_update", {{"forge_login", "ann"}}},
      {"tenant_title", {{"title", "Acme"}}},
      {"project_set", {{"name", "web"}, {"repos", {"acme/app"}}}},
      {"member_remove", {{"id", "m-none"}}},
      {"join_token", {{"who", "bob"}}},
      {"hub_bind", {{"user", "bob"}}},
      {"hub_unbind", {{"user", "bob"}}},
      {"host_set", {{"id", "h-none"}, {"state", "paused"}}},
      {"host_remove", {{"id", "h-none"}}},
      {"join_token_revoke", {{"id", "j-none"}}},
      {"account_add", {{"name", "carol"}, {"password", "a walk of the whole table"}}},
      {"account_remove", {{"name", "carol"}}},
      {"account_password", {{"name", "carol"}, {"password", "a walk of the whole table"}}},
      {"standing", {{"repo", repo}}},
      {"org_create", {{"org", "walkers"}}},
      {"org", {{"org", "walkers"}}},
      {"members", {{"org", "walkers"}}},
      {"invite", {{"org", "walkers"}, {"who", "bob"}}},
      {"invite_accept", {{"token", "none"}}},
      {"member_set", {{"org", "walkers"}, {"user", "bob"}}},
      {"link_claim", {{"org", "walkers"}, {"hash", "00"}, {"name", "walk"}}},
      {"fleet", {{"org", "walkers"}}},
      {"shadow", {{"repo", repo}}},
      {"latency", {{"repo", repo}}},
      {"test_history", {{"repo", repo}, {"test", "unit"}}},
      {"shadow_replay", {{"repo", repo}}},
      {"unquarantine", {{"test", "unit"}}},
      {"explain", {{"repo", repo}, {"from", "feature"}}},
      {"repo_add", {{"repo", "acme/other"}}},
      {"webhook_secret", {{"repo", repo}}},
      {"setup_choose", {{"item", "notifications"}}},
      {"repo_remove", {{"repo", "acme/other"}}},
      {"pause", {{"repo", repo}}},
      {"resume", {{"repo", repo}}},
      {"set_budget", {{"repo", repo}}},
      {"backend_enable", {{"name", "here"}}},
      {"backend_disable", {{"name", "here"}}},
      {"release_series", {{"repo", repo}, {"from", "main"}}},
      {"rejudge", {{"repo", repo}, {"from", "feature"}}},
      {"remerge", {{"repo", repo}, {"changes", 1}}},
      {"work_dismiss", {{"repo", repo}, {"from", "feature"}, {"reason", "the walk"}}},
      {"ladder_reset", {{"repo", repo}, {"from", "feature"}, {"reason", "the walk"}}},
      {"set_hooks", {{"text", "hooks: {}\n"}}},
      {"notify_channel_add", {{"kind", "email"}, {"name", "walk"}, {"fields", {{"to", "ann@example.com"}, {"from", "ci@example.com"}}}}},
      {"notify_channel_test", {{"id", "c-none"}}},
      {"notify_channel_remove", {{"id", "c-none"}}},
      {"set_own_backends", {{"text", "backends: {}\n"}}},
      {"tasks_set", {{"text", "tasks: {}\n"}}},
      {"tasks_save", {{"name", "nightly"}, {"argv", {"true"}}}},
      {"runs_add", {{"argv", {"true"}}}},
      {"tasks_pause", {{"name", "nightly"}}},
      {"runs_log", {{"id", "r-none"}}},
      {"runs_show", {{"id", "r-none"}}},
      {"runs_cancel", {{"id", "r-none"}}},
      {"set_limits", {{"text", ""}}},
      {"set_secret", {{"name", "WALK"}, {"value", "v"}, {"repos", "acme/app"}}},
      {"delete_secret", {{"name", "WALK"}}},
      {"set_owners", {{"logins", "ann"}}},
      {"done", {{"repo", repo}, {"branch", "feature"}}},
      {"poke", {{"repo", repo}}},
      {"report", {{"repo", repo}, {"from", "feature"}, {"summary", "the walk"}}},
      {"recheck", {{"repo", repo}, {"from", "feature"}, {"reason", "the walk"}}},
      {"ask", {{"repo", repo}, {"from", "feature"}, {"question", "which way?"}}},
      {"claim", {{"repo", repo}, {"from", "feature"}}},
      {"run", {{"repo", repo}, {"ref", "main"}}},
      {"run_log", {{"id", "r-none"}}},
      {"run_cancel", {{"id", "r-none"}}},
      {"answer", {{"id", "q-none"}, {"ruling", "yes"}}},
      {"approval_diff", {{"repo", repo}, {"from", "feature"}}},
      {"tenant_add", {{"name", "gamma"}}},
      {"repo_move", {{"tenant", "acme"}, {"repo", repo}, {"to", "gamma"}}},
      {"token_mint", {{"who", "walk"}, {"tenant", "acme"}}},
      {"host_member_link", {{"tenant", "acme"}, {"member", "ann"}, {"forge", "github:1"}}},
      {"token_revoke", {{"id", "t-none"}}},
      {"cloud_connect", {{"tenant", "acme"}}},
      {"cloud_disconnect", {{"tenant", "acme"}}},
      {"cloud_link", {{"tenant", "acme"}}},
      {"cloud_access_setup", {{"team", "walkers"}, {"allow", "ann@example.com"}}},
      {"update_stage", {{"binary", "/nonexistent/halvorix"}}},
      {"update_settings", {{"mode", "notify"}}},
      {"setup_step", {{"step", "address"}}},
      {"host_setup_choose", {{"item", "backups"}}},
      {"setup_agent", {{"tenant", "acme"}}},
      {"host_watch", {{"wait", 0}}},
      {"set_host_hooks", {{"text", "hooks: {}\n"}}},
      {"set_host_backends", {{"text", "backends: {}\n"}}},
      {"backend_add", {{"kind", "local"}, {"name", "walk"}}},
      {"backend_edit", {{"name", "walk"}}},
      {"backend_remove", {{"name", "walk"}}},
      {"backend_test", {{"name", "walk"}}},
      {"incident_clear", {{"backend", "walk"}}},
      {"host_set_host", {{"id", "h-none"}, {"state", "paused"}}},
      {"host_remove_host", {{"id", "h-none"}}},
      {"join_token_revoke_host", {{"id", "j-none"}}},
      {"set_compute", {{"tenant", "acme"}, {"on", true}}},
      {"set_backends", {{"tenant", "acme"}, {"text", "backends: {}\n"}}},
      {"tasks_set_host", {{"text", "tasks: {}\n"}}},
      {"tasks_save_host", {{"name", "nightly"}, {"argv", {"true"}}}},
      {"runs_add_host", {{"argv", {"true"}}}},
      {"tasks_pause_host", {{"name", "nightly"}}},
      {"runs_log_host", {{"id", "r-none"}}},
      {"runs_show_host", {{"id", "r-none"}}},
      {"runs_cancel_host", {{"id", "r-none"}}},
      {"set_tenant_hooks", {{"tenant", "acme"}, {"text", "hooks: {}\n"}}},
  };
  // The seams file keeps the fake forge reachable; the forge token stays
  // the one the fake knows.
  if (op == "set_seams") return json{{"text", "forge_roots:\n  - " + forge_root + "\n"}};
  if (op == "set_forge_token") return json{{"token", forge_token}};
  auto it = kArgs.find(op);
  return it == kArgs.end() ? json::object() : it->second;
}

// Ops that change the install under the walk: called last, in this order.
const std::vector<std::string> kLast = {"repo_remove", "backup_now", "disk_setup", "update_now", "ui_setup"};

// Ops answered from the agent's side of the table.
bool agent_row(const OpSpec& op) { return op.scope == TokenScope::agent; }

}  // namespace

class OpWalkRoadTest : public DaemonRoadTest {
 protected:
  void SetUp() override {
    DaemonRoadTest::SetUp();
    if (HasFatalFailure()) return;
    add_repo("acme/app");
    const std::string head = push("acme/app", "feature");
    gh.add_pull("acme/app", pull_of("acme-only change", "feature", head));
    const Home at{home(), store, nullptr, nullptr};
    ASSERT_TRUE(add_tenant(at, "beta"));
  }

  // A token of a tenant, minted as the shell mints it.
  std::string mint(const std::string& tenant, const std::string& who, TokenScopes scopes) {
    const TokenPlace place{store, *seam::parse_tenant_id(tenant)};
    auto minted = mint_token(place, who, std::nullopt, std::nullopt, scopes.has(TokenScope::agent), TokenVia::shell,
                             scopes, 0, core::now_unix_secs());
    EXPECT_TRUE(minted) << minted.error().to_string();
    return minted ? minted->token : std::string();
  }

  // `halvorix call <op> -` with the arguments on stdin: on the home (the
  // host's token; `tenant` names a tenant's op's tenant), or logged in with
  // `token` at the daemon's address.
  bound::Finished cli(const std::string& op, const json& args, const std::optional<std::string>& tenant,
                      const std::optional<std::string>& token = std::nullopt) {
    std::vector<std::string> words{"call"};
    if (tenant && !token) words.insert(words.end(), {"--tenant", *tenant});
    words.insert(words.end(), {op, "-"});
    bound::Command c(HALVORIX_BIN, words);
    if (token) {
      c.env = {{"HALVORIX_HOME", std::nullopt}, {"HALVORIX_URL", url}, {"HALVORIX_TOKEN", *token},
               {"HOME", (dir / "client").string()}};
    } else {
      c.env = {{"HALVORIX_HOME", home().string()}, {"HALVORIX_URL", std::nullopt}, {"HALVORIX_TOKEN", std::nullopt}};
    }
    c.env["SSL_CERT_FILE"] = ca.string();
    // Outside any checkout: nothing fills in a change from the branch here.
    c.cwd = dir.string();
    auto done = bound::run_bounded(c, args.dump(), 60s);
    EXPECT_TRUE(done) << op << ": " << done.error().to_string();
    return done ? *done : bound::Finished{};
  }

  struct Http {
    int status = 0;
    json body;
  };
  Http post(const std::string& path, const std::string& token, const json& body,
            std::optional<std::string> mcp_version = std::nullopt) {
    auto req = bound::http_request(bound::bounded_http_agent(40s), "POST", url + path);
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (path == "/mcp") req.headers.emplace_back("Accept", "application/json, text/event-stream");
    if (mcp_version) req.headers.emplace_back("MCP-Protocol-Version", *mcp_version);
    auto answer = bound::bounded_http_request_text(req, body.dump());
    EXPECT_TRUE(answer) << path << ": " << answer.error().to_string();
    if (!answer) return {};
    return {static_cast<int>(answer->status), json::parse(answer->body, nullptr, false)};
  }
  json mcp(const std::string& token, const std::string& method, const json& params) {
    return post("/mcp", token, {{"jsonrpc", "2.0"}, {"id", ++rpc}, {"method", method}, {"params", params}},
                "2025-06-18")
        .body;
  }

  void serve() {
    daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 2 tenant(s)")) << daemon->err();
    auto run = parse_run_file(slurp(run_file_path(home())));
    ASSERT_TRUE(run);
    url = run->url;
    host_token = run->host;
    tenant_token = run->tenants.at("acme");
  }

  std::unique_ptr<DaemonProc> daemon;
  std::string url;
  std::string host_token;
  std::string tenant_token;
  int rpc = 0;
};

TEST_F(OpWalkRoadTest, EveryOpAnswersOrRefusesWithItsOwnError) {
  EXPECT_EQ(readme_unwired(), kStillUnwired) << "the README's list of ops not in this build and the walk's differ";
  const std::string agent = mint("acme", "walker", {TokenScope::read, TokenScope::operate, TokenScope::agent});
  const std::string person = mint("acme", "ann", {TokenScope::manage});
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "feature").has_value(); })) << daemon->err();

  std::vector<const OpSpec*> order;
  for (const OpSpec& op : op_table())
    if (std::find(kLast.begin(), kLast.end(), op.name) == kLast.end()) order.push_back(&op);
  for (const std::string& name : kLast) order.push_back(lookup_op(name));

  // `halvorix call`: tenant and hub ops logged in with a person's token of
  // acme (an agent's ops with an agent's token), host ops on the host.
  for (const OpSpec* op : order) {
    const std::string name(op->name);
    const json args = walk_args(name, gh.api_root(), gh.token());
    const bool host = op_class(*op) == OpClass::host;
    const bound::Finished done = host ? cli(name, args, std::nullopt) : cli(name, args, "acme", agent_row(*op) ? agent : person);
    const std::string said = done.out + done.err;
    daemon->drain();
    ASSERT_TRUE(daemon->running()) << "`" << name << "` ended the daemon: " << said << daemon->err();
    // A tenant added has the daemon write its run file again with a new
    // host token; the walk goes on once the host's calls are taken again.
    if (name == "tenant_add") {
      ASSERT_TRUE(eventually(*daemon, [&] { return cli("tenants", json::object(), std::nullopt).code() == 0; }, 60s))
          << daemon->err();
    }
    if (kStillUnwired.contains(name)) {
      EXPECT_EQ(done.code(), 2) << name << ": " << said;
      EXPECT_NE(said.find(fmt::format("`{}` is not available in this build", name)), std::string::npos) << said;
      continue;
    }
    EXPECT_FALSE(says_not_in_build(said)) << "halvorix call " << name << " " << args.dump() << ": " << said;
    // An answer is JSON; a refusal is the daemon's own line, never a crash.
    if (done.code() == 0) {
      EXPECT_FALSE(json::parse(done.out, nullptr, false).is_discarded()) << name << ": " << done.out;
    } else {
      EXPECT_NE(done.err.find("halvorix: the daemon said "), std::string::npos) << name << " exited " << done.code()
                                                                               << ": " << said;
    }
    if (op->hub) {
      EXPECT_NE(said.find("is the hub's"), std::string::npos) << name << ": " << said;
    }
  }

  // MCP: what each token is shown is what it calls; no unwired op is a tool.
  // (A tenant added and the UI set up on the walk had the daemon write its
  // run file again, with a new token of the host's: the one it takes now.)
  const json hello = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                      {"clientInfo", {{"name", "op-walk"}, {"version", "1"}}}};
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto run = parse_run_file(slurp(run_file_path(home())));
    if (!run) return false;
    host_token = run->host;
    return mcp(host_token, "initialize", hello).contains("result");
  }, 60s)) << daemon->err();
  std::set<std::string> tools;
  for (const auto& [token, mode] : {std::pair{person, "tenant"}, std::pair{agent, "agent"}, std::pair{host_token, "host"}}) {
    const json init = mcp(token, "initialize", hello);
    ASSERT_TRUE(init.contains("result")) << mode << ": " << init.dump();
    const json listed = mcp(token, "tools/list", json::object());
    ASSERT_TRUE(listed["result"]["tools"].is_array()) << mode << ": " << listed.dump().substr(0, 400);
    for (const json& tool : listed["result"]["tools"]) {
      const std::string name = tool.value("name", "");
      EXPECT_FALSE(kStillUnwired.contains(name)) << name << " is a tool of the " << mode << " token";
      tools.insert(name);
      const json r = mcp(token, "tools/call", {{"name", name}, {"arguments", walk_args(name, gh.api_root(), gh.token())}});
      ASSERT_TRUE(r.contains("result")) << mode << " " << name << ": " << r.dump().substr(0, 600);
      const json& content = r["result"]["structuredContent"];
      if (r["result"].value("isError", false)) {
        EXPECT_FALSE(says_not_in_build(content.dump())) << mode << " tools/call " << name << ": " << content.dump();
      }
      daemon->drain();
      ASSERT_TRUE(daemon->running()) << "`" << name << "` over MCP ended the daemon: " << daemon->err();
    }
  }
  for (const OpSpec& op : op_table()) {
    if (!op.hub && op_wired(op)) {
      EXPECT_TRUE(tools.contains(std::string(op.name))) << op.name << " is no MCP tool";
    }
  }
  daemon->kill_now();
}

// One scope below what an op needs, for each scope; none for the ops an
// agent's token calls whatever their scope (an agent's token is what is
// below `read`, and it may call them).
std::optional<TokenScopes> one_scope_too_low(const OpSpec& op) {
  static const std::set<std::string_view> kAgentAllowed = {"log", "poke", "watch", "my_work", "measure", "artifact",
                                                           "me_update"};
  switch (op.scope) {
    case TokenScope::read:
      if (kAgentAllowed.contains(op.name)) return std::nullopt;
      return TokenScopes{TokenScope::agent};
    case TokenScope::operate:
      return TokenScopes{TokenScope::read};
    case TokenScope::agent:
      return TokenScopes{TokenScope::read, TokenScope::operate};
    case TokenScope::manage:
      return TokenScopes{TokenScope::read, TokenScope::operate};
    case TokenScope::admin:
      return TokenScopes{TokenScope::manage};
  }
  return std::nullopt;
}

TEST_F(OpWalkRoadTest, ATokenOneScopeTooLowIsRefusedAndNoTenantSeesAnother) {
  std::map<std::string, std::string> lower;  // scope words -> token
  auto token_of = [&](const TokenScopes& scopes) {
    const std::string key = scopes.joined(",");
    if (!lower.contains(key)) lower[key] = mint("acme", "low-" + key, scopes);
    return lower[key];
  };
  for (const OpSpec& op : op_table())
    if (auto s = one_scope_too_low(op)) token_of(*s);
  const std::string beta = mint("beta", "bea", {TokenScope::manage});
  const std::string beta_agent = mint("beta", "bea-agent", {TokenScope::read, TokenScope::operate, TokenScope::agent});
  // What only acme holds: its project's name, a secret, its change's title.
  auto repos = load_repos(ts());
  ASSERT_TRUE(repos && repos->size() == 1u);
  ASSERT_TRUE(save_repo(ts(), repos->front(), "acme-only-project"));
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "feature").has_value(); })) << daemon->err();
  const std::string manage = tenant_token;
  ASSERT_EQ(post("/api/set_secret", manage, {{"name", "ACME_ONLY_SECRET"}, {"value", "v"}, {"repos", "acme/app"}}).status,
            200);

  for (const OpSpec& op : op_table()) {
    const auto scopes = one_scope_too_low(op);
    if (!scopes) continue;
    const Http r = post("/api/" + std::string(op.name), token_of(*scopes), json::object());
    if (op.hub) {
      EXPECT_EQ(r.status, 400) << op.name << ": " << r.body.dump();
      EXPECT_NE(r.body.value("error", "").find("is the hub's"), std::string::npos) << op.name << ": " << r.body.dump();
      continue;
    }
    EXPECT_EQ(r.status, 403) << op.name << " with " << scopes->joined(",") << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("code", ""), "permission_denied") << op.name << ": " << r.body.dump();
    const std::string want = op.scope == TokenScope::admin
                                 ? fmt::format("`{}` is the host's: a tenant's token cannot call it", op.name)
                                 : fmt::format("`{}` needs the ", op.name);
    EXPECT_NE(r.body.value("error", "").find(want), std::string::npos) << op.name << ": " << r.body.dump();
  }

  // beta's tokens call every tenant op naming acme's repo and branch: none
  // answers with what acme holds, and what names the repo finds none.
  for (const OpSpec& op : op_table()) {
    if (op_class(op) != OpClass::tenant || !op_wired(op)) continue;
    const std::string name(op.name);
    json args = walk_args(name, gh.api_root(), gh.token());
    if (op_declares(op, "repo")) args["repo"] = "acme/app";
    const Http r = post("/api/" + name, agent_row(op) ? beta_agent : beta, args);
    const std::string text = r.body.dump();
    EXPECT_EQ(text.find("acme-only"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(text.find("ACME_ONLY"), std::string::npos) << name << ": " << text;
    daemon->drain();
  }
  for (const std::string op : {"move", "branch_files", "log", "shadow", "train", "latency", "approval_diff"}) {
    json args = walk_args(op, gh.api_root(), gh.token());
    args["repo"] = "acme/app";
    const Http r = post("/api/" + op, beta, args);
    EXPECT_EQ(r.status, 404) << op << ": " << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), "acme/app is not registered") << op << ": " << r.body.dump();
  }
  // And acme's own token does see them.
  EXPECT_NE(post("/api/secrets", manage, json::object()).body.dump().find("ACME_ONLY_SECRET"), std::string::npos);
  daemon->kill_now();
}

}  // namespace halvorix::daemon::daemon_road_test
