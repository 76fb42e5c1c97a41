// The MCP stdio bridge and its work follower against a stand-in install on
// loopback TLS.

#include "cli/client/mcp_bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/client/work_follower.hpp"
#include "testing/fake_install.hpp"
#include "testing/captured_file.hpp"

namespace halvorix::cli::mcp_bridge_test {

using nlohmann::json;
using testing::FakeInstall;
using testing::InstallAnswer;
using testing::InstallRequest;

using Captured = halvorix::testing::CapturedFile;

// Carries the install's CA, without which the loopback TLS connection would not be trusted. No
// repo is bound and `logins` is empty, so a test adds those when it needs them.
LoginInUse login_for(const FakeInstall& install, const char* token = "hvx_one") {
  LoginInUse l;
  l.url = install.url();
  l.token = token;
  l.tenant = "acme";
  l.ca = install.ca_pem();
  return l;
}

// An /mcp that answers a request by its method; the follower's ops answer
// nothing to go on.
InstallAnswer mcp_answer(const InstallRequest& r) {
  if (r.target != "/mcp") return {200, R"({"items":[],"next":0,"events":[]})"};
  // Parses without throwing, since one test sends text that isn't JSON. That text and the batch
  // array both get an answer that isn't JSON-RPC, which the bridge must not pass on.
  auto msg = json::parse(r.body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return {200, R"({"dropped":true})"};
  const std::string method = msg.value("method", "");
  // A missing id becomes null here, so the reply to a notification looks like a real one; dropping
  // it is left to the bridge.
  json id = msg.contains("id") ? msg["id"] : json();
  // Indented on purpose: the reply spans several lines, and the bridge has to bring it down to
  // one.
  if (method == "ping") return {200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}}.dump(2)};
  if (method == "plain") return {200, "line one\r\nline two\n"};
  // An error status whose body is already a JSON-RPC error. The bridge passes on that error
  // instead of making its own, unlike for the 401 and 500 below.
  if (method == "rpcfail") return {400, R"({ "jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "no"} })"};
  if (method == "refused") return {401, R"({"error":"no token"})"};
  if (method == "broken") return {500, "it broke"};
  return {200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"echo", msg}}}}.dump()};
}

struct Bridged {
  Status outcome;
  std::vector<std::string> out;
  std::string err;
};

// Runs one whole session: the bridge returns when the input text ends, and the output is read
// after that.
Bridged bridge(const LoginInUse& login, const std::string& input, FollowerSetup follower = {}) {
  Captured out, err;
  std::istringstream in(input);
  BridgeSetup setup;
  // Must come before `follower` is copied into `setup` on the next line, or the follower would not
  // write to the captured file.
  follower.err = err.file();
  setup.follower = follower;
  setup.err = err.file();
  Status outcome = mcp_stdio_bridge(login, in, out.file(), setup);
  return {std::move(outcome), out.lines(), err.text()};
}

