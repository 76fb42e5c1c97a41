// A tenant's state file written by other model versions, or missing a
// model's saved state: the stored state answers while a replay learns from
// the first day beside it, and the replay takes over once caught up, the
// champion it finds without evidence of its own leaving the live one in its
// seat. And a store that refuses the state file: the brain goes on in
// memory and says so.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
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
