// The `shadow` and `shadow_replay` operations through the call path: the
// summary of a repo's comparisons (agreement, differences by cause, the
// code's agreement and its run, the cut-over gate) with what the repo would
// have done, the refusals of a replay asked wrongly, and `explain` giving a
// comparison its cause.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine_stamp.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;
using op_fixture::holder;

// Calls the shadow operations as a token holder would and checks the JSON they answer. SetUp()
// saves one repo in shadow with main as its target; compare() then writes finished comparisons
// straight into the store, so no check has to run. shadow() reads the summary that is worked out
// from those records, and the replay and explain tests make their calls directly.
class ShadowOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-shadow-ops");
    auto r = new_repo("acme/app");
    ASSERT_TRUE(r);
    r->shadow = true;
    r->targets = {"main"};
    ASSERT_TRUE(save_repo(ts(), *r, std::nullopt));
  }
  // The head is the change number padded with zeros to 40 digits, so change 7 is 39 zeros and a 7.
  // The time grows with the number, which keeps the records in the order of their numbers. The
  // engine defaults to the current stamp, since records of an outdated engine are left out of the
  // summary.
  void compare(uint64_t number, bool ours, bool theirs, std::vector<std::string> our_reds = {},
               std::vector<std::string> their_reds = {}, std::optional<std::string> cause = {},
               std::string source = "", std::string engine = core::engine_stamp()) {
    Agreement a;
    a.repo = "acme/app";
    a.number = number;
    a.from = fmt::format("b{}", number);
    a.to = "main";
    a.head = fmt::format("{:040}", number);
    a.ours = ours;
    a.theirs = theirs;
    a.our_reds = std::move(our_reds);
    a.their_reds = std::move(their_reds);
    a.engine = std::move(engine);
    a.at = 1000 + number;
    a.cause = std::move(cause);
    a.source = std::move(source);
    ASSERT_TRUE(write_agreement(ts(), a));
  }
  // Read scope is enough for the summary. The status check is not fatal, so after a refusal the
  // caller goes on with the error body.
  json shadow() {
    auto called = call_as(holder({TokenScope::read}), "shadow", json{{"repo", "acme/app"}});
    EXPECT_EQ(called.status, 200) << called.body.dump();
    return called.body;
  }
};

TEST_F(ShadowOps, ARepoWithNoComparisons) {
  const json s = shadow();
  EXPECT_EQ(s["compared"], 0);
  // With nothing compared the rate is 0 rather than a division by zero, and the gate stays shut:
  // no evidence does not count as agreement.
  EXPECT_EQ(s["code"]["rate"], 0);
  EXPECT_EQ(s["code"]["gate"], 20);
  EXPECT_EQ(s["cutover_gate"], false);
  EXPECT_EQ(s["comparisons"], json::array());
  EXPECT_EQ(s["would"], json::array());
  EXPECT_EQ(s["engine"], core::engine_stamp());
}

TEST_F(ShadowOps, FifteenAgreeingReplaysOpenTheGateAndADifferenceOfOursClosesIt) {
  for (uint64_t n = 1; n <= 15; ++n) compare(n, true, true, {}, {}, {}, "replay");
  json s = shadow();
  EXPECT_EQ(s["compared"], 15);
  EXPECT_EQ(s["agree"], 15);
  EXPECT_EQ(s["replay"]["compared"], 15);
  EXPECT_EQ(s["live"]["compared"], 0);
  EXPECT_EQ(s["code"]["run"], 15);
  // The gate opens at a run of 15, although the summary's own `code.gate` figure is 20; the two
  // must not be taken for one limit.
  EXPECT_EQ(s["cutover_gate"], true);
  // A difference the other CI's side explains keeps it open.
  compare(16, true, false, {}, {"unit"}, "theirs: its runner fell over", "replay");
  s = shadow();
  EXPECT_EQ(s["cutover_gate"], true);
  // Causes are counted by the word before the colon, so the explanation after it does not split
  // the count.
  EXPECT_EQ(s["by_cause"]["theirs"], 1);
  // The run is the current streak and falls to 0 at a difference even when the other side is to
  // blame; the best run keeps the 15 reached before.
  EXPECT_EQ(s["code"]["run"], 0);
  EXPECT_EQ(s["code"]["best_run"], 15);
  // One of this install's own closes it; so would an unexplained live one.
  compare(17, false, true, {"lint"}, {}, "ours", "replay");
  s = shadow();
  EXPECT_EQ(s["cutover_gate"], false);
  // Two comparisons differ, 16 and 17, but only 17 counts against this install, because 16 is put
  // down to the other CI.
  EXPECT_EQ(s["replay"]["ours_or_unexplained"], 1);
  EXPECT_EQ(s["differ"], 2);
}

