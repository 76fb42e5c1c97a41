// The running daemon's front door met as its users and its attackers meet
// it: `halvorix daemon` on a home of its own with two tenants, reached by a
// real HTTP client (curl), by an MCP client speaking JSON-RPC over HTTP and
// by raw bytes over a socket. Hostile bodies, credentials that do not
// count, sign-ins sent at once, the operator's session and the listener's
// bounds.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/http.hpp"
#include "daemon/accounts.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/web/web_routes.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::web_front_door_test {

namespace fs = std::filesystem;
using daemon_proc::DaemonProc;
using nlohmann::json;
using web_fixture::Client;
using namespace std::chrono_literals;

constexpr std::string_view kDomain = "hx.test";
constexpr std::string_view kPassword = "correct horse battery staple";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The daemon's memory, from /proc: what it holds now and the most it held.
struct Memory {
  uint64_t rss_kib = 0;
  uint64_t peak_kib = 0;
  uint64_t threads = 0;
};
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    auto figure = [&](std::string_view key) { return std::stoull(line.substr(key.size())); };
    if (line.starts_with("VmRSS:")) m.rss_kib = figure("VmRSS:");
    if (line.starts_with("VmHWM:")) m.peak_kib = figure("VmHWM:");
    if (line.starts_with("Threads:")) m.threads = figure("Threads:");
  }
  return m;
}

