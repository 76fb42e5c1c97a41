// The brain through the built `halvorix daemon`: a tenant's facts log of
// several thousand facts learned by the daemon's passes while more facts
// arrive, shown by `halvorix call brain`; the state file after a kill at
// any moment, and the same state learned again from the facts log alone
// after a restart, to the byte; a state file cut short kept aside, reported
// once and learned again; and the operators' pins across a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "brain/registry.hpp"
#include "brain/seed.hpp"
#include "brain/state.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/brain_jobs.hpp"
#include "daemon/tests/brain_models_installed.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/host_cli.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::brain_daemon_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uint64_t kDay = 86400;

brain::DecisionJob job(std::string change, int i) {
  brain::DecisionJob j;
  j.tenant = "acme";
  j.project = "web";
  j.repo = i % 2 ? "org/app" : "org/lib";
  j.change = std::move(change);
  j.check = fmt::format("test-{}", i % 3);
  j.script = "make test";
  j.demand.secs = 120;
  return j;
}

std::vector<brain::Offer> offers() { return testing_brain::lettered_offers(3); }

class BrainDaemonTest : public TempDir {
 protected:
  std::filesystem::path home() { return dir / "home"; }
  std::filesystem::path state_path() { return home() / "store" / "t" / "acme" / "brain" / "state.json"; }
  seam::TenantStore home_store() { return {*seam::parse_tenant_id("acme"), home_disk}; }

  void SetUp() override {
    TempDir::SetUp();
    put(home() / "store" / "t" / "acme" / "tenant.json", R"({"tenant":"acme"})");
    home_disk = std::make_shared<store::DiskStore>(home() / "store");
  }

  // A day and a half of a tenant's work, days before today: decisions made
  // by a brain of its own over a store of its own, their runs' ends and
  // outcomes, in time order.
  std::vector<core::Fact> past_work(int rounds) {
    auto scratch = std::make_shared<store::DiskStore>(dir / "scratch");
    std::atomic<uint64_t> now = core::now_unix_secs() / kDay * kDay - 3 * kDay + 3600;
    Brain maker(scratch, [&] { return now.load(); }, brain::board_models(), brain::side_models());
    const seam::TenantStore ts{*seam::parse_tenant_id("acme"), scratch};
    brain::SplitMix rng(11);
    for (int round = 0; round < rounds; ++round) {
      now += 400;
      std::vector<core::Fact> ends;
      for (int i = 0; i < 10; ++i) {
        const brain::DecisionJob j = job(fmt::format("c{}-{}", round, i), i);
        BrainDecision pick;
        pick.order = {0, 1, 2};
        pick.why = "rules";
        const BrainDecision d = maker.decide(j, offers(), pick);
        EXPECT_TRUE(d.note && !d.order.empty());
        testing_brain::RunEnd end = testing_brain::run_end(rng, now, round, i, j, d);
        ends.push_back(std::move(end.fact));
        maker.record_outcome(*d.note, j, end.backend, BrainOutcome{end.secs, true, true});
      }
      EXPECT_TRUE(core::append_facts(ts, ends));
      // Caught up, the brain asks every model and scores them all.
      if (round % 10 == 0) maker.rebuild("acme", 5000);
    }
    auto all = core::query_facts(ts, core::FactQuery{});
    EXPECT_TRUE(all) << all.error().to_string();
    return all ? *all : std::vector<core::Fact>{};
  }

  // `halvorix call` on the daemon's host.
  bound::Finished cli(const std::vector<std::string>& args) { return testing_cli::host_cli(home(), args); }
  json call(const std::vector<std::string>& args) {
    const bound::Finished done = cli(args);
    EXPECT_TRUE(done.success()) << done.err;
    return done.success() ? json::parse(done.out, nullptr, false) : json();
  }
  json brain_status() { return call({"call", "--tenant", "acme", "brain"}); }

  // The state file as the brain reads it back, when it reads.
  std::optional<brain::Restored> saved() {
    if (!std::filesystem::exists(state_path())) return std::nullopt;
    return brain::restore_brain_state(brain::board_models(), brain::side_models(), slurp(state_path()));
  }
  // Waits until the saved state has learned through the fact `id`, caught
  // up; gives its bytes.
  std::string wait_saved_through(DaemonProc& d, const std::string& id, std::chrono::seconds limit) {
    const bool done = daemon_proc::eventually(
        d,
        [&] {
          auto s = saved();
          return s && s->state.head.learned && s->state.head.learned->id == id && s->state.head.progress.caught_up;
        },
        limit, 250ms);
    EXPECT_TRUE(done) << d.err();
    return done ? slurp(state_path()) : std::string();
  }
  // The facts of today (the daemons' own: their models' installation and
  // queue samples) go, so that a later daemon learns only the past.
  void drop_todays_facts() {
    const std::string today = core::format_day(core::now_unix_secs());
    ASSERT_TRUE(seam::store_remove(home_store(), core::facts_day_key(today)));
    ASSERT_TRUE(seam::store_remove(home_store(), core::facts_compacted_key(today)));
  }