// The replay summary takes the records marked exactly "replay"; the live one
// every other record, whatever its word.
TEST_F(ShadowOps, EveryRecordNotMarkedReplayCountsAsLive) {
  compare(1, true, true, {}, {}, {}, "replay");
  compare(2, true, true, {}, {}, {}, "live");
  compare(3, true, true, {}, {}, {}, "backfill");
  // The trailing space shows that the word is compared whole and not trimmed.
  compare(4, true, true, {}, {}, {}, "replay ");
  compare(5, true, true, {}, {}, {}, "");
  const json s = shadow();
  EXPECT_EQ(s["replay"]["compared"], 1);
  EXPECT_EQ(s["live"]["compared"], 4);
}

TEST_F(ShadowOps, CausesRedSidesApartStaleEnginesAndTheShadowLog) {
  compare(1, false, false, {"lint"}, {"unit"});  // both red, nothing in common
  compare(2, true, false, {}, {"unit"});          // unexplained
  compare(3, true, true, {}, {}, "judged-nothing: a check named no failing test or row");
  compare(4, true, true, {}, {}, {}, "", "0.0.1 j1 g0");  // an engine that no longer counts
  compare(5, false, false, {"lint"}, {"lint", "unit"});
  ASSERT_TRUE(append_shadow_record(ts(), "acme/app", json{{"would", "land"}, {"head", "x"}}));
  const json s = shadow();
  // Five records were written; number 4 carries an engine stamp that no longer counts and is
  // missing from every figure below.
  EXPECT_EQ(s["compared"], 4);
  EXPECT_EQ(s["agree"], 2) << "two red sides agree; judged nothing does not";
  EXPECT_EQ(s["differ"], 2);
  EXPECT_EQ(s["unexplained"], 1);
  // Record 1 is the "agree-verdict": both sides are red but for different checks. Record 3 is
  // "judged-nothing" and record 2 "unexplained". Record 5 shares lint with the other side and
  // needs no cause.
  EXPECT_EQ(s["by_cause"], (json{{"agree-verdict", 1}, {"judged-nothing", 1}, {"unexplained", 1}}));
  EXPECT_EQ(s["code"]["compared"], 3);
  EXPECT_EQ(s["code"]["agree"], 1) << "only the red sides that share a check agree fully";
  EXPECT_EQ(s["live"]["compared"], 4);
  EXPECT_EQ(s["live"]["ours_or_unexplained"], 1);
  ASSERT_EQ(s["comparisons"].size(), 4u);
  // The comparisons start with the earliest, and an empty source is left out instead of being
  // shown as an empty string.
  EXPECT_EQ(s["comparisons"][0]["number"], 1);
  EXPECT_FALSE(s["comparisons"][0].contains("source"));
  EXPECT_EQ(s["would"], json::array({json{{"head", "x"}, {"would", "land"}}}));
}

