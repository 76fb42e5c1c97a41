// Server time to render the busiest tenant pages from canned answers (no
// daemon, no network: only the page code): the merge queue page with 200
// waiting changes in 10 trains, and the front page of a tenant with 50
// repos. The counter `bytes` is the size of the page sent.

#include <benchmark/benchmark.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/front/front_page.hpp"
#include "ui/page_router.hpp"
#include "ui/queue/queue_page.hpp"

namespace {

using nlohmann::json;
using namespace halvorix;

constexpr uint64_t kNow = 1'700'000'000;

// A change waiting in a train: its place, the unit under test, its batch.
json waiting_change(const std::string& repo, const std::string& to, uint64_t number, uint64_t position,
                    uint64_t batch_size) {
  const std::string unit = fmt::format("{:040x}", number * 7919);
  json wait = {{"on", "train"},
               {"phase", "testing"},
               {"position", position},
               {"of", 20},
               {"unit", unit},
               {"unit_state", position <= batch_size ? "testing" : "waiting"},
               {"eta", kNow + 60 * position},
               {"eta_secs", 600}};
  return {{"repo", repo},
          {"from", fmt::format("feature/change-{}", number)},
          {"to", to},
          {"head", fmt::format("{:040x}", number)},
          {"change", number},
          {"url", fmt::format("https://forge.test/{}/pull/{}", repo, number)},
          {"state", "green"},
          {"why", "passed, waiting for its place in the merge queue"},
          {"author", fmt::format("dev{}", number % 17)},
          {"as_of", kNow - 30},
          {"wait", wait},
          {"batch", {{"id", fmt::format("b{}", position <= batch_size ? 1 : 2)},
                     {"position", position},
                     {"size", batch_size},
                     {"in_flight", position <= batch_size}}}};
}

json running_job(const std::string& repo, const std::string& to, const std::string& head, uint64_t id) {
  return {{"id", id},
          {"repo", repo},
          {"to", to},
          {"head", head},
          {"check", "test"},
          {"state", "running"},
          {"backend", "local"},
          {"started", kNow - 120},
          {"eta_secs", 300}};
}

struct Answers {
  json moves = json::array();
  json jobs = json::array();
  json repos = json::array();
};

// 10 repos with one train each, 20 changes in every train (4 in flight).
Answers ten_trains() {
  Answers a;
  uint64_t number = 100;
  for (int r = 0; r < 10; ++r) {
    const std::string repo = fmt::format("acme/service-{}", r);
    a.repos.push_back({{"name", repo}, {"forge", "github"}});
    for (uint64_t p = 1; p <= 20; ++p) {
      json m = waiting_change(repo, "main", ++number, p, 4);
      if (p == 1) a.jobs.push_back(running_job(repo, "main", m["wait"]["unit"], number));
      a.moves.push_back(std::move(m));
    }
  }
  return a;
}

// 50 repos, each with a short train, one red change and one testing alone.
Answers fifty_repos() {
  Answers a;
  uint64_t number = 100;
  for (int r = 0; r < 50; ++r) {
    const std::string repo = fmt::format("acme/repo-{}", r);
    a.repos.push_back({{"name", repo}, {"forge", "github"}});
    for (uint64_t p = 1; p <= 2; ++p) a.moves.push_back(waiting_change(repo, "main", ++number, p, 2));
    json red = waiting_change(repo, "main", ++number, 0, 0);
    red["state"] = "red";
    red["wait"] = {{"on", "red"}, {"failing", {"lint"}}};
    red.erase("batch");
    a.moves.push_back(red);
    json alone = waiting_change(repo, "main", ++number, 0, 0);
    alone["state"] = "judging";
    alone["first"] = "testing on its own";
    alone["wait"] = {{"on", "judging"}};
    alone.erase("batch");
    a.jobs.push_back(running_job(repo, "main", alone["head"], number));
    a.moves.push_back(alone);
  }
  return a;
}

ui::PageCtx ctx_over(const Answers& a) {
  ui::PageCtx ctx;
  ctx.op = [&a](std::string_view op, const json& args) -> Result<json> {
    if (op == "moves") {
      if (args.is_object() && args.contains("state")) {
        json picked = json::array();
        for (const auto& m : a.moves)
          if (m.value("state", "") == args["state"]) picked.push_back(m);
        return picked;
      }
      return a.moves;
    }
    if (op == "jobs") return a.jobs;
    if (op == "repos") return a.repos;
    if (op == "projects") return json::array();
    if (op == "tenant") return json{{"title", "Acme"}};
    if (op == "setup_checklist") return json{{"red", 0}};
    if (op == "alarms" || op == "questions" || op == "verdicts" || op == "landed") return json::array();
    return json::object();
  };
  ctx.user_name = "ann";
  ctx.tenant_id = "acme";
  ctx.version_text = "1.0.0";
  ctx.scopes = {"manage"};
  ctx.now = kNow;
  return ctx;
}

// Renders the page at `path` over the answers for as long as the benchmark
// runs; the counter `bytes` is the page's size.
void render(benchmark::State& state, const Answers& answers, std::string_view path) {
  const ui::PageCtx ctx = ctx_over(answers);
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ui::page_router(ctx, path, json::object(), false);
    bytes = page ? page->second.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_QueuePage200In10Trains(benchmark::State& state) { render(state, ten_trains(), "/queue"); }
BENCHMARK(BM_QueuePage200In10Trains)->Unit(benchmark::kMillisecond);

void BM_FrontPage50Repos(benchmark::State& state) { render(state, fifty_repos(), "/"); }
BENCHMARK(BM_FrontPage50Repos)->Unit(benchmark::kMillisecond);

void BM_ChangesPage200(benchmark::State& state) { render(state, ten_trains(), "/changes"); }
BENCHMARK(BM_ChangesPage200)->Unit(benchmark::kMillisecond);

}  // namespace
