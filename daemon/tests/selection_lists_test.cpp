// Small selections the judging, the train and the setup steps make before
// they write a text or a record, checked against tables of fixture records:
// what is kept, and in what order.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/op_table.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/service/train/train_rounds.hpp"

namespace halvorix::daemon::selection_lists_test {

// What a backend reported lacking, as the judge holds it against a run that
// started at 100: only names the report marks absent, in the order required,
// and nothing from a report made before the run.
TEST(SelectionLists, CapabilitiesAReportSaysAreMissing) {
  const std::vector<std::string> required = {"kvm", "gpu", "docker", "arm64"};
  const std::map<std::string, bool> report = {{"arm64", false}, {"docker", true}, {"gpu", false}};
  struct Case {
    const char* what;
    uint64_t report_at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a report made after the run started", 150, {"gpu", "arm64"}},
      {"a report made as the run started", 100, {"gpu", "arm64"}},
      {"a report made before the run started", 99, {}},
      {"no report at all", 0, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(missing_capabilities(required, report, c.report_at, 100), c.want) << c.what;
  EXPECT_TRUE(missing_capabilities({}, report, 150, 100).empty());
  // Names compare whole: "gpu" marked absent says nothing of "gpu2".
  const std::vector<std::string> longer = {"gpu2"};
  EXPECT_TRUE(missing_capabilities(longer, report, 150, 100).empty());
}

// The members of a round: an entry's place is the first prefix it made,
// else its recorded number less one; the round keeps the places below its
// size, in train order.
TEST(SelectionLists, MembersOfATrainRound) {
  std::vector<TrainEntry> entries(6);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].from = "b" + std::to_string(i);
    entries[i].change.number = 10 + i;
  }
  RoundContext ctx;
  ctx.entries = &entries;
  // Entry 2 made the first and the third prefix; entry 0 the second.
  ctx.prefixes = {{"c1", 2}, {"c2", 0}, {"c3", 2}};
  ctx.prefix_numbers = {{1, 1}, {3, 3}, {4, 0}};  // 4 recorded at 0: never in
  ctx.order = {4, 3, 2, 1, 0, 5};                 // 5: no prefix, no number
  const auto numbers = [&](uint64_t size) {
    std::vector<uint64_t> out;
    for (const nlohmann::json& m : round_members(ctx, size)) out.push_back(m["change"].get<uint64_t>());
    return out;
  };
  struct Case {
    uint64_t size;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {12, 11}},      // entry 2 at place 0; entry 1 recorded at 1
      {2, {12, 11, 10}},  // entry 0 at place 1
      {3, {13, 12, 11, 10}},
      {9, {13, 12, 11, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(numbers(c.size), c.want) << "size " << c.size;
}

// The setup steps that exist: one naming no op, or one whose op the table
// holds under exactly that name.
TEST(SelectionLists, KnownSetupSteps) {
  const SetupStep steps[] = {
      {"address", "Address", "", false, {}},
      {"updates", "Updates", "", true, "update_channel"},
      {"cloud", "Cloud", "", true, "cloud_link"},
      {"agent", "Agent", "", true, "setup"},
  };
  OpSpec a, b;
  a.name = "update_channel";
  b.name = "setup_agent";  // "setup" is only its beginning
  const OpSpec table[] = {a, b};
  EXPECT_EQ(known_setup_steps(steps, table), (std::vector<std::string_view>{"address", "updates"}));
  EXPECT_EQ(known_setup_steps(steps, {}), (std::vector<std::string_view>{"address"}));
  // The install's own steps all stand on ops of its table.
  EXPECT_EQ(known_setup_steps(setup_steps(), op_table()).size(), setup_steps().size());
  EXPECT_NE(find_setup_step("updates"), nullptr);
  EXPECT_EQ(find_setup_step("nosuch"), nullptr);
}

}  // namespace halvorix::daemon::selection_lists_test
