// Known holds: the hold record, its fix and when it is live, raising and
// clearing a hold, and forgetting what was judged of a move.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "daemon/service/booking/verdict_index.hpp"
#include "store/series.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon {
namespace {

// Checks how a known issue holds a red move and what ends the hold. The first test covers the
// parsing, comparing and labelling functions alone. The fixture then gives the service a red and
// an errored move, and `release` writes the notes in which `fix_is_live` looks for a change
// number. Asking for the current hold also clears it once its fix is live or the head has moved,
// so later steps of that test rest on those calls. Rejudging is checked separately, on verdicts,
// results and a comparison in the same store.
TEST(KnownHolds, Fixes) {
  // Blanks around the text are trimmed and the prefixes `PR`, `pr` and `#` are taken off before
  // the number is read, even several in a row as in `PRpr#177`.
  for (std::string_view pr : {"#177", "PR177", "pr#177", "177", " #177 ", "PR 177", "PRpr#177"}) {
    auto fix = parse_known_fix(pr);
    ASSERT_TRUE(fix) << pr;
    EXPECT_EQ(std::get<FixChange>(*fix).number, 177u) << pr;
  }
  EXPECT_EQ(std::get<FixChange>(*parse_known_fix("4")).number, 4u);
  EXPECT_EQ(std::get<FixChange>(*parse_known_fix("18446744073709551615")).number, UINT64_MAX);
  // One above the largest u64. The text has the form of a change number, so the error is about its
  // size and not the general one about what `fix` may name.
  EXPECT_EQ(parse_known_fix("#18446744073709551616").error().to_string(), "number too large to fit in target type");
  EXPECT_EQ(std::get<FixVersion>(*parse_known_fix("v0.4.30")), (FixVersion{0, 4, 30}));
  EXPECT_EQ(std::get<FixVersion>(*parse_known_fix("0.4.30")), (FixVersion{0, 4, 30}));
  EXPECT_EQ(std::get<FixVersion>(*parse_known_fix("0.4")), (FixVersion{0, 4}));
  // A leading `v` asks for a version, and a version needs at least two parts, so `v4` fails where
  // `4` is a change and `0.4` a version. `Pr177` mixes the case, and `pr #177` has a blank before
  // the `#`.
  for (std::string_view bad : {"v177", "v4", "soon", "0.4.x", "", "pr #177", "Pr177"}) {
    auto fix = parse_known_fix(bad);
    ASSERT_FALSE(fix) << bad;
    EXPECT_EQ(fix.error().to_string(), "`fix` names a Halvorix PR (`#177`) or an engine version (`0.4.30`)");
  }
  // When the shared parts are equal the version with more parts is the larger, even if the extra
  // part is 0: 0.4 is below 0.4.0.
  EXPECT_EQ(compare_versions({0, 4, 30, 1}, {0, 4, 30}), 1);
  EXPECT_EQ(compare_versions({0, 4}, {0, 4, 0}), -1);
  // The number has to end where the digits end, so `#17` is found before a comma or at the end of
  // the text but not inside `#177`.
  EXPECT_TRUE(mentions_pr("fixes #17, #18", 17));
  EXPECT_TRUE(mentions_pr("ends with #17", 17));
  EXPECT_FALSE(mentions_pr("only #177", 17));
  Hold h;
  h.reason = "cache key drops the target";
  h.fix = "v0.4.30";
  EXPECT_EQ(known_fix_label(h), "held: known Halvorix issue (cache key drops the target); fix 0.4.30; rejudged when it's live");
  h.fix = "pr#177";
  EXPECT_EQ(known_fix_label(h), "held: known Halvorix issue (cache key drops the target); fix #177; rejudged when it's live");
  h.fix = "vsoon";  // not a fix hold_known takes: shown as it stands, less its leading v
  EXPECT_EQ(known_fix_label(h), "held: known Halvorix issue (cache key drops the target); fix soon; rejudged when it's live");
  // Each `/` of the repo and the branch becomes `__`, which keeps a branch such as `feat/x` to a
  // single file name.
  EXPECT_EQ(hold_path("acme/app", "feat/x"), "holds/acme__app/feat__x.json");
}

class KnownHoldsTest : public plain_service_test::PlainServiceTest {
 protected:
  // The base setup runs first, since the moves go into the service it leaves. The two moves differ
  // only in branch and state: `feat` is red and can be held, `broken` is an error and must be
  // refused.
  void SetUp() override {
    PlainServiceTest::SetUp();
    MoveView red;
    red.repo = "acme/app";
    red.from = "feat";
    red.head = "h1";
    red.change = 12;
    red.state = "red";
    MoveView err = red;
    err.from = "broken";
    err.state = "error";
    (*service->moves.lock())["acme/app"] = {red, err};
  }
  // Puts the notes of one version under the home's `updates` directory. The stream is a temporary,
  // so the file is complete when the call returns, and a second call for the same version replaces
  // it.
  void release(std::string_view version, std::string_view notes) {
    const auto dir = home / "updates" / std::string(version);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "landed.json") << nlohmann::json{{"notes", notes}}.dump();
  }
};