// One daemon for the suite: tenants acme and zeta, their pages under
// `hx.test`, a read token of acme's and the tokens the run file holds.
class FrontDoor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testing::make_temp_dir("hx-front-door");
    ASSERT_FALSE(dir_.empty());
    for (std::string_view tenant : {"acme", "zeta"})
      put(home() / "store" / "t" / std::string(tenant) / "tenant.json",
                                 fmt::format(R"({{"tenant":"{}"}})", tenant));
    {
      // acme/widget is registered, paused: its pass asks no forge.
      auto disk = std::make_shared<store::DiskStore>(home() / "store");
      auto repo = new_repo("acme/widget");
      ASSERT_TRUE(repo);
      repo->paused = true;
      ASSERT_TRUE(save_repo(seam::TenantStore{*seam::parse_tenant_id("acme"), disk}, *repo, std::nullopt));
    }
    daemon_ = std::make_unique<DaemonProc>(
        home(), daemon_proc::Env{}, std::vector<std::string>{"daemon", "--bind", "127.0.0.1:0", "--domain", "hx.test"});
    ASSERT_TRUE(daemon_->wait_for("serving 2 tenant(s) on 127.0.0.1:")) << daemon_->err();
    auto run = parse_run_file(slurp(run_file_path(home())));
    ASSERT_TRUE(run);
    run_ = *run;
    port_ = static_cast<uint16_t>(std::stoi(run_.url.substr(run_.url.rfind(':') + 1)));
    ca_pem_ = slurp(home() / "tls" / "ca.crt");
    auto minted = host_op("token_mint", {{"tenant", "acme"}, {"who", "reader"}, {"scope", "read"}});
    ASSERT_TRUE(minted.contains("token")) << minted.dump();
    reader_ = minted["token"].get<std::string>();
    for (std::string_view tenant : {"acme", "zeta"}) {
      ASSERT_FALSE(host_op("account_add", {{"tenant", tenant}, {"name", "bob"}, {"password", kPassword}})
                       .contains("error"));
      ASSERT_FALSE(host_op("account_add", {{"tenant", tenant}, {"name", "gina"}, {"password", gina_password(tenant)}})
                       .contains("error"));
    }
  }
  static void TearDownTestSuite() {
    daemon_.reset();
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Whatever a test sent, the daemon is still there.
    ASSERT_TRUE(daemon_->running()) << daemon_->err();
    daemon_->drain();
  }

  static fs::path home() { return dir_ / "home"; }
  // Gina has an account in each tenant, each with its own password.
  static std::string gina_password(std::string_view tenant) { return fmt::format("{} gina's long password", tenant); }
  static std::string url(std::string_view path) { return run_.url + std::string(path); }
  static bound::HttpResponse call(std::string_view method, std::string_view path, std::string_view body,
                                  bound::HttpHeaders headers = {}) {
    auto req = bound::http_request(bound::bounded_http_agent(30s), method, url(path));
    req.headers = std::move(headers);
    auto answer = bound::bounded_http_request_text(req, body);
    EXPECT_TRUE(answer) << path << ": " << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
  static bound::HttpHeaders bearer(std::string_view token) { return {{"Authorization", fmt::format("Bearer {}", token)}}; }
  static json body_of(const bound::HttpResponse& r) {
    auto v = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << r.status << " " << r.body.substr(0, 200);
    return v;
  }
  static json host_op(std::string_view op, const json& args) {
    return body_of(call("POST", fmt::format("/api/{}", op), args.dump(), bearer(run_.host)));
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<DaemonProc> daemon_;
  static inline RunFile run_;
  static inline uint16_t port_ = 0;
  static inline std::string ca_pem_;
  static inline std::string reader_;
};

// An MCP client over HTTP: JSON-RPC requests POSTed to /mcp with a bearer
// token, the protocol version agreed by `initialize` sent on every later
// request.
class McpClient {
 public:
  McpClient(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}
  bound::HttpResponse send(const std::string& body, bound::HttpHeaders extra = {}) {
    auto req = bound::http_request(bound::bounded_http_agent(30s), "POST", url_ + "/mcp");
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    const bool own_version = std::any_of(extra.begin(), extra.end(), [](const auto& h) { return h.first == "MCP-Protocol-Version"; });
    if (version_ && !own_version) req.headers.emplace_back("MCP-Protocol-Version", *version_);
    for (auto& h : extra) req.headers.push_back(std::move(h));
    auto answer = bound::bounded_http_request_text(req, body);
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
  json request(std::string_view method, const json& params) {
    auto answer = send(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    return json::parse(answer.body, nullptr, false);
  }
  json initialize() {
    json r = request("initialize", {{"protocolVersion", "2025-06-18"},
                                    {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "front-door-test"}, {"version", "1"}}}});
    version_ = r["result"]["protocolVersion"].get<std::string>();
    (void)send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return r;
  }

 private:
  std::string url_, token_;
  std::optional<std::string> version_;
  int id_ = 0;
};

// ---- bodies ----------------------------------------------------------------------------

TEST_F(FrontDoor, HostileBodiesAreArgumentErrorsAndTheDaemonLivesOn) {
  // 200,000 levels, 400 KB: under the 1 MiB limit, over any stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto api = call("POST", "/api/repos", deep, bearer(reader_));
  EXPECT_EQ(api.status, 400);
  EXPECT_TRUE(body_of(api)["error"].get<std::string>().starts_with("the body is not JSON: recursion limit exceeded"))
      << api.body;
  auto mcp = call("POST", "/mcp", deep, bearer(reader_));
  EXPECT_EQ(mcp.status, 400);
  EXPECT_EQ(body_of(mcp)["error"]["code"], -32700);

  // Numbers past a double's range, wherever they stand.
  for (std::string_view body : {R"({"a":1e400})", R"({"a":-1e400})", R"([1e400])"}) {
    auto r = call("POST", "/api/repos", body, bearer(reader_));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(body_of(r)["error"].get<std::string>().find("number out of range"), std::string::npos) << r.body;
  }
  auto id = call("POST", "/mcp", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", bearer(reader_));
  EXPECT_EQ(id.status, 400);
  EXPECT_NE(body_of(id)["error"]["message"].get<std::string>().find("number out of range"), std::string::npos);

  // Bytes that are not UTF-8 are shown escaped, in an answer that is JSON.
  auto bad = call("POST", "/api/repos", "{\"a\":\"ok \xff\xfe\"}", bearer(reader_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error"],
            "the body is not JSON: invalid unicode code point at line 1 column 12 (the bytes \"{\"a\":\"ok \\xFF\\xFE\" are "
            "not UTF-8)");

  EXPECT_EQ(call("GET", "/healthz", "").status, 200);
  EXPECT_EQ(daemon_->err().find("panic"), std::string::npos) << daemon_->err();
}

TEST_F(FrontDoor, ABodyNoCredentialStandsBehindIsNeverRead) {
  // 20 MB announced to /api/run without a token: the answer comes on the
  // head alone, and the connection closes.
  Client raw(port_);
  raw.send("POST /api/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 20000000\r\n\r\n");
  auto a = raw.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(a->header("Connection"), "close");
  EXPECT_EQ(json::parse(a->body), json({{"error", "a token is required"}}));
  // A wrong token is no credential either; a delivery to a tenant not
  // served here is refused before its body too.
  Client wrong(port_);
  wrong.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer hvx_nope\r\nContent-Length: 900000\r\n\r\n");
  auto w = wrong.answer();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 401);
  Client hook(port_);
  hook.send("POST /hook/nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20000000\r\n\r\n");
  auto h = hook.answer();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(json::parse(h->body)["error"], "no such tenant");
}

// ---- credentials ------------------------------------------------------------------------

TEST_F(FrontDoor, WithoutAUsableCredentialTheMachineFacesAnswer401WithAChallenge) {
  // Two tenants, and a Host that names neither: the credential alone would
  // choose, and none counts.
  struct Case {
    std::string_view method, path;
    bound::HttpHeaders headers;
  };
  const Case cases[] = {
      {"POST", "/mcp", {}},
      {"POST", "/mcp", bearer("hvx_revoked_or_never")},
      {"GET", "/mcp", {}},
      {"GET", "/live", bearer("hvx_nope")},
      {"GET", "/api/repos", {}},
      {"POST", "/api/poke", {{"Authorization", "Basic eDp5"}}},
      {"GET", "/api/ops", {{"Cookie", "hvx=hvx_nope"}}},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.method == "POST" ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})" : "", c.headers);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << c.path;
    EXPECT_EQ(body_of(r), json({{"error", "a token is required"}})) << c.path;
  }
  // The sign-in page's refusal is a 401 too, and carries the challenge.
  auto page = call("POST", "/login", "token=hvx_nope",
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(page.header("WWW-Authenticate"), "Bearer");
}

// ---- MCP -----------------------------------------------------------------------------------

TEST_F(FrontDoor, McpAnswersCompactWithScalarIdsAnnotatedToolsAndItsOwnVersion) {
  McpClient client(run_.url, run_.tenants.at("acme"));
  json init = client.initialize();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");

  // Ids: a string, a number and null come back as they are, on one line.
  for (const json& id : {json("a-1"), json(7), json(2.5), json(nullptr)}) {
    auto r = client.send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find('\n'), std::string::npos) << r.body;
    EXPECT_EQ(json::parse(r.body)["id"], id);
  }
  // Anything else is an invalid request, answered small whatever its depth.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  for (const std::string& id : {nested, std::string(R"({"a":1})"), std::string("true")}) {
    auto r = client.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id));
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_LT(r.body.size(), 200u);
    json e = json::parse(r.body);
    EXPECT_EQ(e["error"]["code"], -32600);
    EXPECT_EQ(e["id"], nullptr);
  }

  // A version this server does not speak is refused; the one agreed works.
  auto wrong = client.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", {{"MCP-Protocol-Version", "2024-01-01"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error"]["code"], -32600);

  // Every tool says whether it changes anything; none this build does not
  // answer is offered.
  json tools = client.request("tools/list", json::object())["result"]["tools"];
  ASSERT_TRUE(tools.is_array());
  std::map<std::string, json> by_name;
  for (const json& t : tools) {
    ASSERT_TRUE(t["annotations"].is_object()) << t["name"];
    by_name[t["name"].get<std::string>()] = t["annotations"];
    const OpSpec* row = lookup_op(t["name"].get<std::string>());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(op_wired(*row)) << row->name;
  }
  EXPECT_EQ(by_name.at("repos"), json({{"destructiveHint", false}, {"readOnlyHint", true}}));
  EXPECT_EQ(by_name.at("poke"), json({{"destructiveHint", false}, {"readOnlyHint", false}}));
  EXPECT_EQ(by_name.at("member_remove"), json({{"destructiveHint", true}, {"readOnlyHint", false}}));
  for (const OpSpec& row : op_table())
    if (!op_wired(row)) {
      EXPECT_FALSE(by_name.contains(std::string(row.name))) << row.name;
    }

  // A tool call answers compact too.
  auto repos = client.send(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"repos"}})");
  EXPECT_EQ(repos.status, 200);
  EXPECT_EQ(repos.body.find('\n'), std::string::npos) << repos.body;
  EXPECT_EQ(json::parse(repos.body)["result"]["isError"], false) << repos.body;
}

