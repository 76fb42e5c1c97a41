// Server time to render the busiest tenant pages from canned answers (no
// daemon, no network: only the page code): the merge queue page with 200
// waiting changes in 10 trains, and the front page of a tenant with 50
// repos; a move page of 50 checks whose red check has a 10 MB log (the log
// view shows its tail, cut by the `log` operation's own code on each
// request); and the listing pages with 1,000 rows (the unshipped and setup
// pages among them). The counter `bytes` is the size of the page sent.

#include <benchmark/benchmark.h>

#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/gzip.hpp"
#include "daemon/api/log_ops.hpp"
#include "ui/front/front_page.hpp"
#include "ui/operator/operator_frame.hpp"
#include "ui/page_router.hpp"
#include "ui/queue/queue_page.hpp"

namespace {

using nlohmann::json;
using namespace halvorix;

// Builds canned JSON answers, hands them to the page code through an `op` callback, and times how
// long a page takes to render. The fixture functions make the data before the timed loop; a
// context then routes each operation the page asks for to that data, and the router returns the
// HTML. The callbacks hold references to the fixtures, so the data must outlive the context.
// Copying an answer out of a callback is part of the measured time. All ages and etas are counted
// from this one fixed time, so the data is the same in every run.
constexpr uint64_t kNow = 1'700'000'000;

// A change waiting in a train: its place, the unit under test, its batch.
json waiting_change(const std::string& repo, const std::string& to, uint64_t number, uint64_t position,
                    uint64_t batch_size) {
  // The factor keeps the unit's id apart from the change's head, which is the plain number: change
  // 101 has head ...65 and unit ...c344b, both padded with zeros to 40 hex digits.
  const std::string unit = fmt::format("{:040x}", number * 7919);
  // Places up to `batch_size` are under test and the rest wait. With a batch of 4, place 3 is
  // `testing` in batch b1 and place 5 is `waiting` in b2. The eta moves out a minute per place,
  // while `eta_secs` and the train length of 20 are fixed; a caller with a longer train overwrites
  // `of`.
  json wait = {{"on", "train"},
               {"phase", "testing"},
               {"position", position},
               {"of", 20},
               {"unit", unit},
               {"unit_state", position <= batch_size ? "testing" : "waiting"},
               {"eta", kNow + 60 * position},
               {"eta_secs", 600}};
  // Starts as a green change in a train. Callers that want another kind overwrite `state` and
  // `wait` and erase `batch`.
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

// `head` is the commit under test: the train's unit for a change in a train, or the change's own
// head when it is tested alone. The job began two minutes before kNow and has five minutes left.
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

// The store behind ctx_over, one field for each operation that has real data. `costs` stays an
// empty object unless a fixture fills it.
struct Answers {
  json moves = json::array();
  json jobs = json::array();
  json repos = json::array();
  json costs = json::object();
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
      // Only the first place of a train gets a job, tied to the commit through the unit id, which
      // makes 10 jobs for 200 changes. It has to be read from `m` before `m` is moved away below.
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
    // With a batch of 2 both places count as testing, so no change in these trains is left
    // waiting.
    for (uint64_t p = 1; p <= 2; ++p) a.moves.push_back(waiting_change(repo, "main", ++number, p, 2));
    // Place 0 and batch size 0 are only fillers: the train's `wait` is replaced and `batch` is
    // erased before the change is stored.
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
    // A change tested alone has no train unit, so its job carries the change's own head. Over 50
    // repos this makes 200 changes and 50 jobs.
    a.jobs.push_back(running_job(repo, "main", alone["head"], number));
    a.moves.push_back(alone);
  }
  return a;
}

// The callback keeps a reference to `a`, so the answers must live as long as the returned context.
// It can be called any number of times, since each call returns a copy and leaves the fixture as
// it was.
ui::PageCtx ctx_over(const Answers& a) {
  ui::PageCtx ctx;
  ctx.op = [&a](std::string_view op, const json& args) -> Result<json> {
    if (op == "moves") {
      // A `state` argument narrows the list to changes whose state is equal to it; without one the
      // whole list is copied.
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
    if (op == "costs") return a.costs;
    if (op == "projects") return json::array();
    if (op == "tenant") return json{{"title", "Acme"}};
    if (op == "setup_checklist") return json{{"red", 0}};
    if (op == "alarms" || op == "questions" || op == "verdicts" || op == "landed") return json::array();
    // Any other operation gets an empty object and not an error, so a page that asks for more than
    // the fixture holds still gets an answer. The contexts further down return an error instead.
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
// runs; the counter `bytes` is the page's size, `sent` its size gzipped as
// the web server sends it to a browser. With `gzipped` each round also
// compresses the page, so the time is the server's whole work for it.
void render(benchmark::State& state, const Answers& answers, std::string_view path, bool gzipped = false) {
  // Built once, outside the loop. `answers` is usually a temporary made in the caller's argument,
  // and it lives until this function returns, which covers every use of the context.
  const ui::PageCtx ctx = ctx_over(answers);
  std::string html;
  for (auto _ : state) {
    auto page = ui::page_router(ctx, path, json::object(), false);
    // A failed render leaves `html` as it was, so a `bytes` of 0 means that no round produced a
    // page.
    if (page) html = std::move(page->second);
    if (gzipped) benchmark::DoNotOptimize(core::gzip_bytes(html));
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(html.size());
  // Compressed once more after the loop, so `sent` is reported even when `gzipped` is false,
  // without adding to the time.
  state.counters["sent"] = static_cast<double>(core::gzip_bytes(html).size());
}

void BM_QueuePage200In10Trains(benchmark::State& state) { render(state, ten_trains(), "/queue"); }
BENCHMARK(BM_QueuePage200In10Trains)->Unit(benchmark::kMillisecond);

// This fixture also comes to 200 changes, four for each repo, but over 50 repos instead of 10.
void BM_FrontPage50Repos(benchmark::State& state) { render(state, fifty_repos(), "/"); }
BENCHMARK(BM_FrontPage50Repos)->Unit(benchmark::kMillisecond);

// Uses the same answers as BM_QueuePage200In10Trains, so a difference between the two comes from
// the pages and not from the data.
void BM_ChangesPage200(benchmark::State& state) { render(state, ten_trains(), "/changes"); }
BENCHMARK(BM_ChangesPage200)->Unit(benchmark::kMillisecond);

// 1,000 open changes over 10 repos, each with a title, its forge link and a
// cost: in every repo 60 in its train (8 of them testing in its batch), 10
// testing on their own, 10 red, 10 in a conflict, 5 drafts and 5
// superseded; the page at its default, every change listed.
Answers thousand_changes() {
  Answers a;
  json by_change = json::array();
  uint64_t number = 1000;
  for (int r = 0; r < 10; ++r) {
    const std::string repo = fmt::format("acme/service-{}", r);
    a.repos.push_back({{"name", repo}, {"forge", "github"}});
    for (uint64_t k = 0; k < 100; ++k) {
      // Place k + 1 with a batch of 8 puts k = 0 to 7 in the tested batch and k = 8 to 59 behind
      // it. `of` is then set to 60, the real length of this train.
      json m = waiting_change(repo, "main", ++number, k + 1, 8);
      m["wait"]["of"] = 60;
      m["title"] = fmt::format("Make the {} handler retry on a timeout ({})", k, number);
      // From k = 60 on the change is in no train, so the train's `wait` and `batch` go first. The
      // branches below then fill `wait` for the judging and red changes; conflicts, drafts and
      // superseded changes keep the empty object.
      if (k >= 60) {
        m.erase("batch");
        m["wait"] = json::object();
      }
      if (k >= 60 && k < 70) {
        m["state"] = "judging";
        m["wait"] = {{"on", "judging"}, {"eta", kNow + 300 + k}};
        // `m` still holds its head and branch here. The job also gets the branch as `move`, which
        // running_job does not set.
        a.jobs.push_back(running_job(repo, "main", m["head"], number));
        a.jobs.back()["move"] = m["from"];
      } else if (k >= 70 && k < 80) {
        m["state"] = "red";
        m["wait"] = {{"on", "red"}, {"failing", {"lint", "unit", "e2e", "docs"}}};
        m["why"] = "Failed on its own: unit broke; it rejoins once it passes";
      } else if (k >= 80 && k < 90) {
        m["state"] = "conflict";
        m["why"] = "conflict (2 files) in src/retry.rs, src/timeout.rs";
      } else if (k >= 90 && k < 95) {
        m["state"] = "draft";
      } else if (k >= 95) {
        m["state"] = "superseded";
        m["why"] = fmt::format("superseded by #{} (carries it)", number + 1);
      } else if (k < 8) {
        a.jobs.push_back(running_job(repo, "main", m["wait"]["unit"], number));
      }
      // Needs `from`, so it must come before `m` is moved into the list. The change is named as
      // branch, arrow, target, such as `feature/change-1001→main`, and its cost rises with k from
      // 12,345 to 1,234,500.
      by_change.push_back({{"repo", repo}, {"move", fmt::format("{}→main", m["from"].get<std::string>())},
                           {"cost", 12'345 * (k + 1)}});
      a.moves.push_back(std::move(m));
    }
  }
  a.costs = {{"by_change", by_change}};
  return a;
}

void BM_ChangesPage1000(benchmark::State& state) {
  // The argument 0 times rendering alone and 1 adds the compression, over the same 1,000 changes;
  // the label tells the two results apart.
  render(state, thousand_changes(), "/changes", state.range(0) == 1);
  state.SetLabel(state.range(0) == 1 ? "rendered and gzipped" : "rendered");
}
BENCHMARK(BM_ChangesPage1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The operator's Queue page over 1,000 units of 10 tenants on a shared pool
// of 3 backends: in every tenant 60 wait for room (a third of them with a
// detail beside the reason) and 40 run there; 10 more per tenant run on the
// tenant's own backend and are not listed. Each tenant's `jobs` answer is its
// own, as the daemon gives it.
struct SharedQueue {
  std::vector<std::string> tenants;
  // Both maps are keyed by the names in `tenants`, and the callback looks a tenant up in one or
  // the other.
  std::map<std::string, json, std::less<>> jobs;
  std::map<std::string, json, std::less<>> capacity;
};

SharedQueue thousand_shared_units() {
  SharedQueue q;
  uint64_t number = 1000;
  for (int t = 0; t < 10; ++t) {
    const std::string tenant = fmt::format("tenant-{:02}", t);
    q.tenants.push_back(tenant);
    // The tenant's own box has kind `own`, and the three pools have kind `compute` under names
    // that are the same for every tenant. That is how units of different tenants come to share a
    // backend.
    json backends = json::array({{{"kind", "own"}, {"backend", fmt::format("{}-box", tenant)}}});
    for (int b = 0; b < 3; ++b) backends.push_back({{"kind", "compute"}, {"backend", fmt::format("shared-pool-{}", b)}});
    q.capacity[tenant] = {{"backends", backends}};
    json jobs = json::array();
    // Of 110 jobs, k = 0 to 59 are queued, 60 to 99 run on a shared pool and 100 to 109 run on the
    // tenant's own box. The page should list the first 100, which makes 1,000 units over 10
    // tenants out of 1,100 jobs.
    for (uint64_t k = 0; k < 110; ++k) {
      ++number;
      // The multiplication scatters `elapsed` over 0 to 5,399 seconds in a way that repeats from
      // run to run: job 1001 gets 5119 and job 1002 gets 2238. Some units are therefore past their
      // expected time and others are not.
      json job = {{"repo", fmt::format("{}/service-{}", tenant, k % 10)},
                  {"change", number},
                  {"move", fmt::format("feature/change-{}→main", number)},
                  {"check", k % 2 ? "unit" : "e2e"},
                  {"elapsed", (number * 7919) % 5400},
                  {"expected", 600 + k}};
      if (k < 60) {
        job["state"] = "queued";
        job["position"] = k + 1;
        job["why"] = "no room on the shared compute";
        // Twenty of the 60 queued jobs get a detail; k = 3 reads `6 units ahead on shared-pool-0`.
        if (k % 3 == 0) job["detail"] = fmt::format("{} units ahead on shared-pool-{}", k + 3, k % 3);
      } else {
        job["state"] = "running";
        job["backend"] = k < 100 ? fmt::format("shared-pool-{}", k % 3) : fmt::format("{}-box", tenant);
      }
      jobs.push_back(std::move(job));
    }
    q.jobs[tenant] = std::move(jobs);
  }
  return q;
}

void BM_SharedQueuePage1000(benchmark::State& state) {
  // Declared before the context, whose callback refers to it, and built outside the timed loop.
  const SharedQueue q = thousand_shared_units();
  const bool gzipped = state.range(0) == 1;
  ui::OperatorCtx ctx;
  ctx.tenants = q.tenants;
  ctx.op = [&q](std::string_view op, const json& args) -> Result<json> {
    const std::string tenant = args.value("tenant", "");
    // Picks the capacity map for every operation that is not `jobs`, so the check on the next line
    // has to come before the lookup; otherwise an unknown operation would be answered with
    // capacity data.
    const auto& answers = op == "jobs" ? q.jobs : q.capacity;
    if (op != "jobs" && op != "capacity") return fail("`{}` is not available in this build", op);
    const auto it = answers.find(tenant);
    // A tenant that is not in the fixture is an error, not an empty queue.
    if (it == answers.end()) return fail("no tenant {}", tenant);
    return it->second;
  };
  ctx.who = "ops";
  ctx.now = kNow;
  std::string html;
  for (auto _ : state) {
    auto page = ui::operator_router(ctx, "/operator/queue", json::object());
    if (page) html = std::move(page->second);
    if (gzipped) benchmark::DoNotOptimize(core::gzip_bytes(html));
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(html.size());
  state.counters["sent"] = static_cast<double>(core::gzip_bytes(html).size());
  state.SetLabel(gzipped ? "rendered and gzipped" : "rendered");
}
BENCHMARK(BM_SharedQueuePage1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- the move page and the listings ------------------------------------------------------

// A log of about `bytes` bytes, its lines like a test run's, with a failing
// test and an error near its end.
std::string big_log(size_t bytes) {
  std::string out;
  // The loop tests the size before it appends, so the log can pass `bytes` by up to one line. The
  // extra 200 bytes hold that overshoot and the two closing lines without a new allocation.
  out.reserve(bytes + 200);
  for (uint64_t i = 0; out.size() < bytes; ++i)
    out += fmt::format("test suite::case_{} ... \x1b[32mok\x1b[0m <{}> in {} ms\n", i, i % 7, i % 113);
  // Written last, so the failure lies in the tail of the log. The lines above carry colour codes
  // and angle brackets, which the page cannot copy into HTML as they are.
  out += "test suite::it_fails ... FAILED\nerror: 1 test failed\n";
  return out;
}

void BM_MovePage50ChecksWith10MBLog(benchmark::State& state) {
  const std::string log = big_log(10u << 20);
  json checks = json::array();
  // Only check-7 is red, and it alone names a failed test; the verdict built below lists the same
  // check under `reds`.
  for (int i = 0; i < 50; ++i)
    checks.push_back({{"check", fmt::format("check-{}", i)}, {"result", i == 7 ? "red" : "green"}, {"log", true},
                      {"failed", i == 7 ? json::array({"suite::it_fails"}) : json::array()}});
  const json view = {{"repo", "acme/app"}, {"from", "feature"}, {"to", "main"}, {"state", "red"},
                     {"head", std::string(40, 'a')}, {"change", 12}, {"wait", {{"on", "red"}}}};
  const json move = {{"move", view},
                     {"verdicts", {{{"head", std::string(40, 'a')}, {"green", false}, {"reds", {"check-7"}}, {"at", kNow}}}}};
  ui::PageCtx ctx;
  ctx.op = [&](std::string_view op, const json& args) -> Result<json> {
    if (op == "move") return move;
    // `log` has two forms. With a `check` it returns the text of that check's log, and without one
    // it returns the list of checks, so the narrower case must be tested first.
    if (op == "log" && args.contains("check")) {
      // Run again on every call over the whole 10 MB string, so its cost is part of the measured
      // time whenever the page asks for a check's log.
      const daemon::LogTail tail = daemon::tail_of_log(log, 200, args.value("full", false));
      return json{{"lines", tail.lines}, {"truncated", tail.truncated}, {"log", tail.text},
                  {"failed", {"suite::it_fails"}}};
    }
    if (op == "log") return json{{"to", "main"}, {"head", std::string(40, 'a')}, {"checks", checks}};
    if (op == "flakes" || op == "moves") return json::array();
    return fail("`{}` is not available in this build", op);
  };
  ctx.scopes = {"operate"};
  ctx.now = kNow;
  // Argument 0 opens the `checks` tab and 1 the `logs` tab of the same move, and the label shows
  // which was timed.
  const std::string tab = state.range(0) == 0 ? "checks" : "logs";
  const json query = {{"repo", "acme/app"}, {"from", "feature"}, {"tab", tab}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ui::page_router(ctx, "/move", query, false);
    // Set anew each round, so the counter describes the last one and is 0 if that render failed.
    bytes = page ? page->second.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetLabel(tab);
}
BENCHMARK(BM_MovePage50ChecksWith10MBLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One listing page over 1,000 rows of its one operation.
void render_listing(benchmark::State& state, std::string_view path, const json& query, std::string_view op, json rows) {
  // `rows` is whatever the operation answers, which for some pages is an object with the rows
  // inside it. It is taken by value and the callback refers to this copy, which lives until the
  // function returns.
  ui::PageCtx ctx;
  ctx.op = [&](std::string_view name, const json&) -> Result<json> {
    // Tested before the fixed answers below, so a page whose own operation is `jobs` gets its rows
    // and not the empty list.
    if (name == op) return rows;
    if (name == "projects" || name == "moves" || name == "jobs" || name == "join_tokens") return json::array();
    // Answered only when the listing is of `jobs`; for the other listings `capacity` is an error
    // like any unknown operation.
    if (name == "capacity" && op == "jobs") return json{{"backends", json::array()}};
    return fail("`{}` is not available in this build", name);
  };
  ctx.scopes = {"manage"};
  ctx.now = kNow;
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ui::page_router(ctx, path, query, false);
    bytes = page ? page->second.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_WorkPage1000Reds(benchmark::State& state) {
  json rows = json::array();
  // Every third row, from the first, has a null holder and the others are held by `bot`, while
  // every 17th is stale. Both kinds of holder therefore turn up among the stale rows.
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"repo", "acme/app"}, {"from", fmt::format("fix-{}", i)}, {"to", "main"}, {"at", kNow - i},
                    {"items", {{{"check", "lint"}}, {{"check", "unit"}}}}, {"holder", i % 3 ? json("bot") : json()},
                    {"stale", i % 17 == 0}});
  render_listing(state, "/work", json{{"show", "all"}}, "work", rows);
}
BENCHMARK(BM_WorkPage1000Reds)->Unit(benchmark::kMillisecond);

void BM_QuestionsTab1000(benchmark::State& state) {
  json rows = json::array();
  // Odd rows carry a ruling and even rows a null one, 500 of each. The question has a heading and
  // a list in it, so its text is more than one plain line.
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"id", fmt::format("q-{}", i)}, {"repo", "acme/app"}, {"from", "fix"}, {"asked_by", "bot"},
                    {"at", kNow - i}, {"ruling", i % 2 ? json("yes") : json()},
                    {"question", "# Fixing lint\nShould I do one of these:\n- keep it,\n- drop it, or\n- rename it."}});
  render_listing(state, "/work", json{{"tab", "questions"}, {"all", "1"}}, "questions", rows);
}
BENCHMARK(BM_QuestionsTab1000)->Unit(benchmark::kMillisecond);

void BM_MachinesPage1000(benchmark::State& state) {
  json rows = json::array();
  // Each machine has 16 GiB with 3 GiB free. The total does not fit in 32 bits, hence the unsigned
  // long long literals.
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"name", fmt::format("m-{}", i)}, {"id", fmt::format("h{}", i)}, {"status", "online"},
                    {"state", "active"}, {"running", i % 4}, {"cpus", 8}, {"memory", 17179869184ull},
                    {"memory_free", 3221225472ull}, {"labels", {{"arch", "x86"}}}, {"last_seen", kNow - 5}});
  render_listing(state, "/machines", json::object(), "hosts", rows);
}
BENCHMARK(BM_MachinesPage1000)->Unit(benchmark::kMillisecond);

void BM_UnshippedPage1000(benchmark::State& state) {
  json items = json::array();
  // Odd rows are `merged` and even rows `releasing`, which gives the 500 of each that the answer
  // below states.
  for (int i = 0; i < 1000; ++i)
    items.push_back({{"stage", i % 2 ? "merged" : "releasing"}, {"change", i}, {"branch", fmt::format("fix-{}", i)},
                     {"repo", "acme/app"}, {"head", fmt::format("{:040x}", i)}, {"state", "landed"}, {"to", "main"},
                     {"age_secs", 600 + i}, {"blocks", {{"kind", "capacity"}, {"why", "busy"}, {"turn", {{"why", "ops"}}}}}});
  // The totals are written by hand, not counted from `items`, so they must be changed along with
  // the loop above.
  const json answer = {{"total", 1000},
                       {"labels", {{{"stage", "merged"}, {"label", "Merged"}}, {{"stage", "releasing"}, {"label", "Releasing"}}}},
                       {"stages", {{"merged", 500}, {"releasing", 500}}},
                       {"repos", {{"acme/app", {{"total", 1000}, {"items", items}}}}}};
  render_listing(state, "/unshipped", json::object(), "unshipped", answer);
}
BENCHMARK(BM_UnshippedPage1000)->Unit(benchmark::kMillisecond);

void BM_SetupPage1000(benchmark::State& state) {
  json rows = json::array();
  // Rows 0, 3, 6 and so on are `unset` and the rest `ok`; each row carries a fix with an operation
  // and a button label, whatever its state.
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"id", fmt::format("item-{}", i)}, {"title", "Webhook"}, {"state", i % 3 ? "ok" : "unset"},
                    {"why", "run `halvorix call webhook_sync`"}, {"choice", "webhooks"},
                    {"fix", {{"op", "webhook_sync"}, {"label", "Register"}}}});
  render_listing(state, "/settings/setup", json::object(), "setup_checklist", json{{"red", 333}, {"rows", rows}});
}
BENCHMARK(BM_SetupPage1000)->Unit(benchmark::kMillisecond);

void BM_BackendsPage1000Jobs(benchmark::State& state) {
  json rows = json::array();
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"repo", "acme/app"}, {"move", fmt::format("fix-{}", i)}, {"to", "main"}, {"check", "lint"},
                    {"state", i % 2 ? "running" : "queued"}, {"elapsed", 30}, {"expected", 60}, {"backend", "box"}});
  // The operation is `jobs`, so render_listing also answers `capacity`, with no backends in it.
  render_listing(state, "/backends", json::object(), "jobs", rows);
}
BENCHMARK(BM_BackendsPage1000Jobs)->Unit(benchmark::kMillisecond);

