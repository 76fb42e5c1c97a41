// The brain's state file against damage, through the real driver over a
// tenant's store: the state written after learning a stream reads back to
// the same bytes; the file cut at any byte, or with a member of the wrong
// shape, is kept aside with a report, the brain learns again from the facts
// log, and the state it comes to, and so its next decision, is the one a
// fresh learn from the facts gives.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/registry.hpp"
#include "brain/tests/truth_stream.hpp"
#include "core/facts_log.hpp"
#include "daemon/brain/tenant_brain.hpp"
#include "daemon/tests/brain_jobs.hpp"
#include "seam/warn_once.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;

constexpr std::string_view kState = "brain/state.json";
constexpr std::string_view kKept = "state/unreadable/brain/state.json";

// Two state texts the same, or where they part, briefly.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i > 60 ? i - 60 : 0;
  return ::testing::AssertionFailure()
         << fmt::format("{} bytes against {}, apart from byte {}:\n got  ...{}\n want ...{}", got.size(),
                        want.size(), i, got.substr(from, 160), want.substr(from, 160));
}

class BrainStateCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_dir("hx-brain-cut");
    store = std::make_shared<store::DiskStore>(dir);
    const std::vector<core::Fact> log = brain::testing::TruthStream(14).take(60);
    ASSERT_TRUE(core::append_facts(ts(), log));
    now = log.back().at + 2 * 86400;
    auto learner = make();
    for (int pass = 0; pass < 50 && learner->status("acme")["progress"]["caught_up"] != true; ++pass)
      learner->rebuild("acme", 5000);
    ASSERT_EQ(learner->status("acme")["progress"]["caught_up"], true);
    auto bytes = seam::store_read(ts(), kState);
    ASSERT_TRUE(bytes && *bytes);
    saved = **bytes;
    EXPECT_TRUE(same_text(brain::brain_state_text(learner->tenant_brain("acme")->live), saved));
    fresh = brain::brain_state_text(brain::fresh_brain_state(brain::board_models(), brain::side_models()));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  seam::TenantStore ts() { return {*seam::parse_tenant_id("acme"), store}; }
  std::shared_ptr<Brain> make() {
    return std::make_shared<Brain>(store, [this] { return now.load(); }, brain::board_models(), brain::side_models());
  }
  // The decision a brain's live state makes on one fixed job.
  DecisionResult decision(const brain::BrainState& s) {
    BrainDecision pick;
    pick.order = {0, 1};
    pick.why = "rules";
    brain::DecisionJob j = testing_brain::decision_job("c-next");
    j.repo = brain::testing::kTruthRepo;
    j.check = "e2e";
    std::vector<brain::Offer> offers = testing_brain::lettered_offers(2);
    offers[0].backend = "slow";
    offers[1].backend = "fast";
    return brain_decide(s, j, offers, pick, std::nullopt, "d-next", now);
  }
  // A brain loaded from `bytes`: what it said on standard error, and
  // whether it started afresh.
  struct Load {
    std::shared_ptr<Brain> brain;
    std::string said;
  };
  Load load(const std::string& bytes) {
    EXPECT_TRUE(seam::store_write(ts(), kState, bytes));
    Load l{make(), {}};
    ::testing::internal::CaptureStderr();
    l.brain->tenant_brain("acme");
    l.said = ::testing::internal::GetCapturedStderr();
    return l;
  }
  // Learns until caught up; gives the live state's text.
  std::string relearn(Brain& b) {
    for (int pass = 0; pass < 50; ++pass) {
      const json st = b.status("acme");
      if (st["progress"]["caught_up"] == true && st["rebuild"].is_null()) break;
      b.rebuild("acme", 5000);
    }
    EXPECT_EQ(b.status("acme")["progress"]["caught_up"], true);
    EXPECT_EQ(b.status("acme")["rebuild"], nullptr);
    return brain::brain_state_text(b.tenant_brain("acme")->live);
  }
  void expect_kept_aside(const Load& l, const std::string& bytes) {
    auto kept = seam::store_read(ts(), kKept);
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE(same_text(**kept, bytes));
    EXPECT_NE(l.said.find("brain: acme's brain/state.json does not read, so the brain learns again from the facts "
                          "log (its bytes are kept in state/unreadable/brain/state.json): "),
              std::string::npos)
        << l.said;
  }

  std::filesystem::path dir;
  std::shared_ptr<store::DiskStore> store;
  std::atomic<uint64_t> now{0};
  std::string saved, fresh;
};

