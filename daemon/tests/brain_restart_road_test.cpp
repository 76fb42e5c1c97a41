// The brain of the built `halvorix daemon` across a kill -9: a pull
// request's check placed by the brain over a tenant's past work, the daemon
// killed, its state file gone, and the next daemon's learning pass building
// the same file again from the facts log; the next pull request's check is
// then decided as the last one before the kill was, and `halvorix call
// brain` answers with the ledger of what the past decisions cost and the
// rest of the status.

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "brain/state.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::brain_restart_road_test {

using check_jobs_road_test::call_here;
using daemon_proc::DaemonProc;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kDay = 86400;
constexpr const char* kBackend = "halvorix-1";

class BrainRestartRoadTest : public check_jobs_road_test::CheckJobsRoadTest {
 protected:
  std::filesystem::path state_path() const { return home() / "store" / "t" / "acme" / "brain" / "state.json"; }

  // Three days back, 120 runs of acme/app's "test" placed by a brain of its
  // own on this install's compute, with their ends and outcomes; every fact
  // it wrote, in time order.
  std::vector<core::Fact> past_work() {
    auto scratch = std::make_shared<store::DiskStore>(dir / "scratch");
    uint64_t now = core::now_unix_secs() / kDay * kDay - 3 * kDay + 3600;
    Brain maker(scratch, [&] { return now; }, brain::board_models(), brain::side_models());
    const seam::TenantStore scratch_ts{*seam::parse_tenant_id("acme"), scratch};
    brain::Offer here;
    here.backend = kBackend;
    here.run_secs = 30;
    here.start_latency = 1;
    brain::SplitMix rng(5);
    for (int i = 0; i < 120; ++i) {
      now += 300;
      brain::DecisionJob j;
      j.tenant = "acme";
      j.project = "acme/app";
      j.repo = "acme/app";
      j.change = fmt::format("{:040x}", i + 1);
      j.check = "test";
      j.script = "true";
      j.demand.secs = 30;
      BrainDecision pick;
      pick.order = {0};
      pick.why = "rules";
      const BrainDecision d = maker.decide(j, std::span<const brain::Offer>(&here, 1), pick);
      EXPECT_TRUE(d.note);
      const double secs = std::round(20 * std::exp(0.2 * rng.normal()));
      core::Fact end = core::new_fact("check_end", now + 30);
      end.id = fmt::format("usage:past:{}", i);
      end.repo = j.repo;
      end.data = json{{"check", j.check}, {"backend", kBackend}, {"outcome", "green"}, {"stop", "completed"},
                      {"seconds", secs},  {"decision", *d.note}, {"kind", "check"}};
      EXPECT_TRUE(core::append_fact(scratch_ts, end));
      now += 30;
      maker.record_outcome(*d.note, j, kBackend, BrainOutcome{secs, true, true});
    }
    auto all = core::query_facts(scratch_ts, core::FactQuery{});
    EXPECT_TRUE(all) << all.error().to_string();
    return all ? *all : std::vector<core::Fact>{};
  }

  // The state file as the brain reads it back, when it reads.
  std::optional<brain::Restored> saved() const {
    std::error_code ec;
    if (!std::filesystem::exists(state_path(), ec)) return std::nullopt;
    return brain::restore_brain_state(brain::board_models(), brain::side_models(), slurp(state_path()));
  }
  // The state file's bytes once the daemon has saved a state caught up
  // through the fact `id`.
  std::string saved_through(DaemonProc& d, const std::string& id) {
    const bool done = eventually(
        d,
        [&] {
          auto s = saved();
          return s && s->state.head.learned && s->state.head.learned->id == id && s->state.head.progress.caught_up;
        },
        120s);
    EXPECT_TRUE(done) << d.err();
    return done ? slurp(state_path()) : std::string();
  }
  // The first decision the brain recorded for the pull request from
  // `branch` (the job's change).
  std::optional<json> decision_of(DaemonProc& d, const std::string& branch) {
    std::optional<json> found;
    const bool seen = eventually(d, [&] {
      for (const json& f : train_road::facts_of(home(), "brain_decision"))
        if (f["data"]["job"].value("change", "") == branch && (!found || f["at"] < (*found)["at"])) found = f["data"];
      return found.has_value();
    });
    EXPECT_TRUE(seen) << d.err();
    return found;
  }
  json brain_status() {
    const bound::Finished done = call_here(home(), {"brain"});
    EXPECT_TRUE(done.success()) << done.err;
    return done.success() ? json::parse(done.out, nullptr, false) : json();
  }
};

