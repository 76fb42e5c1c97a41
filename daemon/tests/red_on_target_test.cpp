/*
 * Checks how a check that is red on a move gets its answer from the target. `judge_red_on_target`
 * asks for a result key, takes a stored answer if it may, and otherwise makes room, prepares the
 * workspace and runs the check there. The hooks write each step into one list, so the tests can
 * check the order as well as the answer. Missing capabilities, a full disk and another judge's
 * claim on the key all make it wait.
 */
#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "daemon/service/judging/red_on_target.hpp"

namespace halvorix::daemon {
namespace {

class RedOnTargetTest : public ::testing::Test {
 protected:
  RedOnTargetTest() {
    in.check = "test";
    in.target_commit = "abc";
    in.target_shown = "main";
    in.backend = "box";
    in.backend_label = "box";
    // The move's own log named tests, so a target log that names none is of no use for comparing
    // and is worth a second run.
    in.move_log_named_tests = true;
    ops.result_key = [this](std::string_view commit) -> Result<std::string> {
      calls.push_back("key " + std::string(commit));
      return std::string("k1");
    };
    // Reads the fixture's field at each call, so a test can make a result appear while the judge
    // is waiting.
    ops.stored = [this](std::string_view) -> std::optional<TargetAnswer> { return stored; };
    ops.prune_disk = [this]() -> Result<std::optional<std::string>> {
      calls.push_back("prune");
      return no_room;
    };
    ops.prepare_workspace = [this](std::string_view c) -> Status {
      calls.push_back("prepare " + std::string(c));
      return ok();
    };
    ops.clear_prepared = [this] { calls.push_back("unprepared"); };
    ops.run = [this](std::string_view, const SecretValues& s) -> Result<TargetAnswer> {
      calls.push_back("run " + std::to_string(s.size()));
      // Answers are handed out in order and the last one repeats, so `runs` must not be empty. The
      // call is logged with the number of secrets it was given.
      TargetAnswer a = runs.front();
      if (runs.size() > 1) runs.erase(runs.begin());
      return a;
    };
    ops.note = [this](std::string_view line) { notes.emplace_back(line); };
    // No pause between two tries for a claim, which keeps the held claim test from sleeping.
    ops.claim_pause = std::chrono::milliseconds(0);
  }
  RedOnTargetInput in;
  RedOnTargetOps ops;
  std::optional<TargetAnswer> stored;
  std::optional<std::string> no_room;
  std::vector<TargetAnswer> runs{{true, "ok"}};
  std::vector<std::string> calls, notes;
};

TEST_F(RedOnTargetTest, AStoredResultIsTakenButNotForATimingCheck) {
  stored = TargetAnswer{true, "stored log"};
  EXPECT_EQ(*judge_red_on_target(in, ops), (TargetAnswer{true, "stored log"}));
  EXPECT_EQ(calls, std::vector<std::string>{"key abc"});
  in.timing = true;
  EXPECT_EQ(*judge_red_on_target(in, ops), (TargetAnswer{true, "ok"}));
  // The first "key abc" is from the stored answer, which needed no further step and wrote no note.
  // A timing check ignores that answer, as its figures count only when measured beside the move.
  EXPECT_EQ(calls, (std::vector<std::string>{"key abc", "key abc", "prune", "prepare abc", "unprepared", "run 0"}));
  EXPECT_EQ(notes, std::vector<std::string>{"\u2026 test: red here, running it on main to compare"});
}

TEST_F(RedOnTargetTest, ARedNamingNoTestRunsOnceMore) {
  runs = {{false, "error: linker failed\n"}, {false, "error: again\n"}};
  // Two runs are the limit: the second answer is taken although it names nothing either.
  EXPECT_EQ(*judge_red_on_target(in, ops), (TargetAnswer{false, "error: again\n"}));
  EXPECT_EQ(notes.back(), "\u2026 test: main named nothing; running main again");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run 0"), 2);
  // A green run is the answer at once, as is a red naming tests.
  runs = {{false, "        FAIL [   0.1s] app t\n"}};
  notes.clear();
  ASSERT_TRUE(judge_red_on_target(in, ops));
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(RedOnTargetTest, WaitsForCapabilitiesAndRoom) {
  in.needs = {"gpu", "kvm"};
  in.probed = std::vector<std::string>{"kvm"};
  in.backend = "halvorix-7";
  in.backend_label = "Halvorix compute";
  auto got = judge_red_on_target(in, ops);
  ASSERT_FALSE(got);
  const auto* w = got.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr);
  // Only "gpu" is missing, since "kvm" was probed. `why` names the backend itself, while `shown`
  // uses its label.
  EXPECT_EQ(w->why, "waiting on compute: test is red, and judging it on main too needs gpu, which halvorix-7 lacks");
  EXPECT_EQ(w->shown,
            "waiting on compute: test is red, and judging it on main too needs gpu, which Halvorix compute lacks");

  in.needs.clear();
  no_room = "disk full on halvorix-7";
  got = judge_red_on_target(in, ops);
  ASSERT_FALSE(got);
  // For this backend the disk message is replaced by a general one under the label; for "box"
  // below it is shown as reported.
  EXPECT_EQ(got.error().payload_as<core::Waiting>()->shown, "Halvorix compute: making room for it");
  in.backend = "box";
  got = judge_red_on_target(in, ops);
  EXPECT_EQ(got.error().payload_as<core::Waiting>()->shown, "disk full on halvorix-7");
}

TEST_F(RedOnTargetTest, AHeldClaimWaitsForTheOthersResultAndSecretsAreNoted) {
  int asked = 0;
  std::vector<std::string> released;
  ops.claim = [&](std::string_view) -> Result<TargetClaim> {
    // The other judge's result arrives during the second try. It is taken although the claim is
    // still held, and nothing is released, because this judge was never granted the claim.
    if (++asked == 2) stored = TargetAnswer{false, "theirs"};
    return TargetClaim::held;
  };
  ops.release = [&](std::string_view k) { released.emplace_back(k); };
  EXPECT_EQ(*judge_red_on_target(in, ops), (TargetAnswer{false, "theirs"}));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(released.empty());

  stored.reset();
  ops.claim = [](std::string_view) -> Result<TargetClaim> { return TargetClaim::granted; };
  ops.resolve_secrets = []() -> Result<SecretValues> { return SecretValues{{"TOKEN", "s3cret"}}; };
  // Failing to note a secret's use is reported but does not stop the run, which still gets its one
  // secret.
  ops.note_secret_use = [](std::string_view) { return false; };
  ASSERT_TRUE(judge_red_on_target(in, ops));
  EXPECT_EQ(released, std::vector<std::string>{"k1"});
  EXPECT_EQ(calls.back(), "run 1");
  EXPECT_EQ(notes.back(), "~ test: could not note the use of secret TOKEN");
  // The hook could still supply the secret, but a run with secrets withheld gets none.
  in.secrets_withheld = true;
  ASSERT_TRUE(judge_red_on_target(in, ops));
  EXPECT_EQ(calls.back(), "run 0");
}

}  // namespace
}  // namespace halvorix::daemon
