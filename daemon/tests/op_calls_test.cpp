// The op call path with a real home: scope and reach cases, and the first
// day's ops (registry, members and accounts, secrets, the host's calls).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/facts_log.hpp"
#include "daemon/accounts.hpp"
#include "daemon/api/api_helpers.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/service.hpp"
#include "seam/why.hpp"
#include "store/record_files.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/temp_home.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using op_fixture::Answered;
using op_fixture::holder;

// Drives the op call path in-process against a temporary home. Each fixture test gets its own home
// with the tenant "acme", builds token holders by hand, and sends them through the fixture's
// `call_op` wrapper, which reduces a result to a status and a body. Steps inside a test share
// `home`, `service` and `ctx`, so later checks depend on what earlier ones stored, and their order
// matters. Two tests go through `host_call` instead, one with no daemon and one beside a spawned
// daemon process. The test outside the fixture needs no tenant, as it checks only how errors
// become statuses.
class OpCalls : public op_fixture::AcmeOpsTest {
 protected:
  // `open_acme` asserts its steps, and GoogleTest skips the body of a test whose `SetUp` failed
  // fatally. The tests may therefore use `service` and `ctx` without checking them.
  void SetUp() override { open_acme("hx-ops"); }

  Answered call(const TokenHolder& t, std::string_view op, const json& args = json::object()) {
    return call_as(t, op, args);
  }
  // A status other than 200 is recorded with the op's name and body but does not stop the test.
  // The error's body is then returned as if it were the answer, so a caller that needs a certain
  // shape must assert it first.
  json ok(const TokenHolder& t, std::string_view op, const json& args = json::object()) {
    auto a = call(t, op, args);
    EXPECT_EQ(a.status, 200) << op << ": " << a.body.dump();
    return a.body;
  }
  // `find_repo` fails in two ways: an error when the registry does not read, and an empty optional
  // when the repo is not in it. Both come back as an empty string here.
  std::string project_of(std::string_view repo) {
    auto r = find_repo(ts(), repo);
    return r && *r ? (*r)->project : std::string();
  }

  // The defaults of `holder` matter to later checks: `who` is "ann", which the audited fact must
  // name, `reach` is empty, which means no limit to certain repos, and `via` is the shell, which
  // decides what kind of token it may mint.
  const TokenHolder manage = holder({TokenScope::manage});
};

TEST_F(OpCalls, ScopeChecks) {
  struct Case {
    TokenScopes scopes;
    std::string op;
    json args;
    int status;
    std::string error;  // empty: any
  };
  // No repo is registered in this home, so the 404 naming o/a proves that the call got past the
  // scope check. The rows also fix how scopes relate: operate alone may list repos, which needs
  // Read, while agent alone may not, and manage does not stand in for Agent at `done`.
  const std::vector<Case> cases{
      // The agent allowance lets `measure` through its scope, to the repo's
      // look-up.
      {{TokenScope::read, TokenScope::agent}, "measure", {{"repo", "o/a"}, {"from", "b"}, {"check", "ci"}}, 404,
       "o/a is not registered"},
      {{TokenScope::read, TokenScope::agent}, "job_cancel", {{"job", 1}}, 403, "`job_cancel` needs the Operate scope"},
      {{TokenScope::manage}, "done", {{"repo", "o/a"}, {"branch", "b"}}, 403, "`done` needs the Agent scope"},
      {{TokenScope::manage}, "tenants", json::object(), 403,
       "`tenants` is the host's: a tenant's token cannot call it; call it with a host token"},
      {{TokenScope::manage}, "orgs", json::object(), 400,
       "`orgs` is the hub's: it is answered to a person signed in to the hub, not by a tenant"},
      {{TokenScope::read}, "repo_add", {{"repo", "o/a"}}, 403, "`repo_add` needs the Manage scope"},
      {{TokenScope::agent}, "repos", json::object(), 403, "`repos` needs the Read scope"},
      {{TokenScope::operate}, "repos", json::object(), 200, ""},
      {{TokenScope::admin}, "secrets", json::object(), 200, ""},
      {{TokenScope::manage}, "nosuch", json::object(), 404, "no operation `nosuch`"},
      {{TokenScope::manage}, "repos", {{"foo", 1}}, 400, "`repos` takes no `foo`; it takes: no arguments"},
      {{TokenScope::manage}, "moves", {{"agent", "bot"}}, 400, ""},
  };
  for (const auto& c : cases) {
    // These holders have no reach limit, so a refusal comes from the scope, the op's name or its
    // arguments. `holder` also sets the `agent` flag when the scopes include Agent.
    auto a = call(holder(c.scopes), c.op, c.args);
    EXPECT_EQ(a.status, c.status) << c.op << ": " << a.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.op;
    }
    // A client can tell a refusal by its code without reading the message, so each 403 in the
    // table must carry it, whichever rule refused the call.
    if (c.status == 403) {
      EXPECT_EQ(a.body["code"], "permission_denied") << c.op;
    }
  }
}