TEST_F(FrontDoor, AnOpNotInThisBuildIsListedNowhereAndAnswers501) {
  json index = body_of(call("GET", "/api/ops", "", bearer(reader_)));
  ASSERT_TRUE(index["ops"].is_array());
  for (const json& row : index["ops"]) EXPECT_TRUE(op_wired(*lookup_op(row["name"].get<std::string>()))) << row;
  // The hub's ops are listed by a process that serves the hub, this one not.
  size_t unlisted = 0;
  for (const OpSpec& op : op_table()) unlisted += !op_wired(op) || op.hub;
  EXPECT_EQ(index["ops"].size() + unlisted, op_table().size());
  // Each of them, with no arguments: a token that may call it gets 501 once
  // its rights are checked, and no token gets anything but a refusal.
  std::vector<std::string> tokens{run_.host, run_.tenants.at("acme"), reader_};
  for (std::string_view scope : {"operate", "agent", "manage"}) {
    auto minted = host_op("token_mint", {{"tenant", "acme"}, {"who", fmt::format("t-{}", scope)}, {"scope", scope}});
    ASSERT_TRUE(minted.contains("token")) << minted.dump();
    tokens.push_back(minted["token"].get<std::string>());
  }
  // (The hub's own ops are answered by a hub, not by this daemon.)
  for (const OpSpec& op : op_table()) {
    if (op_wired(op) || op.hub) continue;
    const std::string path = fmt::format("/api/{}", op.name);
    bool answered_501 = false;
    for (const std::string& token : tokens) {
      auto r = call("POST", path, "{}", bearer(token));
      EXPECT_TRUE(r.status == 501 || r.status == 403 || r.status == 400) << path << " " << r.body;
      if (r.status == 501) {
        answered_501 = true;
        EXPECT_EQ(body_of(r)["code"], "not_available") << path;
      }
    }
    EXPECT_TRUE(answered_501) << path << " answers no token 501";
  }
}