void BM_ReleasesPage1000(benchmark::State& state) {
  json releases = json::array();
  // The times agree with each other: row 90 landed 90 seconds before kNow, went live at kNow and
  // reports 90 seconds from landing to live. Row 0 has a delay of zero.
  for (int i = 0; i < 1000; ++i)
    releases.push_back({{"commit", fmt::format("{:040x}", i)}, {"to", "main"}, {"repo", "acme/app"}, {"landed", kNow - i},
                        {"changes", {i, i + 1}}, {"live", kNow}, {"landed_to_live_secs", i},
                        {"steps", {{{"step", "deploy"}, {"state", "done"}}}}});
  render_listing(state, "/releases", json::object(), "releases", json{{"releases", releases}});
}
BENCHMARK(BM_ReleasesPage1000)->Unit(benchmark::kMillisecond);

void BM_OperatorTenantsPage1000(benchmark::State& state) {
  ui::OperatorCtx ctx;
  json tenants = json::array();
  for (int i = 0; i < 1000; ++i) {
    // The name goes into the context first and is then read back for the row, so the tenant list
    // and the overview always hold the same names.
    ctx.tenants.push_back(fmt::format("tenant-{:04}", i));
    tenants.push_back({{"tenant", ctx.tenants.back()}, {"open_prs", i % 9}, {"testing", 1}, {"waiting_on_compute", 0},
                       {"reds", i % 3}, {"alarms", 0}, {"spend_24h", 1234567}, {"share_permille", i % 1000},
                       {"running_shared", 2}, {"starved", i % 50 == 0}, {"starved_why", "waited past p90"}});
  }
  const json answer = {{"tenants", tenants}, {"errors", json::object()}};
  ctx.op = [&](std::string_view op, const json&) -> Result<json> {
    // The 1,000 rows come from `install_overview`; `tenants` is a separate operation and answers
    // an empty list.
    if (op == "install_overview") return answer;
    if (op == "tenants") return json::array();
    return fail("`{}` is not available in this build", op);
  };
  ctx.who = "ops";
  ctx.now = kNow;
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ui::operator_router(ctx, "/operator/tenants", json::object());
    bytes = page ? page->second.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OperatorTenantsPage1000)->Unit(benchmark::kMillisecond);