TEST_F(BrainStateCutTest, TheStateReadsBackToTheSameBytes) {
  seam::journal_reset();
  const Load l = load(saved);
  EXPECT_EQ(l.said, "");
  EXPECT_TRUE(same_text(brain::brain_state_text(l.brain->tenant_brain("acme")->live), saved));
  EXPECT_EQ(l.brain->status("acme")["rebuild"], nullptr);
  EXPECT_FALSE(seam::store_read(ts(), kKept).value_or(std::nullopt).has_value());
}

// The brain's status shows the minute model's rows of the state read back:
// per repo its value of an hour, for human and agent askers, and the replay
// of the stream's placements.
TEST_F(BrainStateCutTest, TheStatusListsTheMinuteModelsRows) {
  const Load l = load(saved);
  const json st = l.brain->status("acme");
  const json* minute = nullptr;
  for (const json& m : st["models"])
    if (m["name"] == "minute") minute = &m;
  ASSERT_NE(minute, nullptr);
  const json& repos = (*minute)["repos"];
  ASSERT_EQ(repos.size(), 1u);
  const json& row = repos[brain::testing::kTruthRepo];
  for (const char* k : {"per_hour", "per_minute", "low", "high", "abstained", "uses", "human", "agent", "replay"})
    EXPECT_TRUE(row.contains(k)) << k;
  EXPECT_EQ(row["human"].size(), row.size() - 3);
  const json& replay = row["replay"];
  EXPECT_GT(replay["decisions"].get<uint64_t>(), 0u);
  EXPECT_LE(replay["agreed"].get<uint64_t>(), replay["decisions"].get<uint64_t>());
  EXPECT_DOUBLE_EQ(replay["saving"].get<double>(),
                   replay["fixed_total"].get<double>() - replay["learned_total"].get<double>());
}

TEST_F(BrainStateCutTest, AStateCutAtAnyByteIsKeptAsideAndLearnedAgain) {
  seam::journal_reset();
  const DecisionResult want = decision(make()->tenant_brain("acme")->live);
  // Every byte of the head and of the board's opening, the first bytes of
  // every model's saved state, the last bytes, and a stride between.
  std::set<size_t> cuts;
  for (size_t p = 0; p < std::min<size_t>(saved.size(), 1500); ++p) cuts.insert(p);
  const size_t models_at = saved.find(",\"models\":{");
  ASSERT_NE(models_at, std::string::npos);
  size_t records = 0;
  for (const auto& list : {brain::board_models(), brain::side_models()})
    for (const brain::RegistryEntry& e : list) {
      const size_t at = saved.find(fmt::format("\"{}\":", e.name), models_at);
      ASSERT_NE(at, std::string::npos) << e.name;
      for (size_t p = at; p < std::min(saved.size(), at + 48); ++p) cuts.insert(p);
      ++records;
    }
  EXPECT_EQ(records, brain::board_models().size() + brain::side_models().size());
  for (size_t p = saved.size() > 64 ? saved.size() - 64 : 0; p < saved.size(); ++p) cuts.insert(p);
  for (size_t p = 0; p < saved.size(); p += std::max<size_t>(saved.size() / 400, 1)) cuts.insert(p);
  fmt::print("state of {} bytes cut at {} places\n", saved.size(), cuts.size());

  size_t n = 0;
  for (size_t p : cuts) {
    SCOPED_TRACE(fmt::format("cut at {} of {}", p, saved.size()));
    const std::string cut = saved.substr(0, p);
    const Load l = load(cut);
    EXPECT_TRUE(same_text(brain::brain_state_text(l.brain->tenant_brain("acme")->live), fresh));
    expect_kept_aside(l, cut);
    // Learning again from the facts comes to the state learned live, and
    // to its decision.
    if (n++ % 97 == 0 || p + 1 == saved.size()) {
      EXPECT_TRUE(same_text(relearn(*l.brain), saved));
      const DecisionResult got = decision(l.brain->tenant_brain("acme")->live);
      EXPECT_EQ(got.decision, want.decision);
      EXPECT_EQ(got.models, want.models);
      EXPECT_EQ(got.decided_by, want.decided_by);
    }
    if (HasFailure()) break;
  }
}

