// Every read op of a tenant, called as a token holder calls it (the whole
// call path: scope, compute view, the arm, the reviewed view, the shaping),
// on a tenant of 100 repos and 10,000 open moves (100 a repo, in a mix of
// states), loaded as a started service loads its stored moves. One
// benchmark an op, registered from the op table, so an op added to the table
// is measured without a line here.
//
// Counters: p50_ms, p99_ms, max_ms (per answer) and bytes (the answer as
// text). The target is a p99 under 20 ms for each. Each op is measured
// three ways: its tree (what MCP is given), `/tree_text` (the tree written
// compact) and `/text` (call_op_text, as the API answers: an op's text arm
// where it has one, else the tree written), and twice as MCP answers a
// tools/call: `/mcp_tree` (the result built from the tree and written) and
// `/mcp` (as MCP answers now: built around the text arm's bytes where the op
// has one).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "seam/store.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_read_ops {

using namespace halvorix;
using namespace halvorix::daemon;

constexpr int kRepos = 100;
constexpr int kMovesEach = 100;

std::string repo_name(int i) { return fmt::format("acme/app-{:03}", i); }

MoveView move_of(int repo, int n, uint64_t now) {
  static constexpr std::string_view kStates[] = {"queued", "waiting", "judging", "green", "red"};
  MoveView m;
  m.repo = repo_name(repo);
  m.from = fmt::format("feature-{:03}", n);
  m.to = "main";
  m.head = fmt::format("{:040x}", static_cast<uint64_t>(repo) * 1000 + static_cast<uint64_t>(n) + 1);
  m.change = static_cast<uint64_t>(n + 1);
  m.url = fmt::format("https://github.com/{}/pull/{}", m.repo, n + 1);
  m.state = std::string(kStates[static_cast<size_t>(n) % std::size(kStates)]);
  m.why = m.state == "red" ? "lint is red" : m.state == "green" ? "green: lands with the next train" : "behind 3 moves for main";
  m.author = fmt::format("dev-{}", n % 17);
  m.as_of = now;
  return m;
}

// The tenant: its registry, stored moves and backends, and the service
// started on them.
struct Install {
  halvorix::testing::TempDir dir{"hx-read-ops-bench"};
  Home home;
  ServiceHandle service;
  OpContext ctx;
  TokenHolder reader;

  Install() {
    home = std::move(*open_home_store(dir.path() / "home"));
    (void)add_tenant(home, "acme");
    const seam::TenantStore ts{*seam::parse_tenant_id("acme"), home.store};
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int r = 0; r < kRepos; ++r) {
      auto repo = new_repo(repo_name(r));
      repo->forge = GithubForge{"https://127.0.0.1:9"};
      repo->targets = {"main"};
      (void)save_repo(ts, *repo, std::nullopt);
      std::vector<MoveView> moves;
      for (int n = 0; n < kMovesEach; ++n) moves.push_back(move_of(r, n, now));
      (void)seam::store_write(ts, moves_key(repo_name(r)), move_views_json(moves));
    }
    std::ofstream(home.path / "backends.yaml") << "backends:\n  box: {kind: local, run_as: ci, workdir: /w}\n";
    service = start_tenant_service(*seam::parse_tenant_id("acme"), home.path, home.store, ForgeClientFactory{});
    ctx = OpContext{service, home.secrets, CallerVia::token};
    reader.id = "t0";
    reader.who = "ann";
    reader.scopes = {TokenScope::read};
  }
};

Install& install() {
  static Install* made = new Install();
  return *made;
}

// The simplest arguments of a read op that names a repo, a change or a
// text; the one repo and change of the install named throughout.
nlohmann::json args_of(const OpSpec& op) {
  nlohmann::json args = nlohmann::json::object();
  for (const OpParam& p : op.params) {
    if (p.name == "repo") args["repo"] = repo_name(42);
    else if (p.name == "from" && p.required) args["from"] = op.name == "branch_file" ? "main" : "feature-007";
    else if (p.name == "check" && p.required) args["check"] = "lint";
    else if (p.name == "to" && p.required) args["to"] = "main";
    else if (p.name == "text" && p.required) args["text"] = "to: main\nchecks:\n  lint: {run: make lint}\n";
    else if (p.name == "wait") args["wait"] = 0;
    else if (p.required && p.type == "string") args[std::string(p.name)] = "x";
  }
  return args;
}

// How an answer is taken: as the tree MCP is given, the tree written as
// text (the road of an op without a text arm), or as the API writes it
// (call_op_text, compact: the op's text arm when it has one).
enum class Road : uint8_t { tree, tree_text, text, mcp_tree, mcp };

void read_op(benchmark::State& state, const OpSpec* op, Road road) {
  Install& at = install();
  const nlohmann::json args = args_of(*op);
  std::vector<double> ms;
  size_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    bool ok = true;
    HttpResponse mcp;
    if (road == Road::mcp) {
      mcp = mcp_tenant_tool_call(1, at.ctx, at.reader, op->name, args);
    } else if (road == Road::mcp_tree) {
      mcp = compact_json_response(200, mcp_tool_result(1, op->name, call_op(at.ctx, at.reader, op->name, args)));
    } else if (road == Road::text) {
      auto answer = call_op_text(at.ctx, at.reader, op->name, args, false);
      ok = answer.has_value();
      if (ok) got = answer->size();
    } else {
      auto answer = call_op(at.ctx, at.reader, op->name, args);
      ok = answer.has_value();
      if (ok && road == Road::tree_text) got = base::json_compact(*answer).size();
      else if (ok) got = answer->dump().size();
    }
    auto end = std::chrono::steady_clock::now();
    if (road == Road::mcp || road == Road::mcp_tree) {
      // A tool error is a refusal; the look for it is not timed, letting the
      // answer go is (as the other roads let theirs go).
      ok = mcp.body.find("\"isError\":true") == std::string::npos;
      got = mcp.body.size();
      const auto looked = std::chrono::steady_clock::now();
      mcp = HttpResponse{};
      end += std::chrono::steady_clock::now() - looked;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    if (ok) bytes = got;
    else failed = true;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["bytes"] = static_cast<double>(bytes);
  // A refusal (an op that needs more than the simplest arguments) is
  // measured too, and said.
  if (failed) state.SetLabel("refused");

}

// Every wired tenant op of scope `read` that only reads.
const bool registered = [] {
  for (const OpSpec& op : op_table()) {
    if (op_class(op) != OpClass::tenant || op.scope != TokenScope::read || !op_wired(op) || !op_only_reads(op))
      continue;
    for (const auto& [suffix, road] : {std::pair{"", Road::tree}, std::pair{"/tree_text", Road::tree_text},
                                        std::pair{"/text", Road::text}, std::pair{"/mcp_tree", Road::mcp_tree},
                                        std::pair{"/mcp", Road::mcp}})
      benchmark::RegisterBenchmark(fmt::format("BM_ReadOp100Repos10kMoves/{}{}", op.name, suffix).c_str(),
                                   [spec = &op, road](benchmark::State& st) { read_op(st, spec, road); })
          ->Iterations(100)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  }
  return true;
}();

}  // namespace bench_daemon_read_ops