void BM_AnalysisPage1000Days(benchmark::State& state) {
  json days = json::array(), changes = json::array();
  // The day of the month stops at 28, so every month has it. Month and day together repeat every
  // 84 rows, and the repo name, new in each row, keeps the rows distinct.
  for (int i = 0; i < 1000; ++i) {
    days.push_back({{"day", fmt::format("2026-{:02}-{:02}", i % 12 + 1, i % 28 + 1)}, {"repo", fmt::format("acme/r{}", i)},
                    {"verdicts", i}, {"reds", i % 7}, {"landings", i % 5}, {"push_to_verdict", {{"p50", 60 + i}}}});
    changes.push_back({{"repo", "acme/app"}, {"change", fmt::format("{:040x}", i)}, {"origin", "push"}, {"queued", i}});
  }
  // One answer carries both lists, so the page is given 1,000 days and 1,000 changes.
  render_listing(state, "/analysis", json::object(), "metrics",
                 json{{"facts", 100000}, {"total", {{"push_to_verdict", {{"n", 1000}, {"p50", 90}, {"p90", 600}}}}},
                      {"days", days}, {"changes", changes}});
}
BENCHMARK(BM_AnalysisPage1000Days)->Unit(benchmark::kMillisecond);

void BM_FactsView1000(benchmark::State& state) {
  json facts = json::array();
  for (int i = 0; i < 1000; ++i)
    facts.push_back({{"at", kNow - i}, {"kind", "verdict"}, {"repo", "acme/app"}, {"change", fmt::format("{:040x}", i)},
                     {"actor", "engine"}, {"source", "live"}, {"confidence", "exact"},
                     {"data", {{"red", i % 2 == 0}, {"check", "lint"}, {"minutes", i}, {"why", std::string(80, 'x')}}}});
  // The same path as BM_AnalysisPage1000Days, but with a `change` in the query, and the rows are
  // served under `facts` instead of `metrics`.
  render_listing(state, "/analysis", json{{"change", "abc"}}, "facts", json{{"facts", facts}});
}
BENCHMARK(BM_FactsView1000)->Unit(benchmark::kMillisecond);