  std::shared_ptr<store::DiskStore> home_disk;
};

TEST_F(BrainDaemonTest, TheStateLearnedLiveIsTheStateRebuiltFromTheLogAfterARestart) {
  const std::vector<core::Fact> log = past_work(300);
  ASSERT_GE(log.size(), 9000u);
  // The first 200 rounds are there at the start; the rest arrive while the
  // daemon learns (each pass takes at most 5000 facts).
  const uint64_t split_at = log[6000].at;
  std::vector<core::Fact> first, rest;
  for (const core::Fact& f : log) (f.at < split_at ? first : rest).push_back(f);
  ASSERT_GT(first.size(), 5000u);
  ASSERT_TRUE(core::append_facts(home_store(), first));
  const std::string last_id = log.back().id;

  std::string learned_live;
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    ASSERT_TRUE(daemon_proc::eventually(
        daemon, [&] { return saved().has_value(); }, 120s, 250ms))
        << daemon.err();
    ASSERT_TRUE(core::append_facts(home_store(), rest));
    learned_live = wait_saved_through(daemon, last_id, 180s);
    ASSERT_FALSE(learned_live.empty());

    // Each seat with its champion, and the challengers' scores and
    // evidence.
    const json status = brain_status();
    EXPECT_EQ(status["tenant"], "acme");
    EXPECT_EQ(status["progress"]["caught_up"], true);
    EXPECT_EQ(status["watermark"]["id"], last_id);
    for (const char* seat : {"place", "duration", "green", "class", "value"}) {
      const json& q = status["questions"][seat];
      ASSERT_TRUE(q.is_object()) << seat;
      EXPECT_TRUE(q["champion"].is_string()) << seat;
      EXPECT_TRUE(q["tenant"]["challengers"].is_array()) << seat;
    }
    for (const char* seat : {"place", "duration"}) {
      const json& q = status["questions"][seat];
      EXPECT_GT(q["units"].get<uint64_t>(), 1000u) << seat;
      ASSERT_FALSE(q["models"].empty()) << seat;
      for (const auto& [name, score] : q["models"].items()) {
        EXPECT_GT(score["units"].get<uint64_t>(), 0u) << seat << " " << name;
        EXPECT_TRUE(score["mean_loss"].is_number()) << seat << " " << name;
      }
    }
    const json& place = status["questions"]["place"]["tenant"];
    ASSERT_FALSE(place["challengers"].empty()) << place;
    for (const json& c : place["challengers"]) {
      EXPECT_TRUE(c["model"].is_string()) << c;
      EXPECT_GT(c["units"].get<uint64_t>(), 0u) << c;
      EXPECT_TRUE(c["mean_loss"].is_number() && c["mean_loss_champion"].is_number()) << c;
      EXPECT_TRUE(c["log_e"].is_number() && c["log_threshold"].is_number()) << c;
    }
    EXPECT_EQ(daemon.err().find("brain: "), std::string::npos) << daemon.err();
    daemon.kill_now();
  }
  EXPECT_EQ(slurp(state_path()), learned_live);

  // Without its state file the brain learns the log again; a kill right
  // after its first pass leaves no file or a whole one, and the next daemon
  // goes on from it to the same bytes.
  std::filesystem::remove(state_path());
  drop_todays_facts();
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    ASSERT_TRUE(daemon_proc::eventually(
        daemon, [&] { return !brain_status()["watermark"].is_null(); }, 120s, 250ms))
        << daemon.err();
    daemon.kill_now();
  }
  if (std::filesystem::exists(state_path())) {
    const auto cut = saved();
    ASSERT_TRUE(cut) << "a kill left a state file that does not read";
    EXPECT_FALSE(cut->state.head.progress.caught_up);
  }
  drop_todays_facts();
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    EXPECT_EQ(wait_saved_through(daemon, last_id, 180s), learned_live);
    EXPECT_EQ(daemon.err().find("brain: "), std::string::npos) << daemon.err();
  }
}

