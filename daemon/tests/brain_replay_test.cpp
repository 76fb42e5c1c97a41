// The learning pass's batches (bounded, day by day, a tie of times broken by
// the id, the last two minutes left for later) and the status of a tenant
// never asked anything. A tenant's state file written by other model
// versions, or missing a model's saved state: the stored state answers while a replay learns from
// the first day beside it, and the replay takes over once caught up, the
// champion it finds without evidence of its own leaving the live one in its
// seat. And a store that refuses the state file: the brain goes on in
// memory and says so.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/registry.hpp"
#include "core/facts_log.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;

// The disk store, with the writes of state files refused while `refuse`.
class RefusingStore final : public seam::Store {
 public:
  explicit RefusingStore(std::filesystem::path dir) : disk_(std::move(dir)) {}
  Result<std::optional<seam::Bytes>> read(std::string_view key) override { return disk_.read(key); }
  Status write(std::string_view key, std::string_view bytes) override {
    if (refuse && key.ends_with("brain/state.json")) return fail("No space left on device");
    return disk_.write(key, bytes);
  }
  Status append(std::string_view key, std::string_view line) override { return disk_.append(key, line); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return disk_.list(prefix); }
  Status remove(std::string_view key) override { return disk_.remove(key); }
  Result<bool> exists(std::string_view key) override { return disk_.exists(key); }
  bool refuse = false;

 private:
  store::DiskStore disk_;
};

class BrainReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-brain-replay");
    store = std::make_shared<RefusingStore>(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  seam::TenantStore ts() { return {*seam::parse_tenant_id("acme"), store}; }
  std::shared_ptr<Brain> new_brain() {
    return std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  }
  // A day's runs of one check, a day ago.
  void runs(int n) {
    std::vector<core::Fact> log;
    for (int i = 0; i < n; ++i) {
      core::Fact end = core::new_fact("check_end", now - 86400 + 60 * i);
      end.id = fmt::format("usage:r{:03}", i);
      end.repo = "org/app";
      end.data = json{{"check", "test"}, {"backend", i % 2 ? "a" : "b"}, {"outcome", "green"}, {"stop", "completed"},
                      {"seconds", 100 + i}};
      log.push_back(end);
    }
    ASSERT_TRUE(core::append_facts(ts(), log));
  }
  std::string state_text() { return **seam::store_read(ts(), "brain/state.json"); }
  static std::string bayes_identity() {
    for (const brain::RegistryEntry& e : brain::board_models())
      if (e.name == "bayes") return brain::identity_of(*e.make());
    return {};
  }
  // Whether a status's rows name the model.
  static bool has_row(const json& rows, std::string_view name) {
    for (const json& r : rows)
      if (r["name"] == name) return true;
    return false;
  }

  std::filesystem::path dir;
  std::shared_ptr<RefusingStore> store;
  std::atomic<uint64_t> now{1'700'000'000};
};

// The state without how far its passes went: what the facts taught.
std::string learned_part(const std::string& text) {
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(text);
  v["head"].erase("progress");
  return v.dump();
}

TEST_F(BrainReplayTest, ATenantNeverAskedAndATenantWithoutFacts) {
  auto brain = new_brain();
  json st = brain->status("acme");
  EXPECT_EQ(st["tenant"], "acme");
  EXPECT_EQ(st["watermark"], nullptr);
  EXPECT_EQ(st["state"], "not started");
  EXPECT_EQ(st["swaps"], json::array());
  EXPECT_EQ(st["rebuild"], nullptr);
  EXPECT_EQ(st["champion"], "baseline");
  brain->rebuild("acme", 5000);
  st = brain->status("acme");
  EXPECT_EQ(st["state"], "caught up (no facts yet)");
  EXPECT_EQ(st["progress"]["caught_up"], true);
  EXPECT_EQ(st["progress"]["through"], nullptr);
  EXPECT_TRUE(*seam::store_exists(ts(), "brain/state.json"));
}

TEST_F(BrainReplayTest, PassesOf5000FactsOverThreeDaysLearnEachFactOnce) {
  // 4000 facts a day on the three days before today, three at each time:
  // a pass ends within a time shared by facts of other ids.
  const uint64_t today = now / 86400 * 86400;
  std::vector<core::Fact> log;
  for (int day = 0; day < 3; ++day)
    for (int i = 0; i < 4000; ++i) {
      core::Fact end = core::new_fact("check_end", today - (3 - day) * 86400 + 3600 + 10 * (i / 3));
      end.id = fmt::format("usage:{}:{:04}", day, 3999 - i);
      end.repo = "org/app";
      end.data = json{{"check", fmt::format("test-{}", i % 7)}, {"backend", i % 3 ? "a" : "b"},
                      {"outcome", i % 11 ? "green" : "red"}, {"stop", "completed"}, {"seconds", 60 + i % 50}};
      log.push_back(std::move(end));
    }
  ASSERT_TRUE(core::append_facts(ts(), log));
  auto brain = new_brain();
  // The days kept: from the mark's day (all of them at first) to today's,
  // which holds the installation just recorded.
  const std::vector<std::tuple<bool, uint64_t, uint64_t>> passes{{false, 1, 4}, {false, 1, 3}, {true, 2, 2}};
  for (const auto& [caught_up, done, total] : passes) {
    brain->rebuild("acme", 5000);
    const json p = brain->status("acme")["progress"];
    EXPECT_EQ(p["caught_up"], caught_up) << p;
    EXPECT_EQ(p["days_done"], done) << p;
    EXPECT_EQ(p["days_total"], total) << p;
  }
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "usage:2:0000");
  // One pass over the same log learns the same.
  const seam::TenantStore other{*seam::parse_tenant_id("other"), store};
  ASSERT_TRUE(core::append_facts(other, log));
  auto whole = new_brain();
  whole->rebuild("other", 20000);
  EXPECT_EQ(learned_part(brain::brain_state_text(brain->tenant_brain("acme")->live)),
            learned_part(brain::brain_state_text(whole->tenant_brain("other")->live)));
}