void BM_AutofixPage1000(benchmark::State& state) {
  json rows = json::array();
  // Each signature is unique, so no two rows are the same failure. The 200-character sample makes
  // the rows long, and the counts start at 0 in the first row.
  for (int i = 0; i < 1000; ++i)
    rows.push_back({{"signature", fmt::format("test-failure:{}", i)}, {"label", "your CI: autofix on"}, {"occurrences", i},
                    {"changes", i % 9}, {"minutes_wasted", i}, {"minutes_lost", i + 3}, {"sample", {std::string(200, 'e')}},
                    {"note", "on our roadmap"}, {"feedback", {{"right", 1}, {"wrong", 2}}}});
  render_listing(state, "/autofix", json::object(), "autofix", json{{"autofix", true}, {"not_yet", rows}});
}
BENCHMARK(BM_AutofixPage1000)->Unit(benchmark::kMillisecond);

// Every one of the 10 tenants answers the same 1,000 jobs, so the page lists
// 10,000 units (5,000 waiting, 5,000 running): ten times the size of
// BM_SharedQueuePage1000, whose tenants answer 100 units each.
void BM_OperatorQueuePage1000(benchmark::State& state) {
  ui::OperatorCtx ctx;
  json jobs = json::array();
  for (int i = 0; i < 1000; ++i)
    jobs.push_back({{"state", i % 2 ? "queued" : "running"}, {"repo", "acme/app"}, {"change", i}, {"move", "fix"},
                    {"check", "lint"}, {"backend", "pool"}, {"position", i}, {"elapsed", (i * 7919) % 3600},
                    {"expected", 600}, {"why", "no room on pool"}});
  for (int i = 0; i < 10; ++i) ctx.tenants.push_back(fmt::format("tenant-{}", i));
  ctx.op = [&](std::string_view op, const json&) -> Result<json> {
    if (op == "jobs") return jobs;
    // Given for every operation other than `jobs`. The pool has kind `compute` and the name that
    // the jobs carry as their backend, which makes them units on shared compute and not on a
    // tenant's own box.
    return json{{"backends", {{{"kind", "compute"}, {"backend", "pool"}}}}};
  };
  ctx.now = kNow;
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ui::operator_router(ctx, "/operator/queue", json::object());
    bytes = page ? page->second.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OperatorQueuePage1000)->Unit(benchmark::kMillisecond);

}  // namespace