TEST_F(BrainStateCutTest, AMemberOfTheWrongShapeIsKeptAsideAndLearnedAgain) {
  seam::journal_reset();
  const DecisionResult want = decision(make()->tenant_brain("acme")->live);
  const json whole = json::parse(saved);
  struct Flip {
    std::string name;
    std::function<void(json&)> change;
    bool kept = true;  // kept aside and reported
  };
  std::vector<Flip> flips{
      {"the whole state an array", [](json& v) { v = json::array({v["head"]}); }},
      {"the whole state a number", [](json& v) { v = 7; }},
      {"head a text", [](json& v) { v["head"] = "head"; }},
      // An empty head reads (every member has a default): a state of no
      // models, so none is restored and every one is learned again.
      {"head an empty array", [](json& v) { v["head"] = json::array(); }, false},
      // Written by another version of a model: not damage, nothing reported;
      // that model is learned again.
      {"a model of another version", [](json& v) {
         for (json& id : v["head"]["models"])
           if (id.get<std::string>().starts_with("bayes@")) id = "bayes@0";
       }, false},
      {"head's models a text", [](json& v) { v["head"]["models"] = "baseline@3"; }},
      {"head's mark a number", [](json& v) { v["head"]["learned"] = 12; }},
      {"head's progress null", [](json& v) { v["head"]["progress"] = nullptr; }},
      {"board a text", [](json& v) { v["board"] = "board"; }},
      {"board's first member an object of texts",
       [](json& v) { v["board"][v["board"].begin().key()] = json{{"x", "y"}}; }},
      {"models an array", [](json& v) { v["models"] = json::array(); }},
  };
  for (const auto& list : {brain::board_models(), brain::side_models()})
    for (const brain::RegistryEntry& e : list) {
      const std::string name(e.name);
      flips.push_back({name + "'s state a number", [name](json& v) { v["models"][name] = 42; }});
      flips.push_back({name + "'s first member of another kind", [name](json& v) {
                         json& m = v["models"][name];
                         ASSERT_TRUE(m.is_object() && !m.empty());
                         json& first = m[m.begin().key()];
                         first = first.is_string() ? json(1.5) : json("x");
                       }});
    }
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.name);
    json changed = whole;
    f.change(changed);
    const std::string bytes = changed.dump();
    ASSERT_NE(bytes, saved);
    (void)seam::store_remove(ts(), kKept);
    const Load l = load(bytes);
    if (f.kept) {
      expect_kept_aside(l, bytes);
    } else {
      EXPECT_FALSE(seam::store_read(ts(), kKept).value_or(std::nullopt).has_value());
      EXPECT_EQ(l.said, "");
    }
    EXPECT_TRUE(same_text(relearn(*l.brain), saved));
    const DecisionResult got = decision(l.brain->tenant_brain("acme")->live);
    EXPECT_EQ(got.decision, want.decision);
    EXPECT_EQ(got.models, want.models);
  }
}

}  // namespace
}  // namespace halvorix::daemon