// Nine lines go in, eight are sent and five are answered. The text that isn't JSON, the
// notification and the batch array are sent but get no output line. An id of null still counts as
// an id, so that ping is answered.
TEST(McpBridge, RelaysOneLineEachAndDropsWhatHasNoId) {
  FakeInstall install(mcp_answer);
  const std::string input =
      "   \n"
      "not json at all\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n"
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\r\n"
      R"({"jsonrpc":"2.0","id":"p","method":"plain"})" "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"rpcfail"})" "\n"
      R"({"jsonrpc":"2.0","id":8,"method":"refused"})" "\n"
      R"({"jsonrpc":"2.0","id":9,"method":"broken"})" "\n";
  auto run = bridge(login_for(install), input);
  ASSERT_TRUE(run.outcome) << run.outcome.error().to_string();
  const std::string url = install.url();
  // Keys come out in alphabetical order because the JSON is parsed and written again. In the plain
  // text the inner newline becomes a space and the last one is dropped, while the carriage return
  // stays.
  std::vector<std::string> want = {
      R"({"id":null,"jsonrpc":"2.0","result":{}})",
      "line one\r line two",
      R"({"error":{"code":-32601,"message":"no"},"id":7,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32000,"message":")" + url + R"( did not accept that token"},"id":8,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32000,"message":"the daemon said 500: it broke"},"id":9,"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(run.out, want);
  // Refusals and server errors reach the client as answers and are not repeated on stderr.
  EXPECT_EQ(run.err, "");
  // Everything but the blank line went out, as read.
  auto sent = install.bodies("/mcp");
  // One fewer than the nine input lines, because the blank one is skipped.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], "not json at all");
  const auto headers = install.requests().front().headers;
  EXPECT_EQ(headers.at("authorization"), "Bearer hvx_one");
  EXPECT_EQ(headers.at("accept"), "application/json, text/event-stream");
  EXPECT_EQ(headers.at("content-type"), "application/json");
}

// Three installs show where a call ends up: the bound repo goes to the login's own install,
// `beta/api` to the one other holder, and `both/x`, which two logins hold, to none.
TEST(McpBridge, BoundRepoClaimsAndRouting) {
  FakeInstall install(mcp_answer);
  FakeInstall other(mcp_answer);
  FakeInstall third(mcp_answer);
  LoginInUse login = login_for(install);
  login.repos = {"github.com/acme/web"};
  login.bound_repo = "acme/web";
  // Copies the `Login` part after the repos are set, so the list in `logins` includes the
  // session's own login with its repo.
  Login mine = login;
  Login theirs = login_for(other, "hvx_two");
  theirs.tenant = "beta";
  theirs.repos = {"github.com/beta/api", "github.com/both/x"};
  Login third_login = login_for(third, "hvx_three");
  third_login.tenant = "gamma";
  third_login.repos = {"github.com/both/x"};
  login.logins = {mine, theirs, third_login};

  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"my_work","arguments":{"repo":null}}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"watch","arguments":{"repo":""}}})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"my_work","arguments":{"repo":"beta/api"}}})" "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"my_work","arguments":{"repo":"both/x"}}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"claim","arguments":{"repo":"acme/web"}}})" "\n";
  auto run = bridge(login, input);
  ASSERT_TRUE(run.outcome) << run.outcome.error().to_string();
  // All five calls are answered, including the one that was sent nowhere, so the client isn't left
  // waiting for an id.
  ASSERT_EQ(run.out.size(), 5u);

  auto sent = install.bodies("/mcp");
  ASSERT_EQ(sent.size(), 3u);  // 1, 2 and the claim
  // A null repo is filled in with the bound one. The empty string in the second call is a value of
  // its own and goes out unchanged.
  EXPECT_EQ(json::parse(sent[0])["params"]["arguments"]["repo"], "acme/web");
  EXPECT_EQ(json::parse(sent[1])["params"]["arguments"]["repo"], "");
  auto routed = other.requests();
  // Just call 3 arrives here, with this login's own token instead of the session's.
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].headers.at("authorization"), "Bearer hvx_two");
  EXPECT_EQ(json::parse(run.out[2])["result"]["echo"]["id"], 3);
  const json several = json::parse(run.out[3]);
  EXPECT_EQ(several["error"]["code"], -32000);
  EXPECT_TRUE(several["error"]["message"].get<std::string>().starts_with(
      "both/x is held by more than one login, so no call for it is sent:\n"))
      << several.dump();
  EXPECT_TRUE(third.requests().empty());

  // A view-only session refuses claims itself and sends nothing for them.
  LoginInUse all = login;
  all.bound_repo.reset();
  all.all = true;
  auto viewed = bridge(all, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"claim","arguments":{"repo":"acme/web"}}})" "\n");
  ASSERT_EQ(viewed.out.size(), 1u);
  EXPECT_EQ(viewed.out[0], rpc_error_answer(5, kViewOnlyClaim));
  // Still the three from the first run, so the claim did not reach the install.
  EXPECT_EQ(install.bodies("/mcp").size(), 3u);
}