TEST_F(BrainReplayTest, AFactOfTheLastTwoMinutesWaitsForALaterPass) {
  runs(5);
  core::Fact late = core::new_fact("check_end", now - 60);
  late.id = "usage:late";
  late.repo = "org/app";
  late.data = json{{"check", "test"}, {"backend", "a"}, {"outcome", "green"}, {"stop", "completed"}, {"seconds", 70}};
  ASSERT_TRUE(core::append_fact(ts(), late));
  auto brain = new_brain();
  brain->rebuild("acme", 5000);
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "usage:r004");
  now += 120;
  brain->rebuild("acme", 5000);
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "usage:late");
}

// An empty file, an empty object (its members missing) and text after the
// state: each is a fresh state, its bytes kept aside, with no replay.
TEST_F(BrainReplayTest, AFileThatDoesNotReadIsAFreshState) {
  runs(5);
  new_brain()->rebuild("acme", 5000);
  const std::string whole = state_text();
  ASSERT_TRUE(brain::restore_brain_state(brain::board_models(), brain::side_models(), whole));
  for (const std::string& text : {std::string(), std::string("{}"), whole + " x"}) {
    ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", text));
    ::testing::internal::CaptureStderr();
    const json st = new_brain()->status("acme");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st["watermark"], nullptr) << text;
    EXPECT_EQ(st["state"], "not started") << text;
    EXPECT_EQ(st["rebuild"], nullptr) << text;
    EXPECT_EQ(**seam::store_read(ts(), "state/unreadable/brain/state.json"), text);
    EXPECT_TRUE(said.starts_with("brain: acme's brain/state.json does not read, so the brain learns again from the "
                                 "facts log"))
        << said;
  }
}

TEST_F(BrainReplayTest, AStateOfOtherVersionsAnswersWhileAReplayLearnsAndTheReplayTakesOverKeepingTheLiveChampion) {
  runs(30);
  {
    auto first = new_brain();
    first->rebuild("acme", 5000);
    // The stored board seats bayes on place, on no evidence the facts hold.
    TenantBrain& tb = *first->tenant_brain("acme");
    brain::seat_mut(tb.live.board, brain::DecisionType::place).tenant.champion = "bayes";
    ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", brain::brain_state_text(tb.live)));
  }
  // The file names another version of bayes.
  const std::string current = bayes_identity();
  ASSERT_FALSE(current.empty());
  std::string text = state_text();
  const std::string other = current.substr(0, current.find('@')) + "@999";
  const size_t at = text.find('"' + current + '"');
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, current.size(), other);
  ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", text));

  auto second = new_brain();
  json st = second->status("acme");
  ASSERT_TRUE(st["rebuild"].is_object()) << st["rebuild"];
  EXPECT_EQ(st["rebuild"]["learned_through"], nullptr);
  EXPECT_NE(st["rebuild"]["models"].dump().find('"' + current + '"'), std::string::npos) << st["rebuild"];
  // The stored state answers without the model it cannot load, from where
  // it had learned to.
  EXPECT_EQ(st["watermark"]["id"], "usage:r029");
  EXPECT_FALSE(has_row(st["models"], "bayes"));
  EXPECT_EQ(st["champion"], "bayes");
  // The replay has learned nothing yet: it is how far the tenant is.
  EXPECT_EQ(second->learned_through("acme"), 0u);

  // One pass: the replay catches up and takes over; its own seat for place
  // (the baseline, on no evidence) gives way to the live champion.
  now += 60;
  second->rebuild("acme", 5000);
  st = second->status("acme");
  EXPECT_EQ(st["rebuild"], nullptr);
  EXPECT_EQ(st["watermark"]["id"], "usage:r029");
  EXPECT_TRUE(has_row(st["models"], "bayes"));
  EXPECT_EQ(st["champion"], "bayes");
  EXPECT_EQ(st["questions"]["place"]["tenant"]["diverged"],
            fmt::format("a rebuild at {} found baseline without evidence of its own; bayes kept", now.load()));
  EXPECT_TRUE(second->take_swaps("acme").empty());
  EXPECT_EQ(second->learned_through("acme"), std::nullopt);
  // The file now names the versions that built it: a restart has no replay.
  EXPECT_NE(state_text().find('"' + current + '"'), std::string::npos);
  EXPECT_EQ(new_brain()->status("acme")["rebuild"], nullptr);
}