TEST_F(OpCalls, FailuresOnHalvorixSideAndTheCallersRecord) {
  // A registry that cannot be read for a reason of the machine's: a 500 that
  // names the op and an id, the cause kept for the operator.
  fs::create_directories(home.path / "store" / "t" / "acme" / "config" / "repos.json");
  // A folder now stands where the registry's file belongs, so reading it fails as a system error
  // and not as a missing file or bad JSON. The value of `current_why` is taken before the call and
  // compared afterwards: whatever the op does to it while failing must be undone when it returns.
  const auto before = seam::current_why();
  auto a = call(manage, "repos");
  EXPECT_EQ(a.status, 500) << a.body.dump();
  EXPECT_EQ(a.body["code"], "internal");
  const std::string msg = a.body["error"];
  EXPECT_TRUE(msg.starts_with("`repos` failed on Halvorix's side; its operator reads why under ")) << msg;
  // Exactly 31 characters may follow the fixed sentence. If the cause's own text were added to the
  // message, this length would no longer match, so the check keeps the cause out of the answer.
  EXPECT_EQ(msg.size(), std::string("`repos` failed on Halvorix's side; its operator reads why under ").size() + 31);
  EXPECT_EQ(seam::current_why(), before);

  // The `agent` argument: a name of the caller's own, or refused.
  TokenHolder agent_token = holder({TokenScope::agent}, "host-1");
  // 65 letters is one past the limit, and `a b` below fails on its space. The two accepted names
  // show the argument becoming the holder's `who`: `host-1` is already the token's own name, and
  // `bot` is free because no host is recorded for it yet.
  EXPECT_EQ(apply_agent_arg(ts(), agent_token, json{{"agent", std::string(65, 'a')}}).error().to_string(),
            fmt::format("`agent` is a name of at most 64 letters, digits, `-`, `_` or `.`, not `{}`", std::string(65, 'a')));
  EXPECT_FALSE(apply_agent_arg(ts(), agent_token, json{{"agent", "a b"}}));
  EXPECT_EQ(apply_agent_arg(ts(), agent_token, json{{"agent", "host-1"}}).value().who, "host-1");
  EXPECT_EQ(apply_agent_arg(ts(), agent_token, json{{"agent", "bot"}}).value().who, "bot");
  // The record says that `bot` was seen through host-2. The same argument that host-1 was allowed
  // a few lines above must now be refused, so the answer depends on the stored record and not on
  // the name alone.
  core::AgentSeen seen;
  seen.who = "bot";
  seen.via = "host-2";
  ASSERT_TRUE(store::write_record_pretty(ts(), agent_host_key("bot"), seen));
  auto refused = apply_agent_arg(ts(), agent_token, json{{"agent", "bot"}});
  json body;
  EXPECT_EQ(op_error_json(refused.error(), body), 403);
  EXPECT_EQ(body["error"], "the agent bot calls through another token (host-2): pick a name of your own");
}

TEST_F(OpCalls, AnswersAreHeldBackWhileTheComputeTheyNameDoesNotRead) {
  // The install's backends do not read: no tenant answer could show the
  // install's compute as the tenant may know it, so none goes out; the
  // operator reads the reason once, however often it refuses.
  const fs::path file = home.path / "backends.yaml";
  // The list is never closed, so the file exists but is not valid YAML. That is a different case
  // from having no backends file, with which the ops answer normally.
  std::ofstream(file) << "backends: [unclosed\n";
  ::testing::internal::CaptureStderr();
  // Two different ops are called on purpose: the single line expected on stderr then proves that
  // the reason is reported once for the tenant and not once for each op.
  const auto first = call(manage, "repos");
  const auto second = call(manage, "moves");
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const auto& a : {first, second}) {
    EXPECT_EQ(a.status, 503) << a.body.dump();
    EXPECT_EQ(a.body["code"], "unavailable");
    EXPECT_EQ(a.body["error"],
              "this answer is held back: the install's compute does not read now, and its operator is told");
  }
  const std::string line = "acme: tenant answers refused, the install's compute does not read: ";
  // The first search must find the line, and the second, starting one character after that hit,
  // must find nothing. Together they mean exactly one report for the two refused calls.
  size_t at = said.find(line);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
  // Readable again: answered again.
  fs::remove(file);
  // The same context answers as soon as the file is gone, so the refusal is not remembered from
  // the earlier calls and needs no new service to clear it.
  EXPECT_EQ(call(manage, "repos").status, 200);

  // The tenant's own file that does not read is the tenant's to mend: the
  // ops go on answering (and say why it does not read).
  const fs::path own = home.path / "store" / "t" / "acme" / "config" / "backends.yaml";
  // Creates the tenant's config folder if it is not there yet, since opening an `ofstream` does
  // not make missing folders and the write would then fail without a word.
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "backends: [unclosed\n";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(manage, "repos").status, 200);
  // The same broken text gives 400 here, against 503 for the install's file: this one the caller
  // can mend. Only the op that reads out the backends fails, while `repos` above still answers.
  EXPECT_EQ(call(manage, "backends").status, 400);
  (void)::testing::internal::GetCapturedStderr();
}