// Three initializes run in one session. The first gets an error, which is passed on unpatched and
// starts no follower; the second starts it; the third is patched again but must not start another.
TEST(McpBridge, InitializeIsPatchedEachTimeAndStartsOneFollower) {
  std::atomic<int> initializes{0};
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    auto msg = json::parse(r.body);
    // The method is tested first, so the counter moves for initialize requests alone and just the
    // first of them fails.
    if (msg["method"] == "initialize" && initializes++ == 0)
      return {200, json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -1}, {"message", "not yet"}}}}.dump()};
    return {200, json{{"jsonrpc", "2.0"},
                      {"id", msg["id"]},
                      {"result", {{"protocolVersion", "2025-06-18"}, {"instructions", "Hi."}}}}
                     .dump()};
  });
  LoginInUse login = login_for(install);
  login.bound_repo = "acme/web";
  std::atomic<int> followers{0};
  FollowerSetup follower;
  // Stands in for the follower's network calls. The answer has a numeric `next`, so a follower
  // asks `my_work` once and moves on to `watch`; counting `my_work` calls therefore counts
  // followers.
  follower.call = [&](const Login&, std::string_view op, const json&) -> Result<json> {
    if (op == "my_work") ++followers;
    return json{{"items", json::array()}, {"next", 0}, {"events", json::array()}};
  };
  // A pause of 5 ms keeps the follower from spinning while the test stays quick.
  follower.wait = [](const std::atomic<bool>&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  auto run = bridge(login, init + init + init, follower);
  ASSERT_TRUE(run.outcome) << run.outcome.error().to_string();
  ASSERT_EQ(run.out.size(), 3u);
  EXPECT_FALSE(json::parse(run.out[0]).contains("result"));
  for (int i : {1, 2}) {
    const json result = json::parse(run.out[i])["result"];
    EXPECT_EQ(result["capabilities"]["experimental"]["claude/channel"], json::object());
    // The install's own instructions stay in front and the bridge adds its text after them.
    EXPECT_TRUE(result["instructions"].get<std::string>().starts_with("Hi. Your changes come back to you here:"));
    EXPECT_TRUE(result["instructions"].get<std::string>().ends_with("`halvorix mcp --all` serves the whole tenant."));
  }
  EXPECT_EQ(followers.load(), 1);

  // Not bound to a repo and not from the environment: no follower at all.
  followers = 0;
  login.bound_repo.reset();
  auto loose = bridge(login, init, follower);
  EXPECT_EQ(loose.out.size(), 1u);
  EXPECT_EQ(followers.load(), 0);
}