// A model's installation is one fact in the log however often the daemon
// starts: a start before the brain has learned it finds the fact there, and
// once the board knows the models installed no start writes it again.
TEST_F(BrainDaemonTest, AModelsInstallationIsOneFactHoweverOftenTheDaemonStarts) {
  // Every line of the log, as the days' files hold them.
  const auto installed = [&] {
    std::map<std::string, int> n;
    for (const std::string& day : core::list_fact_days(home_store()).value_or(std::vector<std::string>{}))
      for (const core::Fact& f : core::read_facts_day(home_store(), day).value_or(core::FactsDay{}).facts)
        if (f.kind == "brain_model" && core::fact_data_str(f, "event") == "installed") ++n[f.id];
    return n;
  };
  const auto starts = [&](int n) {
    for (int i = 0; i < n; ++i) {
      DaemonProc daemon(home(), {});
      ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
      // The tenant's brain is loaded (the status asks it) before the kill.
      EXPECT_EQ(brain_status()["tenant"], "acme");
      daemon.kill_now();
    }
  };
  const auto once_each = [&] {
    const auto facts = installed();
    EXPECT_EQ(facts.size(), brain::board_models().size());
    for (const auto& [id, n] : facts) EXPECT_EQ(n, 1) << id;
  };
  starts(2);
  once_each();
  // The brain learned them: its board knows the models installed.
  brain::BrainState learned = brain::fresh_brain_state(brain::board_models(), brain::side_models());
  testing_brain::fold_installed_models(learned, core::now_unix_secs());
  put(state_path(), brain::brain_state_text(learned));
  starts(2);
  once_each();
}

TEST_F(BrainDaemonTest, AStateCutShortIsKeptAsideReportedOnceAndLearnedAgainAndPinsStay) {
  const std::vector<core::Fact> log = past_work(20);
  ASSERT_TRUE(core::append_facts(home_store(), log));
  const std::string cut = R"({"head":{"learned":{"at":1,"id":"x"},"progress":)";
  put(state_path(), cut);
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    const std::string learned = wait_saved_through(daemon, log.back().id, 120s);
    ASSERT_FALSE(learned.empty());
    EXPECT_EQ(slurp(home() / "store" / "t" / "acme" / "state" / "unreadable" / "brain" / "state.json"), cut);
    const std::string said =
        "brain: acme's brain/state.json does not read, so the brain learns again from the facts log (its bytes are "
        "kept in state/unreadable/brain/state.json): ";
    const size_t at = daemon.err().find(said);
    EXPECT_NE(at, std::string::npos) << daemon.err();
    EXPECT_EQ(daemon.err().find(said, at + 1), std::string::npos) << daemon.err();

    const json pinned = call({"call", "brain_pin", R"({"question":"place","tenant":"acme","why":"hold the rules"})"});
    ASSERT_EQ(pinned["pins"].size(), 1u) << pinned;
    EXPECT_EQ(call({"call", "brain_slice", R"({"share":0.1,"why":"measure sooner"})"})["share"], 0.1);
  }
  {
    DaemonProc daemon(home(), {});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    const json status = brain_status();
    ASSERT_EQ(status["pins"].size(), 1u) << status;
    EXPECT_EQ(status["pins"][0]["why"], "hold the rules");
    EXPECT_EQ(status["pins"][0]["question"], "place");
    EXPECT_EQ(status["slice"]["share"], 0.1);
    EXPECT_EQ(status["watermark"]["id"], log.back().id);
    EXPECT_EQ(status["rebuild"], nullptr);
    // A repo and a check add the duration champion's estimate of its next
    // run; a repo alone adds nothing.
    const json timed = call({"call", "--tenant", "acme", "brain", "--repo", "org/app", "--check", "test-1"});
    ASSERT_TRUE(timed["estimate"].is_object()) << timed["estimate"];
    EXPECT_TRUE(timed["estimate"]["model"].is_string()) << timed["estimate"];
    EXPECT_GT(timed["estimate"]["duration_secs"].get<double>(), 0) << timed["estimate"];
    EXPECT_FALSE(call({"call", "--tenant", "acme", "brain", "--repo", "org/app"}).contains("estimate"));
    // The operators' view: every tenant's status, the pins and the slice.
    const json all = call({"call", "brain_all"});
    ASSERT_EQ(all["tenants"].size(), 1u) << all;
    EXPECT_EQ(all["tenants"][0]["tenant"], "acme");
    EXPECT_EQ(all["tenants"][0]["watermark"]["id"], log.back().id);
    ASSERT_EQ(all["pins"].size(), 1u) << all;
    EXPECT_EQ(all["pins"][0]["why"], "hold the rules");
    EXPECT_EQ(all["slice"]["share"], 0.1);
    EXPECT_EQ(daemon.err().find("does not read"), std::string::npos) << daemon.err();
  }
}

}  // namespace halvorix::daemon::brain_daemon_test
