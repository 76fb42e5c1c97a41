// Small tests of the service's passes: arrivals, the update history, machine
// pressure, recorded durations and the changes a change is compared with.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/service/pass/small_tests.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/series.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon::small_tests_test {

// The calls build on each other: each one is compared with what the earlier ones left in `memory`,
// so their order matters.
TEST(SmallTests, ArrivalsNoteWhatChanged) {
  ArrivalsSeen memory;
  using Texts = std::optional<std::vector<std::string>>;
  // Without a list nothing is noted, and `memory` stays as it was.
  EXPECT_FALSE(note_if_changed(memory, "acme/app", std::nullopt));
  EXPECT_TRUE(memory.empty());
  // The first known list is a change even when it is empty; the same empty list again is not.
  EXPECT_TRUE(note_if_changed(memory, "acme/app", Texts{std::vector<std::string>{}}));
  EXPECT_FALSE(note_if_changed(memory, "acme/app", Texts{std::vector<std::string>{}}));
  EXPECT_TRUE(note_if_changed(memory, "acme/app", Texts{{"1 a", "2 b"}}));
  EXPECT_FALSE(note_if_changed(memory, "acme/app", Texts{{"1 a", "2 b"}}));
  // Lists are compared in order, so the same two texts swapped count as a change. The next call
  // shows that each repo has its own entry.
  EXPECT_TRUE(note_if_changed(memory, "acme/app", Texts{{"2 b", "1 a"}}));
  EXPECT_TRUE(note_if_changed(memory, "acme/other", Texts{{"2 b", "1 a"}}));
}

class SwapHistoryTest : public plain_service_test::PlainServiceTest {
 protected:
  // Binary mode keeps the line ends as given on every platform, which matters for the \r\n below.
  // The stream is a temporary, so the file is closed when the statement ends and can be read at
  // once.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(home / name, std::ios::binary) << text;
  }
  // An entry without `to` shows up as "?" instead of vanishing from the comparison.
  std::vector<std::string> tos() {
    std::vector<std::string> out;
    for (const auto& e : swap_history(home)) out.push_back(e.value("to", std::string("?")));
    return out;
  }
};

TEST_F(SwapHistoryTest, NewestFirstWithTheUpdateFileOnce) {
  EXPECT_TRUE(swap_history(home).empty());
  // The lines are out of order on purpose, one ends in \r\n, one is no JSON and one has no `at`.
  put("swaps.ndjson",
      "{\"at\":100,\"to\":\"1.0\"}\r\nnot json\n{\"at\":300,\"to\":\"1.2\"}\n{\"to\":\"0.9\"}\n{\"at\":200,\"to\":\"1.1\"}\n");
  put("update.json", "{\"at\":300,\"to\":\"1.2\",\"live_at\":301}");
  // Sorted by `at` this gives 300, 200, 100 and then the entry without a time. The update file
  // repeats the 300 entry and is not listed again, although it has a `live_at` the line lacks.
  EXPECT_EQ(tos(), (std::vector<std::string>{"1.2", "1.1", "1.0", "0.9"}));
  put("update.json", "{\"at\":300,\"to\":\"1.3\"}");
  // The same time with another `to` is a separate entry, and at equal times the line of
  // swaps.ndjson comes before the update file.
  EXPECT_EQ(tos(), (std::vector<std::string>{"1.2", "1.3", "1.1", "1.0", "0.9"}));
}