// The git, HTTP and child process errors come from real failures and are not built by hand, so the
// table judges them with whatever those runners attach. Each of the three calls must fail, or
// there would be no error to put in the table.
TEST(OpFailures, ProgramsAndUnansweredRequestsAreInternal) {
  const fs::path dir = testing::make_temp_dir("hx-wrap");
  ASSERT_FALSE(dir.empty());
  // A port nothing listens on.
  uint16_t port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialisation leaves `sin_port` at 0, which asks the kernel to pick a free port when
    // the socket is bound.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // `getsockname` reads the length as the size of the buffer and writes back the size used, so
    // it has to be set before the call. The call then fills in the port that the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is stored in network byte order and must be turned round before it goes into the
    // URL. `listen` is never called and the socket is closed right after, so a request to this
    // port finds no server.
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  // The folder is freshly made and holds no repository, so git has no HEAD to resolve and the
  // command fails.
  auto git = zazo::run_git(dir, {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(git);
  // The request goes to the loopback address, where a connection to a closed port is normally
  // refused at once. The five seconds are only an upper bound on the wait.
  auto http = bound::bounded_http_request(bound::http_request(
      bound::bounded_http_agent(std::chrono::seconds(5)), "GET", fmt::format("http://127.0.0.1:{}/x", port)));
  ASSERT_FALSE(http);
  // The child would sleep for 5 seconds but has a deadline of 100 milliseconds, so it is stopped
  // by the deadline and never ends by itself.
  auto stopped = bound::run_bounded_no_input(bound::Command("sleep", {"5"}), std::chrono::milliseconds(100));
  ASSERT_FALSE(stopped);
  struct Case {
    std::string name;
    Error error;
    int status;
  };
  // A plain message counts as the caller's mistake and gives 400, while failures of programs,
  // requests and files give 500. The row under context checks that adding context does not lose
  // the kind of failure. An API error already has its own status, so wrapping must leave its 409
  // alone.
  const std::vector<Case> cases{
      {"plain message", Error("`x` is not a branch name"), 400},
      {"failed git", git.error(), 500},
      {"git under context", Error(git.error()).context("reading the mirror"), 500},
      {"unanswered request", http.error(), 500},
      {"child stopped at its deadline", stopped.error(), 500},
      {"file read", Error::from_errno(EACCES, "reading x"), 500},
      {"api error", op_conflict("claimed", "held by bob"), 409},
  };
  for (const auto& c : cases) {
    Error wrapped = wrap_op_failure("acme", "branch_files", c.error);
    json body;
    EXPECT_EQ(op_error_json(wrapped, body), c.status) << c.name << ": " << body.dump();
    if (c.status == 500) {
      EXPECT_EQ(body["code"], "internal") << c.name;
      EXPECT_TRUE(body["error"].get<std::string>().starts_with(
          "`branch_files` failed on Halvorix's side; its operator reads why under "))
          << c.name << ": " << body.dump();
    } else {
      // An API error shows only its message, "held by bob", so that text is written out here. For
      // a plain error the whole text is expected back unchanged. The 500 cases never get here,
      // because their cause must not be shown.
      EXPECT_EQ(body["error"], c.error.payload_as<core::ApiError>() ? json("held by bob") : json(c.error.to_string()))
          << c.name;
    }
  }
  fs::remove_all(dir);
}

TEST_F(OpCalls, ReachOfProjectLimitedTokens) {
  // The layout gives each kind of token something to reach and to miss: project one has a single
  // repo, project two has two, and o/d in project three is registered but outside the reach of
  // both limited tokens.
  ok(manage, "repo_add", {{"repo", "o/a"}, {"project", "one"}});
  ok(manage, "repo_add", {{"repo", "o/b"}, {"project", "two"}});
  ok(manage, "repo_add", {{"repo", "o/c"}, {"project", "two"}});
  ok(manage, "repo_add", {{"repo", "o/d"}, {"project", "three"}});
  // A holder's reach lists projects by the value stored on the repo, the same one that `projects`
  // answers as `id`. It is read back from the registry here and not assumed to equal the name
  // given to `repo_add`.
  const auto one = project_of("o/a"), two = project_of("o/b");
  ASSERT_FALSE(one.empty());
  ASSERT_NE(one, two);
  // The secrets go straight into the store, so this set-up does not depend on the `set_secret`
  // checks tested below. `ALL` has a default scope that names no repo. It therefore applies beyond
  // any limited token's repos, and `l2` may neither list nor delete it.
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "OF_A", "va", store::Scope{{"o/a"}, {}, {}, false, false}));
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "OF_B", "vb", store::Scope{{"o/b"}, {}, {}, false, false}));
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "ALL", "v", store::Scope{}));

  const auto l1 = holder({TokenScope::manage}, "ann", {one});
  const auto l2 = holder({TokenScope::manage}, "bob", {two});
  // There are two kinds of refusal. `whole` is for ops that act on the tenant as a whole, whatever
  // their arguments. `beyond` is for ops that a limited token may use, but not with these
  // arguments.
  const std::string whole = "acts on the whole tenant, and this token reaches o/b, o/c only";
  const std::string beyond = "reaches beyond this token's repos (o/b, o/c): name only those";
  struct Case {
    TokenHolder t;
    std::string op;
    json args;
    int status;
    std::string error;
  };
  // o/d is registered, yet `l2` is told that it is not, so the answer does not reveal repos
  // outside its reach. In the `OF_A` row the new scope, o/b, is within reach but the stored one,
  // o/a, is not: a secret must be in reach both before and after the change. An empty `repos`
  // would mean every repo, so it is refused too.
  const std::vector<Case> refused{
      {l2, "rejudge", json::object(), 403, "`rejudge` needs `repo` from this token: it reaches o/b, o/c"},
      {l2, "rejudge", {{"repo", "o/d"}, {"from", "x"}}, 404, "o/d is not registered"},
      {l2, "repo_add", {{"repo", "o/b"}}, 403, "`repo_add` " + whole},
      {l2, "facts", {{"summary", "yes"}}, 403, "`facts` " + whole},
      {l2, "facts", json::object(), 403, "`facts` " + whole},
      {l2, "tenant", json::object(), 403, "`tenant` " + whole},
      {l2, "tenants", json::object(), 403, "`tenants` " + whole},
      {l2, "set_secret", {{"name", "NEW"}, {"value", "v"}, {"repos", ""}}, 403, "`set_secret` " + beyond},
      {l2, "set_secret", {{"name", "OF_A"}, {"value", "v"}, {"repos", "o/b"}}, 403, "`set_secret` " + beyond},
      {l2, "delete_secret", {{"name", "ALL"}}, 403, "`delete_secret` " + beyond},
      {l2, "job_cancel", {{"job", 5}}, 403, "`job_cancel` " + beyond},
      {l1, "pause", {{"repo", "O/A"}}, 404, "O/A is not registered"},  // in reach; the op compares exactly
  };
  for (const auto& c : refused) {
    auto a = call(c.t, c.op, c.args);
    EXPECT_EQ(a.status, c.status) << c.op << ": " << a.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << c.op;
  }

  // One repo in reach: `repo` is filled in.
  auto paused = ok(l1, "pause");
  // `l1` reaches only o/a, so a missing `repo` can mean just one thing. `l2` reaches two repos and
  // was told above to name one.
  EXPECT_EQ(paused["repo"], "o/a");
  EXPECT_TRUE(paused["paused"].get<bool>());

  // Answers keep only what the token reaches.
  auto repos = ok(l2, "repos");
  // Four repos are registered and two belong to `l2`. The size is asserted before indexing,
  // because reading past the end of a JSON array is not checked by the library.
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[0]["repo"], "o/b");
  auto projects = ok(l2, "projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], two);
  auto secrets = ok(l2, "secrets");
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0]["name"], "OF_B");

  // A secret of its own repos it may set and take back.
  EXPECT_EQ(ok(l2, "set_secret", {{"name", "NEW"}, {"value", "v"}, {"repos", "o/b,O/C"}})["set"], "NEW");
  EXPECT_EQ(ok(l2, "delete_secret", {{"name", "NEW"}})["deleted"], "NEW");
  // The unlimited token sees everything.
  EXPECT_EQ(ok(manage, "repos").size(), 4u);
}