// The inner scope destroys the install, so the login keeps an address where nothing listens any
// more. The call fails, yet the bridge itself ends well: the client gets an error under its id,
// and the same text goes to stderr.
TEST(McpBridge, UnreachableInstallIsAnsweredAndSaidOnStderr) {
  LoginInUse login;
  {
    FakeInstall gone(mcp_answer);
    login = login_for(gone);
  }
  auto run = bridge(login, R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  ASSERT_TRUE(run.outcome);
  ASSERT_EQ(run.out.size(), 1u);
  const std::string text = json::parse(run.out[0])["error"]["message"];
  EXPECT_TRUE(text.starts_with(login.url + " did not answer: ")) << text;
  EXPECT_EQ(run.err, "halvorix mcp: " + text + "\n");
}

// Bytes that can't be text end the session with an error, unlike a line that is merely not JSON,
// which is sent on.
TEST(McpBridge, InputThatIsNotUtf8EndsTheBridge) {
  FakeInstall install(mcp_answer);
  auto run = bridge(login_for(install), "\xff\xfe\n");
  ASSERT_FALSE(run.outcome);
  EXPECT_TRUE(install.requests().empty());
}

// ---- the work follower -----------------------------------------------------------

TEST(WorkFollower, OpenWorkThenFollowingMine) {
  std::atomic<int> my_work_calls{0};
  std::atomic<int> watch_calls{0};
  std::atomic<bool> stop{false};
  FakeInstall install([&](const InstallRequest& r) -> InstallAnswer {
    if (r.target == "/api/my_work") {
      // One item for the followed repo, one for another repo and one that names none. The second
      // is left out, and the third is kept.
      json items = json::array({{{"repo", "acme/web"}, {"text", "fix it"}, {"change", 12}},
                                {{"repo", "acme/other"}, {"text", "not yours"}},
                                {{"text", "no repo"}}});
      json answer = {{"items", items}};
      if (++my_work_calls == 2) answer["next"] = 40;
      return {200, answer.dump()};
    }
    if (r.target == "/api/watch") {
      const int n = ++watch_calls;
      if (n == 1) return {500, R"({"error":"busy"})"};
      if (n == 2) {
        // The kinds and fields vary on purpose: `alarm` is not a kind the follower passes on,
        // `verdict` has no text at all, and `change` appears once as a string and once as a
        // number.
        json events = json::array({
            {{"kind", "red"}, {"data", {{"text", "red text"}}}, {"line", "red line"}, {"change", "12"}},
            {{"kind", "alarm"}, {"line", "never"}},
            {{"kind", "landed"}, {"line", "landed line"}, {"change", 3}, {"state", "landed"}},
            {{"kind", "verdict"}},
        });
        return {200, json{{"events", events}, {"next", 44}}.dump()};
      }
      stop = true;
      // The cursor is not a number here. The follower must cope with that without an entry on
      // stderr, as the last check shows.
      return {200, R"({"events":[],"next":"x"})"};
    }
    return {404, R"({"error":"no"})"};
  });
  LoginInUse login = login_for(install);
  Captured out, err;
  BridgeOutput output;
  output.out = out.file();
  FollowerSetup setup;
  setup.err = err.file();
  // Returns at once, so the retries after the missing cursor and the failed `watch` cost no time.
  setup.wait = [](const std::atomic<bool>&) {};
  std::thread follower([&] { follow_my_work(login, std::string("acme/web"), output, stop, setup); });
  // The handler sets `stop` itself, so the join ends without help, and the captured output is
  // complete before it is read.
  follower.join();

  // my_work answered twice (its items sent each time), then watch from its cursor.
  auto my_work = install.bodies("/api/my_work");
  ASSERT_EQ(my_work.size(), 2u);
  EXPECT_EQ(json::parse(my_work[0]), (json{{"repo", "acme/web"}}));
  auto watch = install.bodies("/api/watch");
  ASSERT_EQ(watch.size(), 3u);
  EXPECT_EQ(json::parse(watch[0]), (json{{"since", 40}, {"wait", 5}, {"mine", true}, {"repo", "acme/web"}}));
  EXPECT_EQ(json::parse(watch[1])["since"], 40);  // the same cursor after the failure
  EXPECT_EQ(json::parse(watch[2])["since"], 44);

  auto lines = out.lines();
  // Each entry is written twice, once per notification method. Two items sent in two rounds plus
  // three events make 2 * (4 + 3) = 14 lines: 0 to 7 are work items, 8 to 13 events.
  ASSERT_EQ(lines.size(), 2u * (2 * 2 + 3));
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"notifications/claude/channel","params":{"content":"fix it","meta":{"change":"12","kind":"work_item","repo":"acme/web"}}})");
  // The second form carries the same text and meta as a log message, under `data`.
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":{"meta":{"change":"12","kind":"work_item","repo":"acme/web"},"text":"fix it"},"level":"warning","logger":"halvorix"}})");
  EXPECT_EQ(json::parse(lines[2])["params"]["content"], "no repo");
  // `data.text` is preferred to `line`. The string `"12"` is not taken over as `change`, whereas
  // the number 3 in the landed event becomes `"3"`.
  EXPECT_EQ(json::parse(lines[8])["params"], (json{{"content", "red text"}, {"meta", {{"kind", "red"}}}}));
  EXPECT_EQ(json::parse(lines[9])["params"]["level"], "warning");
  EXPECT_EQ(json::parse(lines[10])["params"]["meta"],
            (json{{"change", "3"}, {"kind", "landed"}, {"state", "landed"}}));
  // The level follows the kind: `red` is a warning, `landed` is info.
  EXPECT_EQ(json::parse(lines[11])["params"]["level"], "info");
  // The event without text or line is still sent, with empty content.
  EXPECT_EQ(json::parse(lines[12])["params"]["content"], "");
  EXPECT_EQ(err.text(), "halvorix mcp: following your changes: the daemon said 500: busy\n");
}

// Keeps the built-in wait by leaving `setup.wait` unset. The answer has no cursor, so the follower
// waits before asking again, and `stop` has to cut that wait short.
TEST(WorkFollower, StopsDuringItsWait) {
  std::atomic<bool> stop{false};
  FakeInstall install([](const InstallRequest&) { return InstallAnswer{200, R"({"items":[]})"}; });
  LoginInUse login = login_for(install);
  Captured out, err;
  BridgeOutput output;
  output.out = out.file();
  FollowerSetup setup;
  setup.err = err.file();
  std::thread follower([&] { follow_my_work(login, std::nullopt, output, stop, setup); });
  while (install.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The clock starts after the first request has arrived, so the two-second limit covers the stop
  // and not the start of the thread.
  const auto start = std::chrono::steady_clock::now();
  stop = true;
  follower.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // With no repo to follow, the request leaves the field out instead of sending null.
  EXPECT_EQ(install.bodies("/api/my_work").front(), "{}");
}

}  // namespace halvorix::cli::mcp_bridge_test