TEST_F(KnownHoldsTest, RaiseListAndClear) {
  // A reason of blanks alone counts as none; below, the blanks around ` cache key ` are trimmed in
  // the same way.
  EXPECT_EQ(hold_known(*service, "acme/app", "feat", "   ", "#1", "ops").error().to_string(),
            "`reason` says what is wrong in Halvorix");
  EXPECT_EQ(hold_known(*service, "acme/app", "broken", "x", "#1", "ops").error().to_string(),
            "broken is error, not red: only a red can be held as a known issue");
  EXPECT_EQ(hold_known(*service, "acme/app", "nope", "x", "#1", "ops").error().to_string(), "acme/app has no move nope");

  Work work;
  work.kind = core::WorkKind::fix;
  work.repo = "acme/app";
  work.from = "feat";
  work.head = "h1";
  ASSERT_TRUE(write_open_work(service->tenant_store(), work));
  auto held = hold_known(*service, "acme/app", "feat", " cache key ", "#17", "ops");
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_EQ((*held)["line"], "held: known Halvorix issue (cache key); fix #17; rejudged when it's live");
  EXPECT_FALSE(*read_open_work(service->tenant_store(), "acme/app", "feat"));  // its work closed

  service->version = "0.4.30";
  // This version is below the running one, but its notes name `#177`, which must not count as
  // `#17`.
  release("0.4.29", "fixes #177");
  release("0.5.0", "fixes #17");  // above the running version
  auto list = *list_holds(*service);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["live"], false);
  EXPECT_EQ(list[0]["change"], 12);
  EXPECT_TRUE(current_hold(*service, "acme/app", "feat", "h1"));

  // The fix ships: the hold clears and the move is judged again.
  release("0.4.30", "fixes #17.");
  EXPECT_TRUE(fix_is_live(*service, "#17"));
  // This call is what drops the stored hold: the head is still `h1`, but the fix is now live. The
  // two checks after it read the result.
  EXPECT_FALSE(current_hold(*service, "acme/app", "feat", "h1"));
  EXPECT_EQ(read_key("holds/acme__app/feat.json"), "null");
  EXPECT_TRUE(list_holds(*service)->empty());

  // A version fix against the running version.
  EXPECT_TRUE(fix_is_live(*service, "0.4.30"));
  EXPECT_FALSE(fix_is_live(*service, "0.4.31"));
  // The fix 0.4 compares below 0.4.0, so running 0.4.0 is enough for it to be live.
  service->version = "0.4.0";
  EXPECT_TRUE(fix_is_live(*service, "0.4"));

  // An author's push clears it too.
  service->version = "0.1.0";
  // 0.9 is above the running 0.1.0, so the fix cannot be what clears this hold; only the other
  // head `h2` can.
  ASSERT_TRUE(hold_known(*service, "acme/app", "feat", "x", "0.9", "ops"));
  EXPECT_FALSE(current_hold(*service, "acme/app", "feat", "h2"));
  EXPECT_FALSE(read_hold(*service, "acme/app", "feat"));
}

TEST_F(KnownHoldsTest, RejudgeForgetsWhatWasNotGreen) {
  // With nothing stored the call still succeeds and counts zeros.
  EXPECT_EQ(rejudge_move(*service, "acme/app", "feat")->dump(),
            R"({"comparisons_forgotten":0,"forgotten":0,"results_forgotten":0})");
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "feat";
  v.commit = "c1";
  v.config = "cfg";
  v.keys = {{"test", "k-red", ""}, {"lint", "k-green", ""}};
  ASSERT_TRUE(book_move_verdict(service->tenant_store(), v));
  // The copy keeps both check keys, the red one included, and differs in branch and commit, so it
  // shows that verdicts are forgotten by branch and not by key.
  MoveVerdict other = v;
  other.from = "other";
  other.commit = "c2";
  ASSERT_TRUE(book_move_verdict(service->tenant_store(), other));
  ASSERT_TRUE(halvorix::store::write_result(service->tenant_store(), "k-red", halvorix::store::Outcome{false, 1.0, {}}, "FAIL"));
  ASSERT_TRUE(halvorix::store::write_result(service->tenant_store(), "k-green", halvorix::store::Outcome{true, 1.0, {}}, "ok"));
  write_key("shadow/agree/acme__app/x.json",
            R"({"repo":"acme/app","number":3,"from":"feat","to":"main","head":"x","ours":false,"theirs":true,)"
            R"("our_reds":["t"],"their_reds":[],"secs":1,"backend":"b","engine":"e","at":5})");
  auto counts = rejudge_move(*service, "acme/app", "feat");
  ASSERT_TRUE(counts) << counts.error().to_string();
  // One of each: the comparison of `feat`, the verdict of `c1` and the result `k-red`. `k-green`
  // passed and stays.
  EXPECT_EQ(counts->dump(), R"({"comparisons_forgotten":1,"forgotten":1,"results_forgotten":1})");
  EXPECT_FALSE(*verdict_of_head(service->tenant_store(), "acme/app", "c1", "cfg"));
  EXPECT_TRUE(*verdict_of_head(service->tenant_store(), "acme/app", "c2", "cfg"));
  EXPECT_TRUE(*seam::store_exists(service->tenant_store(), "results/k-green.json"));
  EXPECT_FALSE(*seam::store_exists(service->tenant_store(), "logs/k-red.log"));
  // Its index entries went with its file: no entry of the branch is left.
  auto listed = seam::store_list(service->tenant_store(), verdict_index_dir("acme/app", IndexKind::from, "feat"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  auto left = branch_verdicts(service->tenant_store(), "acme/app", "feat", kAllVerdicts);
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_TRUE(left->empty());
  // The other branch keeps its index entry and verdict, although that verdict names the forgotten
  // red key.
  auto kept = branch_verdicts(service->tenant_store(), "acme/app", "other", kAllVerdicts);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->size(), 1u);
}

}  // namespace
}  // namespace halvorix::daemon