TEST_F(OpCalls, RegistryOps) {
  // A seams.yaml that lists the forge roots this test uses, so none is resolved.
  std::ofstream(home.path / "seams.yaml") << "forge_roots: [\"https://git.example.com\", \"https://ghe.example.com\"]\n";
  // `forgejo` is accepted as another name for `gitea`, and only the latter is stored, so a later
  // call that says `gitea` names the same kind and keeps the root.
  auto a = ok(manage, "repo_add", {{"repo", "o/g"}, {"forge", "forgejo"}, {"root", "https://git.example.com"}});
  EXPECT_EQ(a["forge"], json::parse(R"({"kind":"gitea","root":"https://git.example.com"})"));
  // The stored root stays, whether or not `forge` is given again.
  EXPECT_EQ(ok(manage, "repo_add", {{"repo", "o/g"}, {"forge", "gitea"}})["forge"]["root"], "https://git.example.com");
  // o/new has no stored entry to take a root from, so the same arguments that worked for o/g must
  // fail.
  auto missing = call(manage, "repo_add", {{"repo", "o/new"}, {"forge", "gitea"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body["error"].get<std::string>().starts_with("`root` is required ("));
  // A root of another kind is never carried over.
  EXPECT_EQ(ok(manage, "repo_add", {{"repo", "o/g"}, {"forge", "github"}})["forge"],
            json::parse(R"({"kind":"github","api":null})"));

  ok(manage, "repo_add", {{"repo", "o/h"}, {"root", "https://ghe.example.com"}});
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/h"}, {"forge", 7}}).body["error"], "`forge` is a string");
  // With neither `forge` nor `root` given, the stored forge stays as it is. Naming `github`
  // without a root, on the next line, resets the address to null. This differs from gitea, which
  // needs a root and so keeps the stored one.
  EXPECT_EQ(ok(manage, "repo_add", {{"repo", "o/h"}})["forge"]["api"], "https://ghe.example.com");
  EXPECT_EQ(ok(manage, "repo_add", {{"repo", "o/h"}, {"forge", "github"}})["forge"]["api"], nullptr);
  // Forge names are matched with their exact case, so `GitHub` is unknown although `github` is
  // known.
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/h"}, {"forge", "GitHub"}}).body["error"],
            "no forge `GitHub` (github, gitea)");
  // Opening the file again replaces its whole content, so the forge roots are gone and only the
  // list of allowed forges is left. The same call now fails with a different message, which shows
  // that the operator's list is checked before the name is looked up.
  std::ofstream(home.path / "seams.yaml") << "forge: [gitea]\n";
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/h"}, {"forge", "GitHub"}}).body["error"],
            "the `GitHub` forge adapter is not allowed on this install: the operator allows gitea");
  // The later calls name no forge. With the file still there they would be judged against a list
  // that allows gitea alone.
  fs::remove(home.path / "seams.yaml");

  // Settings: issues, merge identity, lists, flags, config.
  auto r = ok(manage, "repo_add", {{"repo", "o/r"}, {"issues", " all "}, {"merge_name", "Bot"}});
  EXPECT_EQ(r["issues"], "all");
  // Asking for `merge_name` does not fail the call, but the identity in the answer must not take
  // the name. A caller has to read the answer to learn which identity is used.
  EXPECT_NE(r["identity"]["name"], "Bot");
  EXPECT_EQ(r["config"], "target");
  // A value of another type than the row's is refused, never read as none.
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/r"}, {"issues", 5}}).body["error"], "`issues` is a string");
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/r"}, {"targets", json::array({"main"})}}).body["error"],
            "`targets` is a string");
  // Only `agents` is given, so `issues` must keep the "all" stored two steps earlier: an argument
  // left out means no change, not a reset to the default.
  r = ok(manage, "repo_add", {{"repo", "o/r"}, {"agents", "no"}});
  EXPECT_EQ(r["issues"], "all");
  EXPECT_EQ(r["targets"], json::array());
  EXPECT_FALSE(r["agents"].get<bool>());
  r = ok(manage, "repo_add", {{"repo", "o/r"}, {"issues", "  "}, {"targets", "main, dev"}});
  // Blank text clears the setting. The check accepts either form of cleared, with the field absent
  // or equal to "off", and `contains` comes first so that the lookup does not add a missing key.
  EXPECT_FALSE(r.contains("issues") && r["issues"] != "off");
  EXPECT_EQ(r["targets"], json::array({"main", "dev"}));
  // Giving `config_branch` is enough to move the repo from "target" to "branch"; `config` need not
  // be given as well.
  EXPECT_EQ(ok(manage, "repo_add", {{"repo", "o/c"}, {"config_branch", "ci"}})["config"], "branch");
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/c"}, {"config_branch", "-x"}}).body["error"],
            "`-x` is not a branch name");
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "o/c"}, {"config", "both"}}).body["error"],
            "`config` is branch or target, not `both`");
  EXPECT_EQ(call(manage, "repo_add", {{"repo", "nope"}}).body["error"], "`nope` is not owner/name");

  // Pause, resume, remove.
  EXPECT_TRUE(ok(manage, "pause", {{"repo", "o/r"}})["paused"].get<bool>());
  EXPECT_FALSE(ok(manage, "resume", {{"repo", "o/r"}})["paused"].get<bool>());
  EXPECT_EQ(call(manage, "pause", {{"repo", "o/zz"}}).status, 404);
  EXPECT_EQ(ok(manage, "repo_remove", {{"repo", "o/r"}})["removed"], true);
  // Removing a repo that is already gone is still a 200, with `removed` false, so a repeated call
  // does no harm. Pausing an unknown repo, in contrast, is a 404.
  EXPECT_EQ(ok(manage, "repo_remove", {{"repo", "o/r"}})["removed"], false);

  // Projects.
  auto p = ok(manage, "project_set", {{"name", "core"}, {"title", "Core"}, {"repos", "o/g,o/h"}});
  EXPECT_EQ(p["name"], "core");
  EXPECT_EQ(p["repos"], json::array({"o/g", "o/h"}));
  EXPECT_EQ(call(manage, "project_set", {{"name", "Bad Name"}, {"repos", "o/g"}}).status, 400);

  // The tenant's title.
  EXPECT_EQ(ok(manage, "tenant_title", {{"title", "Acme Inc"}}), json::parse(R"({"tenant":"acme","title":"Acme Inc"})"));
  EXPECT_EQ(ok(manage, "tenant"), json::parse(R"({"tenant":"acme","title":"Acme Inc"})"));
  // An empty title clears the stored one and is answered as null. Leaving the argument out is an
  // error, so a forgotten argument cannot wipe the title.
  EXPECT_EQ(ok(manage, "tenant_title", {{"title", ""}})["title"], nullptr);
  EXPECT_EQ(call(manage, "tenant_title").body["error"], "`title` is required (empty clears it)");
  EXPECT_EQ(call(manage, "tenant_title", {{"title", "a\nb"}}).body["error"], "a tenant's title is one line of plain text");

  // Owners are set by a person.
  EXPECT_EQ(ok(manage, "set_owners", {{"logins", " b, a,,b"}}), json::array({"a", "b"}));
  const auto bot = holder({TokenScope::manage}, "bot", {}, TokenVia::token);
  // Only the `agent` flag is set; the scope remains manage. The refusal must therefore come from
  // the flag, as the scope would be enough for a person.
  TokenHolder agents_token = bot;
  agents_token.agent = true;
  EXPECT_EQ(call(agents_token, "set_owners", {{"logins", "x"}}).body["error"],
            "owners are set by a person, never an agent's token");
  EXPECT_EQ(ok(manage, "set_owners", {{"logins", json::array({" d", "c"})}}), json::array({"c", "d"}));
  // An empty array is a clear request for no owners and is accepted. An empty string, two lines
  // below, is refused with 400.
  EXPECT_EQ(ok(manage, "set_owners", {{"logins", json::array()}}), json::array());
  EXPECT_EQ(call(manage, "set_owners", {{"logins", 5}}).body["error"], "`logins` is a string or an array");
  EXPECT_EQ(call(manage, "set_owners", {{"logins", ""}}).status, 400);
}