TEST(SmallTests, MachinePressure) {
  struct Case {
    const char* name;
    std::optional<LoadSample> sample;
    bool want;
  };
  const uint64_t gb = 1024 * 1024;  // kB
  // Both pressure limits are strict: 10 and 70 themselves are still fine. For memory, 1 of 16 GB
  // available is 6.25 % and counts as pressure, 2 of 16 is 12.5 % and does not. A total of 0 means
  // unknown, so the share is not judged.
  const std::vector<Case> cases{
      {"no sample", std::nullopt, false},
      {"nothing read", LoadSample{}, false},
      {"memory pressure exactly 10", LoadSample{std::nullopt, 10.0, 0, 0}, false},
      {"memory pressure 10.01", LoadSample{std::nullopt, 10.01, 0, 0}, true},
      {"1 GB of 16 available", LoadSample{std::nullopt, std::nullopt, 16 * gb, 1 * gb}, true},
      {"2 GB of 16 available", LoadSample{std::nullopt, std::nullopt, 16 * gb, 2 * gb}, false},
      {"no total known", LoadSample{std::nullopt, std::nullopt, 0, 1}, false},
      {"cpu pressure over the threshold", LoadSample{70.5, std::nullopt, 0, 0}, true},
      {"cpu pressure at the threshold", LoadSample{70.0, std::nullopt, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(under_pressure(c.sample, 70.0), c.want) << c.name;
  // Values that are too small are raised: 0.2 reads back as 1.0.
  set_cpu_pressure_threshold(0.2);
  EXPECT_EQ(cpu_pressure_threshold(), 1.0);
  // The threshold outlives this test, so 70 is left behind instead of 1.
  set_cpu_pressure_threshold(70.0);
}

// A forge whose budget holds calls back, asks to slow down, or neither.
class StrainedForge : public testing::StubForge {
 public:
  std::optional<forge::ForgeDuration> cooldown_left() override { return cooling; }
  double pace_factor() override { return pace; }
  // Public, so that a test can change the budget's state between two calls on the same forge.
  std::optional<forge::ForgeDuration> cooling;
  double pace = 1.0;
};

TEST(SmallTests, ForgeWorkPressure) {
  StrainedForge forge;
  int looked = 0;
  // Builds a probe with a fixed answer that counts its calls. `pressed` is captured by value
  // because the parameter is gone by the time the probe runs.
  auto memory = [&](bool pressed) {
    return [&looked, pressed] {
      ++looked;
      return pressed;
    };
  };
  EXPECT_FALSE(forge_work_pressure(forge, memory(false)));
  EXPECT_TRUE(forge_work_pressure(forge, memory(true)));
  EXPECT_EQ(looked, 2);
  // A strained budget is pressure without a look at the machine.
  forge.cooling = std::chrono::seconds(3);
  // The probe would say no, so the yes can come only from the budget.
  EXPECT_TRUE(forge_work_pressure(forge, memory(false)));
  // The cooldown is cleared so that the pace alone has to cause the next yes.
  forge.cooling.reset();
  forge.pace = 2.0;
  EXPECT_TRUE(forge_work_pressure(forge, memory(false)));
  // Still 2: neither strained case called the probe.
  EXPECT_EQ(looked, 2);
}

class DurationsTest : public plain_service_test::PlainServiceTest {};

TEST_F(DurationsTest, EveryKeyNeedsRecordedDurations) {
  // With no keys there is none without a duration, so the answer is yes.
  EXPECT_TRUE(all_have_recorded_durations(ts(), {}));
  ASSERT_TRUE(store::record_duration(ts(), "unit--0123456789abcdef", 12.5).has_value());
  EXPECT_TRUE(all_have_recorded_durations(ts(), {"unit--0123456789abcdef"}));
  EXPECT_FALSE(all_have_recorded_durations(ts(), {"unit--0123456789abcdef", "lint--0123456789abcdef"}));
}

TEST(SmallTests, ChangesIntoTheSameTarget) {
  auto change = [](uint64_t n, std::string base, std::string head, bool draft = false) {
    forge::ForgeChange c;
    c.number = n;
    c.base = std::move(base);
    c.head_sha = std::move(head);
    c.draft = draft;
    return c;
  };
  // The first list entry shares this number but not this head, so it can be left out only by its
  // number.
  const auto s = change(1, "main", "h1");
  std::vector<forge::ForgeChange> list{
      change(1, "main", "h9"),        // itself
      change(2, "dev", "h2"),         // another target
      change(3, "main", ""),          // no head
      change(4, "main", "h1"),        // the same head
      change(5, "main", "h5", true),  // a draft
      change(6, "main", "h6"),        // flagged by the memo
      change(7, "main", "h7"),        // the test says no
      change(8, "main", "h8"),
      change(9, "main", "h9"),
  };
  // Change 9 has its flag already; the others get theirs from `fill`, where true drops the change.
  std::map<uint64_t, bool> memo{{9, false}};
  std::vector<uint64_t> filled;
  auto fill = [&](uint64_t n) {
    filled.push_back(n);
    return n == 6;
  };
  auto related = [](std::string_view theirs, std::string_view) { return theirs != "h7"; };
  auto kept = same_target_candidates(s, list, memo, fill, related);
  std::vector<uint64_t> numbers;
  for (const auto& c : kept) numbers.push_back(c.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{8, 9}));
  // 2 to 5 never reach `fill`, so the checks on target, head and draft come before it. 7 does
  // reach it, so `related` is asked after the memo.
  EXPECT_EQ(filled, (std::vector<uint64_t>{6, 7, 8}));  // 9 was in the memo already
  same_target_candidates(s, list, memo, fill, related);
  EXPECT_EQ(filled.size(), 3u);  // the memo keeps the flags
}

}  // namespace halvorix::daemon::small_tests_test