// A workflow imported over the API with a read token: the importers without
// `kind`, then the branch file and its report; nothing is saved.
TEST_F(FrontDoor, McpRefusesABatchAndMarksEveryReadAsReadOnly) {
  McpClient mcp(run_.url, run_.tenants.at("acme"));
  (void)mcp.initialize();
  // The protocol version spoken takes one request per POST: a batch is the
  // JSON-RPC error, never an empty 202.
  for (const char* body : {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", "[]", "7"}) {
    auto refused = mcp.send(body);
    EXPECT_EQ(refused.status, 400) << body;
    json e = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(e["error"]["code"], -32600) << refused.body;
    EXPECT_TRUE(e["id"].is_null()) << refused.body;
  }
  EXPECT_EQ(mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  // A manage token's tools: what only reads says so, whatever its scope.
  json listed = mcp.request("tools/list", json::object());
  std::map<std::string, json> hints;
  for (const json& tool : listed["result"]["tools"]) hints[tool["name"].get<std::string>()] = tool["annotations"];
  for (const char* reads : {"tenant_tokens", "accounts", "cloud_binds", "moves"})
    EXPECT_EQ(hints[reads]["readOnlyHint"], true) << reads;
  for (const char* writes : {"account_add", "tenant_title", "account_remove"})
    EXPECT_EQ(hints[writes]["readOnlyHint"], false) << writes;
  EXPECT_EQ(hints["account_remove"]["destructiveHint"], true);
}

TEST_F(FrontDoor, ArgumentsOfAWrongTypeOrTooLongForTheStoreAreTheOpsOwn400) {
  const std::string manager = run_.tenants.at("acme");
  const std::string long_id(255, 'x');
  struct Case {
    std::string token;
    std::string op;
    json args;
    std::string error;  // what the message holds
  };
  const Case cases[] = {
      {reader_, "facts", {{"limit", 1.5}}, "`limit` is an integer"},
      {reader_, "facts", {{"newest", 1}}, "`newest` is a boolean (true or false)"},
      {reader_, "facts", {{"limit", "many"}}, "`limit` is a number"},
      {reader_, "moves", {{"state", 5}}, "`state` is a string"},
      {reader_, "watch", {{"type", 5}, {"wait", 0}}, "`type` is a string or an array"},
      {manager, "tenant_title", {{"title", 12345}}, "`title` is a string"},
      {reader_, "runs_show", {{"id", long_id}}, "too long to be kept"},
      {reader_, "runs_log", {{"id", long_id}}, "too long to be kept"},
      {reader_, "move", {{"repo", "acme/widget"}, {"from", std::string(5000, 'b')}}, "too long to be kept"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/" + c.op, c.args.dump(), bearer(c.token));
    EXPECT_EQ(r.status, 400) << c.op << " " << c.args.dump().substr(0, 80) << ": " << r.body.substr(0, 300);
    json e = json::parse(r.body, nullptr, false);
    EXPECT_EQ(e["code"], "invalid_argument") << r.body.substr(0, 300);
    EXPECT_NE(e["error"].get<std::string>().find(c.error), std::string::npos) << r.body.substr(0, 300);
  }
  // A query's values are texts: those that read as their type are taken.
  EXPECT_EQ(call("GET", "/api/facts?limit=5&newest=true", "", bearer(reader_)).status, 200);
  EXPECT_EQ(call("POST", "/api/facts", R"({"limit":5.0,"newest":false})", bearer(reader_)).status, 200);
  EXPECT_EQ(call("POST", "/api/move", json{{"repo", "acme/widget"}, {"from", "a-branch"}}.dump(), bearer(reader_)).status,
            200);
}

TEST_F(FrontDoor, FiftyKeptAliveClientsBehindOneAddressAreAllServed) {
  // A reverse proxy's sixty connections, all from one address, all open at
  // once, each asking three times. A write on a connection the daemon cut
  // fails here rather than ending the test's process.
  struct IgnorePipe {
    void (*was)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { ::signal(SIGPIPE, was); }
  } ignore_pipe;
  constexpr int kClients = 60;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_, ca_pem_, 30000ms, "127.0.0.61"));
    ASSERT_TRUE(clients.back()->handshaken()) << i;
  }
  const std::string ask = fmt::format("GET /api/moves HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n",
                                      port_, reader_);
  std::vector<std::string> failed(kClients);
  std::latch go(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      for (int n = 0; n < 3 && failed[i].empty(); ++n) {
        clients[i]->send(ask);
        auto a = clients[i]->answer();
        if (!a) failed[i] = clients[i]->was_reset() ? "reset" : "no answer";
        else if (a->status != 200) failed[i] = a->status_line;
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failed[i], "") << "client " << i;
}

TEST_F(FrontDoor, AWorkflowIsImportedOverTheApiWithAReadToken) {
  json listed = body_of(call("GET", "/api/import_workflow", "", bearer(reader_)));
  EXPECT_EQ(listed["importers"], json::parse(R"([{"kind":"github","title":"GitHub Actions workflows"}])")) << listed;
  const std::string workflow =
      "on:\n  pull_request:\n  push:\n    branches: [main]\njobs:\n  test:\n    runs-on: ubuntu-latest\n"
      "    steps:\n      - uses: actions/setup-node@v4\n        with: {node-version: 20.x}\n"
      "      - run: echo ${{ secrets.NPM_TOKEN }}\n";
  auto r = call("POST", "/api/import_workflow",
                json{{"kind", "github"}, {"name", ""}, {"to", "main"}, {"text", workflow}}.dump(), bearer(reader_));
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = body_of(r);
  EXPECT_EQ(answer["checks"], 1);
  EXPECT_EQ(answer["unmapped"], 1);
  const std::string yaml = answer["yaml"].get<std::string>();
  EXPECT_TRUE(yaml.starts_with("# Imported from workflow.yml by `halvorix import github`.\n")) << yaml;
  EXPECT_NE(yaml.find("node20"), std::string::npos) << yaml;
  ASSERT_TRUE(answer["lines"].is_array());
  const json last = answer["lines"].back();
  EXPECT_EQ(last, json({{"file", "workflow.yml"},
                        {"line", 11},
                        {"text", "- run: echo ${{ secrets.NPM_TOKEN }}"},
                        {"how", "NOT MAPPED"},
                        {"note", "${{ secrets.NPM_TOKEN }}: secrets are not given to checks; left as written, so the "
                                 "step fails until it no longer needs it"}}))
      << answer["lines"];
  // Refusals are the op's ordinary failures.
  const std::pair<json, std::string> refused[] = {
      {json{{"kind", "GitHub"}, {"text", workflow}}, "`GitHub` is not an importer (github)"},
      {json{{"kind", "github"}, {"text", ""}}, "`text` is required"},
      {json{{"kind", "github"}, {"text", "on: push\njobs: {}\n"}},
       "no job runs on pull_request into main: a PR would merge untested (import a workflow that does, or add a check "
       "under `on.move`)"},
  };
  for (const auto& [args, error] : refused) {
    auto bad = call("POST", "/api/import_workflow", args.dump(), bearer(reader_));
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(body_of(bad)["error"], error) << bad.body;
  }
}

// ---- sign-in -------------------------------------------------------------------------------

// A password sign-in to a tenant by its Host, from one of a few loopback
// addresses; its status.
int sign_in_at(uint16_t port, const std::string& ca, std::string_view host, std::string_view user,
               std::string_view password, const char* from, std::string* retry_after = nullptr) {
  Client c(port, ca, 60000ms, from);
  if (!c.handshaken()) return -1;
  const std::string form = fmt::format("user={}&password={}", user, password);
  c.send(fmt::format("POST /login HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Sec-Fetch-Site: same-origin\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     host, form.size(), form));
  auto a = c.answer();
  if (!a) return -2;
  if (retry_after) *retry_after = a->header("Retry-After");
  return a->status;
}
int sign_in(uint16_t port, const std::string& ca, std::string_view tenant, std::string_view user,
            std::string_view password, const char* from, std::string* retry_after = nullptr) {
  return sign_in_at(port, ca, fmt::format("{}.{}", tenant, kDomain), user, password, from, retry_after);
}

TEST_F(FrontDoor, WrongPasswordsSentAtOnceAreBrakedByTenantAndName) {
  static const char* kFrom[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  std::latch go(60);
  std::vector<std::thread> threads;
  std::vector<int> statuses(60);
  for (int i = 0; i < 60; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      statuses[i] = sign_in(port_, ca_pem_, "acme", "bob", fmt::format("guess number {}", i), kFrom[i % 4]);
    });
  for (auto& t : threads) t.join();
  std::map<int, int> count;
  for (int s : statuses) count[s] += 1;
  // At most five were checked; the rest were held back before any check.
  EXPECT_LE(count[401], 5) << fmt::format("{}", count[401]);
  EXPECT_EQ(count[401] + count[429], 60);

  // Bob of zeta is another account: signing in there frees nothing of acme's.
  EXPECT_EQ(sign_in(port_, ca_pem_, "zeta", "bob", kPassword, "127.0.0.15"), 303);
  EXPECT_EQ(sign_in(port_, ca_pem_, "acme", "bob", kPassword, "127.0.0.15"), 429);
}

TEST_F(FrontDoor, ABrakedNameAnswers429WhicheverTenantWouldBeTriedNext) {
  // Five wrong tries hold acme's gina back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(port_, ca_pem_, "acme", "gina", fmt::format("guess {}", i), "127.0.0.16"), 401);
  EXPECT_EQ(sign_in(port_, ca_pem_, "acme", "gina", gina_password("acme"), "127.0.0.16"), 429);
  // Signing in without a tenant's Host tries every tenant: zeta's gina is
  // not tried in her place, whichever password is given.
  const std::string plain_host = fmt::format("127.0.0.1:{}", port_);
  EXPECT_EQ(sign_in_at(port_, ca_pem_, plain_host, "gina", gina_password("acme"), "127.0.0.17"), 429);
  EXPECT_EQ(sign_in_at(port_, ca_pem_, plain_host, "gina", gina_password("zeta"), "127.0.0.17"), 429);
  // zeta's own Host reaches zeta's gina alone, whose brake is her own.
  EXPECT_EQ(sign_in(port_, ca_pem_, "zeta", "gina", gina_password("zeta"), "127.0.0.17"), 303);
}

TEST_F(FrontDoor, SignInsSentAtOnceHoldAFewHashesInMemory) {
  const Memory before = memory_of(daemon_->pid());
  std::latch go(100);
  std::vector<std::thread> threads;
  std::vector<int> statuses(100);
  std::vector<std::string> retry(100);
  static const char* kFrom[] = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25"};
  for (int i = 0; i < 100; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Names without an account: each is checked against a hash all the same.
      statuses[i] = sign_in(port_, ca_pem_, "acme", fmt::format("nobody{}", i), "not a password at all", kFrom[i % 5],
                            &retry[i]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(statuses[i] == 401 || statuses[i] == 503) << statuses[i];
    if (statuses[i] == 503) {
      EXPECT_EQ(retry[i], "2");
    }
  }
  // A hash holds 19 MiB while it runs, and only as many run as there are
  // places (a process's processors); none of it stays.
  const Memory after = memory_of(daemon_->pid());
  const uint64_t places = password_hash_places();
  EXPECT_LT(after.peak_kib, before.rss_kib + (places + 4) * 20 * 1024) << places << " places";
  EXPECT_LT(after.rss_kib, before.rss_kib + 96 * 1024);
}

TEST_F(FrontDoor, TheOperatorsCookieIsASessionThatSignOutEnds) {
  Client in(port_);
  const std::string form = "token=" + run_.host;
  in.send(fmt::format("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Origin: https://127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                      form.size(), form));
  auto signed_in = in.answer();
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 303);
  std::map<std::string, std::string> cookies;
  for (const auto& [name, value] : signed_in->headers) {
    if (name != "Set-Cookie") continue;
    const size_t eq = value.find('=');
    cookies[value.substr(0, eq)] = value.substr(eq + 1, value.find(';') - eq - 1);
  }
  ASSERT_TRUE(cookies.contains("hvx_host"));
  const std::string session = cookies["hvx_host"];
  EXPECT_EQ(session.find(run_.host), std::string::npos);  // the token itself is in no cookie
  EXPECT_EQ(cookies["__Host-hvx_install"], session);
  const std::string cookie = fmt::format("hvx_host={0}; __Host-hvx_install={0}", session);

  // Raw requests: a redirect is an answer to look at, not to follow.
  auto send = [&](std::string_view method, std::string_view path, std::string_view body = {},
                  std::string_view extra = {}) {
    Client c(port_);
    c.send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n{}Content-Length: {}\r\n\r\n{}", method,
                       path, port_, cookie, extra, body.size(), body));
    auto a = c.answer();
    EXPECT_TRUE(a) << path;
    return a ? *a : web_fixture::Answer{};
  };
  EXPECT_EQ(send("GET", "/operator/health").status, 200);
  EXPECT_EQ(send("GET", "/install/machines").status, 200);
  // Signing out is a form of this site's page, with the sign-in's token.
  auto out = send("POST", "/operator/signout", "csrf=" + csrf_token_for(session),
                  fmt::format("Content-Type: application/x-www-form-urlencoded\r\nOrigin: http://127.0.0.1:{}\r\n", port_));
  EXPECT_EQ(out.status, 303) << out.body;
  // The old cookie opens nothing any more.
  auto after = send("GET", "/operator/health");
  EXPECT_EQ(after.status, 303);
  EXPECT_TRUE(after.header("Location").starts_with("/login")) << after.header("Location");
  EXPECT_EQ(send("GET", "/install/brain").status, 303);
  auto install = send("GET", "/install/machines");
  EXPECT_EQ(install.status, 303);
  EXPECT_TRUE(install.header("Location").starts_with("/login")) << install.header("Location");
}

// ---- the parser -------------------------------------------------------------------------

TEST_F(FrontDoor, ARequestHiddenInABodyIsNeverAnswered) {
  // Content-Length and Transfer-Encoding both: refused, closed, and the
  // request hidden in the body never reaches the router.
  Client raw(port_);
  const std::string hidden = "GET /api/ops HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + reader_ + "\r\n\r\n";
  raw.send(fmt::format("POST /api/poke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n{}",
                       reader_, 5 + hidden.size(), hidden));
  const std::string got = raw.rest();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << got;
}

// ---- the listener's bounds ------------------------------------------------------------

class FrontDoorBounds : public boot_fixture::TempDir {
 protected:
  fs::path home() { return dir / "home"; }
  uint16_t port_of(const DaemonProc& d) {
    const std::string& err = d.err();
    const size_t at = err.find(" on 127.0.0.1:");
    return static_cast<uint16_t>(std::stoi(err.substr(at + 14)));
  }
};

TEST_F(FrontDoorBounds, IdleConnectionsBeyondTheDescriptorsYieldToNewOnes) {
  // The daemon gets 128 descriptors; 300 idle connections come from ten
  // addresses, then one more asks /healthz.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  DaemonProc daemon(home(), {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << daemon.err();
  const uint16_t port = port_of(daemon);
  const std::string ca_key = slurp(home() / "tls" / "ca.key");

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    const std::string from = fmt::format("127.0.0.{}", 31 + i % 10);
    idle.push_back(std::make_unique<Client>(port, std::nullopt, 2000ms, from.c_str()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The daemon takes the 300 in turn, each evicting an older one whose
  // thread must close it first: on a busy machine that takes seconds, so
  // the answer is waited for with a long read limit.
  Client health(port, std::nullopt, 60000ms);
  health.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto a = health.answer();
  ASSERT_TRUE(a) << daemon.err();
  EXPECT_EQ(a->status, 200);
  // The daemon kept its threads bounded and said nothing of descriptors.
  // An evicted connection's thread ends just after its socket is closed
  // (late on a busy machine); one held per connection would stay for the
  // idle limit (30 s), far longer than this waits.
  const auto threads_below = [&](size_t bound) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    size_t threads = memory_of(daemon.pid()).threads;
    while (threads >= bound && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      threads = memory_of(daemon.pid()).threads;
    }
    return threads;
  };
  EXPECT_LT(threads_below(128), 128u);
  daemon.drain();
  EXPECT_EQ(daemon.err().find("Too many open files"), std::string::npos) << daemon.err();
  EXPECT_EQ(slurp(home() / "tls" / "ca.key"), ca_key);

  // Sixty idle from one peer, within its bound: one more from it is served,
  // and the threads stay within the descriptors' room.
  idle.clear();
  std::vector<std::unique_ptr<Client>> one_peer;
  for (int i = 0; i < 60; ++i) one_peer.push_back(std::make_unique<Client>(port, std::nullopt, 2000ms, "127.0.0.41"));
  Client last(port, std::nullopt, 60000ms, "127.0.0.41");
  last.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto mine = last.answer();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  EXPECT_LT(threads_below(90), 90u);
}

TEST_F(FrontDoorBounds, OverItsAddressBoundAClientIsAnswered503OnceNoKeptConnectionCanGo) {
  // The bound is a setting: eight connections an address here.
  DaemonProc daemon(home(), {{"HALVORIX_CONNECTIONS_PER_ADDRESS", "8"}});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << daemon.err();
  const uint16_t port = port_of(daemon);
  const std::string ca = slurp(home() / "tls" / "ca.crt");
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Eight kept alive after an answer each: a ninth takes the place of the
  // oldest, which the daemon closes, without a reset.
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(std::make_unique<Client>(port, std::nullopt, 30000ms, "127.0.0.42"));
    kept.back()->send(health);
    auto a = kept.back()->answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  Client ninth(port, std::nullopt, 30000ms, "127.0.0.42");
  ninth.send(health);
  auto served = ninth.answer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // One of the eight (the oldest the daemon counted as idle) comes to its
  // end: closed, not reset; the others stay open.
  std::vector<pollfd> fds;
  for (auto& k : kept) fds.push_back(pollfd{k->fd(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 30000), 1);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!fds[i].revents) continue;
    EXPECT_TRUE(kept[i]->closed_quietly()) << i;
    EXPECT_FALSE(kept[i]->was_reset()) << i;
  }

  // Eight in the middle of their requests: none may go, so the next is
  // answered 503 with Retry-After, whole, over its own protocol.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>(port, std::nullopt, 30000ms, "127.0.0.43"));
    busy.back()->send("GET /healthz HTTP/1.1\r\n");
  }
  // (Whether the daemon has read their first bytes yet or not: a
  // connection that has not had a request answered is never cut for its
  // address's bound.)
  for (bool tls : {false, true}) {
    Client over(port, tls ? std::optional(ca) : std::nullopt, 30000ms, "127.0.0.43");
    ASSERT_TRUE(!tls || over.handshaken());
    over.send(health);
    auto a = over.answer();
    ASSERT_TRUE(a) << tls << " " << over.was_reset();
    EXPECT_EQ(a->status, 503) << tls;
    EXPECT_EQ(a->header("Retry-After"), "1");
    EXPECT_TRUE(over.closed_quietly());
    EXPECT_FALSE(over.was_reset()) << tls;
  }
  // The eight go on and are answered.
  for (auto& b : busy) {
    b->send("Host: 127.0.0.1\r\n\r\n");
    auto a = b->answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
}

TEST_F(FrontDoorBounds, TheBindAskedForIsServedAndItsPortSaid) {
  DaemonProc six(home(), {}, {"daemon", "--bind", "[::1]:0"});
  ASSERT_TRUE(six.wait_for(" serving 0 tenant(s) on [::1]:")) << six.err();
  const std::string& err = six.err();
  const size_t at = err.find("on [::1]:") + 9;
  const std::string port = err.substr(at, err.find(';', at) - at);
  EXPECT_NE(err.find(fmt::format("; UI https://[::1]:{}\n", port)), std::string::npos) << err;
  // It answers on ::1, and 127.0.0.1 is not it.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(fd);
  Client v4(static_cast<uint16_t>(std::stoi(port)));
  EXPECT_FALSE(v4.connected());
}

}  // namespace halvorix::daemon::web_front_door_test