TEST_F(OpCalls, MembersTokensAndAccounts) {
  auto minted = ok(manage, "member_add", {{"who", "carol"}, {"scope", "operate"}, {"days", 0.5}, {"logins", "c1, c2"}});
  ASSERT_TRUE(minted["token"].is_string());
  const std::string text = minted["token"];
  EXPECT_TRUE(text.starts_with("hvx_"));
  // Half a day does not become twelve hours: the answer has no expiry at all, as the null shows.
  EXPECT_EQ(minted["expires"], nullptr);
  // The answer's view shows the token and its holder, not its kind or logins.
  EXPECT_FALSE(minted.contains("kind"));
  EXPECT_FALSE(minted.contains("logins"));
  const auto place = TokenPlace::of(ts());
  // Signing in with the minted text returns the holder as stored. This is how the test sees the
  // `agent` flag, the logins and the origin, which the answer itself leaves out.
  const auto minted_holder = authenticate_token(place, text, core::now_unix_secs());
  ASSERT_TRUE(minted_holder);
  EXPECT_FALSE(minted_holder->agent);
  EXPECT_EQ(minted_holder->logins, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(minted_holder->via, TokenVia::shell);  // minted from the machine: the origin flag clear

  // The time is taken before the call, so it can only be earlier than the moment the token is
  // minted, and the lower bound holds. 5000 days are cut to 3650, and the upper bound allows 5
  // seconds for a slow run.
  const uint64_t now = core::now_unix_secs();
  auto long_lived = ok(manage, "member_add", {{"who", "dan"}, {"days", 5000}});
  EXPECT_GE(long_lived["expires"].get<uint64_t>(), now + 3650 * 86400);
  EXPECT_LE(long_lived["expires"].get<uint64_t>(), now + 3650 * 86400 + 5);

  // The tokens listed: never a token's text or its digest.
  auto listed = ok(manage, "tenant_tokens");
  EXPECT_EQ(listed.dump().find(text), std::string::npos);
  for (const auto& t : listed) EXPECT_FALSE(t.contains("hash"));

  struct Refusal {
    TokenHolder t;
    json args;
    int status;
    std::string error;
  };
  TokenHolder agent_token = holder({TokenScope::manage}, "bot");
  agent_token.agent = true;
  // `manage` may not mint an agent token, because Agent is a separate scope and not a lower step
  // of Manage. The fourth row asks for nothing special and is refused only because the caller's
  // `agent` flag is set.
  const std::vector<Refusal> refusals{
      {manage, {{"who", "x"}, {"scope", "admin"}}, 403,
       "a token may mint at most its own scope, never admin (this one asked for admin)"},
      {holder({TokenScope::manage}), {{"who", "x"}, {"scope", "agent"}}, 403,
       "a token may mint at most its own scope, never admin (this one asked for agent)"},
      {manage, {{"who", "halvorix-x"}}, 400, "`halvorix-x`: names starting `halvorix-` are Halvorix compute's; choose another"},
      {agent_token, {{"who", "x"}}, 403, "tokens are minted by a person, never an agent's token"},
      {manage, {{"who", "x"}, {"scope", "root"}}, 400, "no scope `root` (read, operate, manage, agent, admin)"},
  };
  for (const auto& r : refusals) {
    auto a = call(r.t, "member_add", r.args);
    EXPECT_EQ(a.status, r.status) << a.body.dump();
    EXPECT_EQ(a.body["error"], r.error);
  }

  // A token minted over the web mints agents' tokens only.
  auto web = holder({TokenScope::manage}, "eve", {}, TokenVia::token);
  const std::string web_text = ok(web, "member_add", {{"who", "x"}, {"scope", "read"}})["token"];
  const auto web_holder = authenticate_token(place, web_text, core::now_unix_secs());
  ASSERT_TRUE(web_holder);
  // The token was minted with plain read scope, yet its holder is marked as an agent. The mark
  // comes from how the minting token was itself obtained, and `via` is passed on, so a chain of
  // such tokens cannot lead back to a person's token.
  EXPECT_TRUE(web_holder->agent);
  EXPECT_EQ(web_holder->via, TokenVia::token);

  const std::string id = minted["id"];
  // Linking without `logins` replaces the stored list with an empty one; it does not merely report
  // it. The next line signs in again to check that the stored holder has changed. An unknown id is
  // answered with false and not as an error.
  EXPECT_EQ(ok(manage, "member_link", {{"id", id}}), json::parse(R"({"linked":true,"logins":[]})"));
  EXPECT_TRUE(authenticate_token(place, text, core::now_unix_secs())->logins.empty());
  EXPECT_EQ(ok(manage, "member_link", {{"id", "nope"}, {"logins", "z"}})["linked"], false);
  EXPECT_EQ(ok(manage, "member_remove", {{"id", id}})["revoked"], true);
  EXPECT_EQ(ok(manage, "member_remove", {{"id", id}})["revoked"], false);
  EXPECT_FALSE(authenticate_token(place, text, core::now_unix_secs()));

  // A host's agent token: agent scope, an hour to a week, minted by a person.
  struct Life {
    json hours;
    uint64_t secs;
  };
  // No hours given means 24. A quarter of an hour is raised to 1, 500 is cut to 168, which is 7
  // times 24, and 2.9 drops its fraction to give 2 hours, or 7200 seconds.
  for (const Life& l : {Life{nullptr, 24 * 3600}, Life{0.25, 3600}, Life{500, 168 * 3600}, Life{2.9, 2 * 3600}}) {
    json args{{"who", "runner-7"}};
    // The null row leaves `hours` out of the call altogether, so it tests the default and not how
    // a null value is treated.
    if (!l.hours.is_null()) args["hours"] = l.hours;
    const uint64_t before = core::now_unix_secs();
    auto host = ok(manage, "join_token", args);
    EXPECT_EQ(host["scope"], "agent");
    EXPECT_EQ(host["who"], "runner-7");
    EXPECT_GE(host["expires"].get<uint64_t>(), before + l.secs) << l.hours;
    EXPECT_LE(host["expires"].get<uint64_t>(), before + l.secs + 5) << l.hours;
    const std::string host_text = host["token"];
    EXPECT_TRUE(host["command"].get<std::string>().starts_with("HALVORIX_TOKEN=" + host_text + " halvorix host join "));
    const auto host_holder = authenticate_token(place, host_text, core::now_unix_secs());
    ASSERT_TRUE(host_holder);
    EXPECT_TRUE(host_holder->agent);
    EXPECT_TRUE(token_has_scope(*host_holder, TokenScope::agent));
  }
  EXPECT_EQ(call(agent_token, "join_token", {{"who", "x"}}).body["error"],
            "tokens are minted by a person, never an agent's token");
  EXPECT_EQ(call(manage, "join_token", {{"who", "halvorix-x"}}).status, 400);

  // Accounts.
  EXPECT_EQ(ok(manage, "account_add", {{"name", "fay"}, {"password", "correct horse battery"}}),
            json::parse(R"({"added":"fay","scope":"read"})"));
  EXPECT_EQ(call(manage, "account_add", {{"name", "fay"}, {"password", "correct horse battery"}}).body["error"],
            "fay already has an account");
  EXPECT_EQ(call(manage, "account_add", {{"name", "gus"}, {"password", "short"}}).body["error"],
            "a password is at least 12 characters");
  EXPECT_EQ(call(manage, "account_add", {{"name", "Gus"}, {"password", "correct horse battery"}}).body["error"],
            "an account name is 1 to 64 of a-z, 0-9 and - _ . @");
  EXPECT_EQ(call(manage, "account_add", {{"name", "gus"}, {"password", "correct horse battery"}, {"scope", "admin"}})
                .body["error"],
            "an account may hold at most the caller's own scope, never admin (asked for admin)");
  auto accounts = ok(manage, "accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["name"], "fay");
  EXPECT_FALSE(accounts[0].contains("hash"));
  EXPECT_TRUE(password_sign_in(ts(), "fay", "correct horse battery"));
  EXPECT_FALSE(password_sign_in(ts(), "fay", "wrong horse battery"));

  // One's own password with a read token; another's needs manage.
  TokenHolder fay = holder({TokenScope::read}, "fay");
  fay.account = "fay";
  EXPECT_EQ(ok(fay, "account_password", {{"name", "fay"}, {"password", "another long one"}})["changed"], "fay");
  EXPECT_TRUE(password_sign_in(ts(), "fay", "another long one"));
  // This password has 15 characters, above the minimum of 12, so its length cannot be the reason
  // for the refusal. Only the caller's missing right is left.
  EXPECT_EQ(call(holder({TokenScope::read}, "gus"), "account_password", {{"name", "fay"}, {"password", "x y z w v u t s"}})
                .body["error"],
            "only the account itself, or a token that can manage, sets a password");
  EXPECT_EQ(call(manage, "account_password", {{"name", "nobody"}, {"password", "another long one"}}).body["error"],
            "no account nobody");
  EXPECT_EQ(ok(manage, "account_remove", {{"name", "fay"}})["removed"], true);
  EXPECT_EQ(ok(manage, "account_remove", {{"name", "fay"}})["removed"], false);
}

// Binary mode keeps the bytes as they are on disk, which the search for a leaked value relies on.
// A file that cannot be opened gives an empty string and no error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under the folder, as text.
std::string all_files(const fs::path& root) {
  // The order in which the folder is walked is not specified, so the joined text is only good for
  // searching. Folders and other entries that are not regular files add nothing.
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out += slurp(e.path());
  }
  return out;
}

TEST_F(OpCalls, SecretsAndForgeTokens) {
  // The text is unlike anything else the daemon would write, so finding it in an answer or a file
  // can only mean that the secret got out.
  const std::string value = "s3cr3t-value-that-must-not-leak";
  std::string answers;
  // Collects each answer passed through it and hands it back unchanged, so a call can be checked
  // in place and still count in the search for the value at the end. An answer not wrapped in
  // `keep` is not covered by that search.
  auto keep = [&](const json& j) {
    answers += j.dump();
    return j;
  };
  EXPECT_EQ(call(manage, "set_secret", {{"name", "HALVORIX_X"}, {"value", value}}).body["error"],
            "names starting HALVORIX_ are the daemon's own");
  // Only the prefix with its underscore is reserved, so the bare name `HALVORIX` is an ordinary
  // secret.
  EXPECT_EQ(keep(ok(manage, "set_secret", {{"name", "HALVORIX"}, {"value", value}}))["set"], "HALVORIX");
  EXPECT_EQ(call(manage, "set_secret", {{"name", "NOPE"}, {"branches", "main"}}).body["error"],
            "no such secret `NOPE`: give its `value` to create it");
  keep(ok(manage, "set_secret",
          {{"name", "DEPLOY"}, {"value", value}, {"repos", "o/a, o/b"}, {"checks", "ship"}, {"untrusted", true}}));
  // With no `value`, the call changes only the scope of an existing secret. Only `branches` is
  // given, so repos, checks and `untrusted` must keep what was set at creation, and the answer
  // shows the scope before and after.
  auto rescoped = keep(ok(manage, "set_secret", {{"name", "DEPLOY"}, {"branches", "main,release/*"}}));
  EXPECT_EQ(rescoped["scope_only"], true);
  EXPECT_EQ(rescoped["to"]["repos"], json::array({"o/a", "o/b"}));
  EXPECT_EQ(rescoped["to"]["branches"], json::array({"main", "release/*"}));
  EXPECT_EQ(rescoped["to"]["checks"], json::array({"ship"}));
  EXPECT_EQ(rescoped["to"]["untrusted"], true);
  EXPECT_EQ(rescoped["from"]["branches"], json::array());
  // A value with no scope arguments clears the scope.
  keep(ok(manage, "set_secret", {{"name", "DEPLOY"}, {"value", value}}));
  auto listed = keep(ok(manage, "secrets"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["scope"], json::parse(R"({"repos":[],"branches":[],"checks":[],"untrusted":false,"as_file":false})"));

  // The scope change was audited, without the value.
  auto days = core::list_fact_days(ts()).value();
  ASSERT_EQ(days.size(), 1u);
  auto facts = core::read_facts_day(ts(), days[0]).value().facts;
  // `DEPLOY` was written three times above, and exactly one fact is expected from all the calls so
  // far, so a further fact written by any of them would fail here.
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].kind, "secret_scope_changed");
  EXPECT_EQ(facts[0].actor, "ann");
  EXPECT_EQ(facts[0].data["name"], "DEPLOY");

  // Forge tokens: trimmed, never listed, never given to checks.
  ok(manage, "repo_add", {{"repo", "Owner/Repo"}});
  keep(ok(manage, "set_forge_token", {{"token", "  " + value + "\n"}}));
  EXPECT_EQ(keep(ok(manage, "set_forge_token", {{"token", value}, {"repo", "Owner/Repo"}})),
            json::parse(R"({"set":true,"repo":"Owner/Repo"})"));
  // The token is read from the store directly, because no op answers it: `secrets` leaves out
  // names with this prefix.
  auto tenant_token = home.secrets->get_secret(service->tenant_id, "HALVORIX_FORGE_TOKEN").value();
  ASSERT_TRUE(tenant_token);
  EXPECT_EQ(tenant_token->first, value);
  // A lone dash is not in owner/name form, so it can match no repo. An empty list would do the
  // opposite, since a scope that names no repo applies to them all.
  EXPECT_EQ(tenant_token->second.repos, std::vector<std::string>{"-"});
  // The repo is registered as Owner/Repo, but the secret's name is built from the lower-case form,
  // so the way a name is typed does not change which secret it leads to.
  EXPECT_EQ(find_repo(ts(), "Owner/Repo").value()->forge_token, repo_forge_token_name("owner/repo"));
  EXPECT_EQ(call(manage, "set_forge_token", {{"token", value}, {"repo", "o/none"}}).status, 404);
  EXPECT_EQ(call(manage, "set_forge_token", {{"token", "   "}}).body["error"], "`token` is required");
  for (const auto& s : keep(ok(manage, "secrets")))
    EXPECT_FALSE(s["name"].get<std::string>().starts_with("HALVORIX_"));
  EXPECT_EQ(ok(manage, "delete_secret", {{"name", "DEPLOY"}})["deleted"], "DEPLOY");

  // Nothing answered or stored in the clear holds the value.
  EXPECT_EQ(answers.find(value), std::string::npos);
  // This reads every regular file in the home, the secret store's own among them, so it fails if a
  // secret is ever written to disk as plain text.
  EXPECT_EQ(all_files(home.path).find(value), std::string::npos);
}