TEST_F(ShadowOps, AReplayAskedWronglyIsRefusedInItsOwnWords) {
  const auto op = holder({TokenScope::operate});
  // The repo is still in good order here, so the bad `days` is the only thing that can be refused.
  auto bad_days = call_as(op, "shadow_replay", json{{"repo", "acme/app"}, {"days", "soon"}});
  EXPECT_EQ(bad_days.status, 400);
  EXPECT_EQ(bad_days.body["error"], "`days` is a number") << bad_days.body.dump();
  auto r = find_repo(ts(), "acme/app");
  ASSERT_TRUE(r && *r);
  Repo plain = **r;
  plain.targets.clear();
  ASSERT_TRUE(save_repo(ts(), plain, std::nullopt));
  auto no_base = call_as(op, "shadow_replay", json{{"repo", "acme/app"}});
  EXPECT_EQ(no_base.status, 400);
  EXPECT_EQ(no_base.body["error"], "give `base`: the repo names no target") << no_base.body.dump();
  plain.shadow = false;
  ASSERT_TRUE(save_repo(ts(), plain, std::nullopt));
  // The targets are still empty from the step before, so `base` is given; otherwise the request
  // would break two rules and the answer would not show which one was checked.
  auto not_shadow = call_as(op, "shadow_replay", json{{"repo", "acme/app"}, {"base", "main"}});
  EXPECT_EQ(not_shadow.status, 400);
  EXPECT_EQ(not_shadow.body["error"], "acme/app is not in shadow: there is nothing to compare with")
      << not_shadow.body.dump();
}

TEST_F(ShadowOps, ExplainGivesTheAskedComparisonItsCauseAndRefusesWhatItCannotFind) {
  const auto op = holder({TokenScope::operate});
  compare(7, true, false, {}, {"unit"});
  // A later comparison of the same change, on another head.
  Agreement later = *read_agreement(ts(), "acme/app", fmt::format("{:040}", 7)).value();
  // This head begins unlike the zero-padded one, so a short prefix picks out one of the two. The
  // time 5000 is later than the 1007 that compare() gave change 7.
  later.head = "abcdef0123456789abcdef0123456789abcdef01";
  later.at = 5000;
  ASSERT_TRUE(write_agreement(ts(), later));

  auto by_change = call_as(op, "explain", json{{"repo", "acme/app"}, {"change", 7}, {"cause", "theirs-flake"}});
  ASSERT_EQ(by_change.status, 200) << by_change.body.dump();
  // A change can have several comparisons; asked by number, explain takes the latest one, here the
  // copy at 5000.
  EXPECT_EQ(by_change.body["head"], later.head);
  EXPECT_EQ(by_change.body["cause"], "theirs-flake");
  // Read back from the store, because the answer alone would not show that the cause was saved.
  auto kept = read_agreement(ts(), "acme/app", later.head);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->cause, "theirs-flake");
  EXPECT_EQ(shadow()["by_cause"]["theirs-flake"], 1);

  // Seven characters of a head are enough to find it: the zeros match the first comparison, not
  // the later one that starts with abcdef0.
  auto by_head = call_as(op, "explain", json{{"repo", "acme/app"}, {"head", "0000000"}, {"cause", "ours: a real red"}});
  ASSERT_EQ(by_head.status, 200) << by_head.body.dump();
  EXPECT_EQ(by_head.body["head"], fmt::format("{:040}", 7));
  EXPECT_EQ(by_head.body["cause"], "ours: a real red");

  // "abcde" really is the start of the later head but is too short to be accepted, while "1234567"
  // is long enough and matches nothing. "abcdef0" would find its comparison, so only the missing
  // cause is wrong there. Each case has one fault, except the empty one, whose error names both
  // uses of the operation.
  const struct {
    json args;
    std::string error;
  } refused[] = {
      {{{"head", "abcde"}, {"cause", "x"}}, "no comparison on abcde"},
      {{{"head", "1234567"}, {"cause", "x"}}, "no comparison on 1234567"},
      {{{"change", 8}, {"cause", "x"}}, "no comparison of change 8"},
      {{{"cause", "x"}}, "give `head` or `change`"},
      {{{"head", "abcdef0"}}, "`cause` is required"},
      {json::object(), "give `from` for a move's check order, or `head` (or `change`) and `cause` for a shadow comparison"},
  };
  for (const auto& r : refused) {
    json args = r.args;
    // Added to every case, so the empty one is a call that names the repo and nothing else.
    args["repo"] = "acme/app";
    auto answer = call_as(op, "explain", args);
    EXPECT_EQ(answer.status, 400) << args.dump() << answer.body.dump();
    EXPECT_EQ(answer.body["error"], r.error) << args.dump();
  }
  // Nothing refused touched the comparison.
  EXPECT_EQ((*read_agreement(ts(), "acme/app", later.head))->cause, "theirs-flake");
}

}  // namespace
}  // namespace halvorix::daemon