// What makes two decisions of the same question the same: where and why
// they placed it, and what each model guessed from what it had learned.
inline json decided(const json& d) {
  json models = json::object();
  for (const auto& [name, m] : d["models"].items()) {
    json kept = json::object();
    for (const char* k : {"abstained", "guesses", "learned", "order", "pick", "why"})
      if (m.contains(k)) kept[k] = m[k];
    models[name] = std::move(kept);
  }
  return json{{"acted", d["acted"]},   {"order", d["order"]},         {"decided_by", d["decided_by"]},
              {"reason", d["reason"]}, {"champion", d["champion"]},   {"models", std::move(models)},
              {"check", d["check"]},   {"allowed", d["explore"]["allowed"]}};
}

TEST_F(BrainRestartRoadTest, AfterAKillTheStateIsRebuiltFromTheFactsAndTheNextDecisionIsTheSame) {
  const std::vector<core::Fact> log = past_work();
  ASSERT_GE(log.size(), 360u);
  ASSERT_TRUE(core::append_facts(ts(), log));
  const std::string last_id = log.back().id;
  backends(2);
  const std::string branch_file = "to: main\ndeadline: 2m\nchecks:\n  test: {run: 'true'}\n";
  add_repo("acme/app", {{"first", branch_file}, {"second", branch_file}, {"third", branch_file}});
  hold_landings("acme/app");

  std::string learned;
  json before, status_before;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    learned = saved_through(*daemon, last_id);
    ASSERT_FALSE(learned.empty());
    // The first run of the check gives its expected length to the next.
    for (const char* branch : {"first", "second"}) {
      const std::string head = open_pull("acme/app", branch);
      const std::optional<json> d = decision_of(*daemon, branch);
      ASSERT_TRUE(d) << branch;
      before = *d;
      EXPECT_EQ(before["acted"], kBackend) << before.dump();
      ASSERT_TRUE(eventually(*daemon, [&] { return ci_state("acme/app", head) == "success"; }, 120s))
          << daemon->err();
    }
    status_before = brain_status();
    daemon->kill_now();
  }
  // The state is learned again from the facts log alone.
  ASSERT_TRUE(std::filesystem::remove(state_path()));
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    EXPECT_EQ(saved_through(*daemon, last_id), learned);
    open_pull("acme/app", "third");
    const std::optional<json> d = decision_of(*daemon, "third");
    ASSERT_TRUE(d);
    EXPECT_NE((*d)["decision"], before["decision"]);
    EXPECT_EQ(decided(*d), decided(before));

    // The status of the brain rebuilt, through `halvorix call`: the ledger
    // holds the past decisions, each run's cost, wait and time, as before
    // the kill.
    const json status = brain_status();
    EXPECT_EQ(status["tenant"], "acme");
    EXPECT_EQ(status["watermark"]["id"], last_id);
    EXPECT_EQ(status["progress"]["caught_up"], true);
    EXPECT_TRUE(status["rebuild"].is_null());
    EXPECT_EQ(status["champion"], before["champion"]);
    EXPECT_TRUE(status["models"].is_array() && !status["models"].empty()) << status.dump();
    EXPECT_TRUE(status["learners"].is_array() && !status["learners"].empty()) << status.dump();
    const json& money = status["questions"]["place"]["money"];
    ASSERT_TRUE(money.is_object()) << status["questions"].dump();
    const json& here = money["backends"][kBackend];
    ASSERT_TRUE(here.is_object()) << money.dump();
    EXPECT_EQ(here["decisions"], 120) << money.dump();
    EXPECT_EQ(here["judged"], 120) << money.dump();
    EXPECT_GT(here["run_secs_each"].get<double>(), 0) << money.dump();
    // With one offer a decision is never one of the slice's, which alone
    // prices the policies.
    EXPECT_EQ(money["policies"], json::object()) << money.dump();
    EXPECT_EQ(money, status_before["questions"]["place"]["money"]);
    EXPECT_EQ(daemon->err().find("brain: "), std::string::npos) << daemon->err();
  }
}

}  // namespace halvorix::daemon::brain_restart_road_test