TEST_F(OpCalls, HostCallsWithoutADaemon) {
  // A tenant op needs a tenant, before any lock is taken.
  EXPECT_EQ(host_call(home, std::nullopt, "repos", json()).error().to_string(), "`repos` is a tenant's: name the tenant");
  EXPECT_EQ(host_call(home, std::string("ghost"), "repos", json()).error().to_string(),
            "no tenant `ghost` here (`halvorix tenant ghost` makes it)");
  EXPECT_EQ(host_call(home, std::nullopt, "nosuch", json()).error().to_string(), "no operation `nosuch`");
  // No daemon: a live op is refused and the lock let go.
  EXPECT_EQ(host_call(home, std::string("acme"), "jobs", json()).error().to_string(),
            "`jobs` reads the running daemon's memory and none is running here (start it: halvorix daemon)");
  // The refused call must not keep the lock, or the host calls after it, and a daemon started
  // later, would find the home taken.
  EXPECT_FALSE(holds_daemon_lock(home.path));

  // Host ops run here as the host.
  EXPECT_EQ(host_call(home, std::nullopt, "tenant_add", (json{{"name", "beta"}})).value(), (json{{"tenant", "beta"}}));
  EXPECT_EQ(list_tenants(home).value(), (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(host_call(home, std::nullopt, "tenant_add", (json{{"name", "install"}})).error().to_string(),
            "`install` is the install's own account (the operator's tasks and secrets): name the tenant otherwise");
  auto linked = host_call(home, std::string("beta"), "cloud_connect", json{{"url", "https://relay.example.com/"}});
  ASSERT_TRUE(linked) << linked.error().to_string();
  // The link is derived from the URL: https becomes wss, the trailing slash is dropped so that it
  // is not doubled, and the tenant's id ends the path.
  EXPECT_EQ((*linked)["link"], "wss://relay.example.com/cloud/link/beta");
  EXPECT_EQ((*linked)["hash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(host_call(home, std::string("beta"), "cloud_disconnect", json()));
  // Disconnecting leaves the record in place with the JSON text `null`, so a reader must take null
  // to mean not connected and cannot rely on the file being gone.
  EXPECT_EQ(store_read(seam::TenantStore{*seam::parse_tenant_id("beta"), home.store}, "cloud.json").value(), "null");
  auto limits = host_call(home, std::nullopt, "set_host_limits",
                          json{{"text", "limits: [{provider: gitea, kind: rest_per_hour, value: 600}]"}});
  ASSERT_TRUE(limits) << limits.error().to_string();
  EXPECT_EQ((*limits)["limits"][0]["value"], 600);
  // Backups run here too; without a target they say so.
  auto backup = host_call(home, std::nullopt, "backup_now", json());
  ASSERT_FALSE(backup);
  // `backup_now` without a target is an error that says how to set one, while `backup_set` without
  // arguments, just below, succeeds and turns backups off.
  EXPECT_EQ(backup.error().to_string(), "no backup target (halvorix init --backup <url>, or backup_set)");
  auto off = host_call(home, std::nullopt, "backup_set", json());
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_EQ((*off)["said"], json::array({"backups off"}));

  // A tenant op runs on the tenant's service built here, as the host.
  auto title = host_call(home, std::string("acme"), "tenant_title", json{{"title", "Acme"}});
  ASSERT_TRUE(title) << title.error().to_string();
  EXPECT_EQ(*title, json::parse(R"({"tenant":"acme","title":"Acme"})"));
  EXPECT_FALSE(holds_daemon_lock(home.path));
}

TEST_F(OpCalls, HostCallsToARunningDaemon) {
  daemon_proc::DaemonProc daemon(home.path, {});
  // The daemon is a separate process, so the test must wait for this line before it reads the run
  // file, which could otherwise be missing or incomplete.
  ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s) on 127.0.0.1:")) << daemon.err();
  auto run = parse_run_file(slurp(run_file_path(home.path)));
  ASSERT_TRUE(run) << daemon.err();
  const RunFile running = *run;

  struct Sent {
    std::string url, token, op;
    json args;
  };
  std::vector<Sent> sent;
  // Stands in for the HTTP request and records what would be sent. The views are copied into
  // strings because the test reads them after the call has returned. The daemon must still be
  // running, as `host_call` takes the URL and token from it.
  HostCallSender sender = [&](std::string_view url, std::string_view tok, std::string_view op, const json& args) {
    sent.push_back({std::string(url), std::string(tok), std::string(op), args});
    return Result<json>(json{{"ok", true}});
  };
  // The op goes to the daemon with the host's token; a named tenant travels
  // in object arguments, list arguments go as they are.
  EXPECT_EQ(host_call(home, std::string("acme"), "jobs", json(), sender).value(), (json{{"ok", true}}));
  // The arguments already name a tenant, "other", but the one given to `host_call` wins: the
  // second recorded call must carry "acme".
  EXPECT_EQ(host_call(home, std::string("acme"), "tokens", (json{{"tenant", "other"}}), sender).value(),
            (json{{"ok", true}}));
  EXPECT_TRUE(host_call(home, std::string("acme"), "tokens", json::array({1}), sender));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, running.url);
  EXPECT_EQ(sent[0].token, running.host);
  EXPECT_EQ(sent[0].op, "jobs");
  // The call was made with null arguments, which become an object so that there is a place for the
  // tenant. An array has no such place and is passed on untouched, as the third call shows.
  EXPECT_EQ(sent[0].args, (json{{"tenant", "acme"}}));
  EXPECT_EQ(sent[1].args, (json{{"tenant", "acme"}}));
  EXPECT_EQ(sent[2].args, json::array({1}));

  // Over HTTP, a failed answer (an argument the op does not take) comes
  // back as the daemon's own status and body.
  auto relayed = host_call(home, std::string("acme"), "repos", json{{"nope", 1}});
  // No sender is given this time, so the request really goes to the daemon process and its error
  // comes back through the default path.
  ASSERT_FALSE(relayed);
  json body;
  EXPECT_GE(op_error_json(relayed.error(), body), 400);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("`repos` takes no `nope`")) << body.dump();
}

}  // namespace
}  // namespace halvorix::daemon