// A replay that seated a changed model on evidence of its own brings the
// swap with it: reported once, from the live champion.
TEST_F(BrainReplayTest, AReplaysOwnSwapOnEvidenceIsReportedFromTheLiveChampion) {
  runs(5);
  auto brain = new_brain();
  brain->rebuild("acme", 5000);
  TenantBrain& tb = *brain->tenant_brain("acme");
  ASSERT_EQ(brain::champion_of(tb.live.board, brain::DecisionType::place, ""), "baseline");
  {
    std::lock_guard lock(tb.replay_mu);
    tb.replay = brain::fresh_brain_state(brain::board_models(), brain::side_models());
    brain::seat_mut(tb.replay->board, brain::DecisionType::place).tenant.champion = "bayes";
    brain::Swap won;
    won.question = brain::DecisionType::place;
    won.from = "pers";
    won.to = "bayes";
    won.reason = "e-detector";
    won.at = 5;
    won.trigger = "usage:r004";
    won.evidence.units = 12;
    tb.replay->board.swaps.push_back(won);
  }
  now += 60;
  brain->rebuild("acme", 5000);
  EXPECT_EQ(brain->status("acme")["rebuild"], nullptr);
  EXPECT_EQ(brain::champion_of(tb.live.board, brain::DecisionType::place, ""), "bayes");
  const std::vector<SwapNote> notes = brain->take_swaps("acme");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].question, "place");
  EXPECT_EQ(notes[0].from, "baseline");
  EXPECT_EQ(notes[0].to, "bayes");
  EXPECT_EQ(notes[0].evidence["units"], 12);
  EXPECT_TRUE(brain->take_swaps("acme").empty());
}

TEST_F(BrainReplayTest, AModelWithoutItsSavedStateIsLeftOutUntilTheReplayTakesOver) {
  runs(20);
  new_brain()->rebuild("acme", 5000);
  nlohmann::ordered_json file = nlohmann::ordered_json::parse(state_text());
  ASSERT_EQ(file["models"].erase("bayes"), 1u);
  ASSERT_TRUE(seam::store_write(ts(), "brain/state.json", file.dump()));

  auto again = new_brain();
  json st = again->status("acme");
  ASSERT_TRUE(st["rebuild"].is_object());
  EXPECT_FALSE(has_row(st["models"], "bayes"));
  EXPECT_EQ(st["models"][0]["name"], "baseline");
  EXPECT_EQ(st["watermark"]["id"], "usage:r019");
  now += 60;
  again->rebuild("acme", 5000);
  st = again->status("acme");
  EXPECT_EQ(st["rebuild"], nullptr);
  EXPECT_TRUE(has_row(st["models"], "bayes"));
}

TEST_F(BrainReplayTest, AStoreThatRefusesTheStateKeepsTheBrainLearningInMemory) {
  runs(20);
  store->refuse = true;
  auto brain = new_brain();
  ::testing::internal::CaptureStderr();
  brain->rebuild("acme", 10);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "brain: acme's state is kept in memory only (No space left on device)\n");
  EXPECT_FALSE(*seam::store_exists(ts(), "brain/state.json"));
  // It goes on learning where it was, and writes once the store takes it.
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "usage:r009");
  store->refuse = false;
  brain->rebuild("acme", 10);
  EXPECT_EQ(brain->status("acme")["watermark"]["id"], "usage:r019");
  auto restored = brain::restore_brain_state(brain::board_models(), brain::side_models(), state_text());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state.head.learned->id, "usage:r019");
}

}  // namespace
}  // namespace halvorix::daemon
