/*
 * Pins the exact wording, order and length of the status texts posted for a change, and the list
 * of actions that decides what gets posted. The first tests call the text builders one by one,
 * around the limit of 140 characters. The large table then starts from one baseline input, changes
 * a few fields per case and compares the whole action list from move_statuses. Later tests feed
 * oversized texts through that same function and check how a place in line is worded. Lengths are
 * counted in UTF-8 characters rather than bytes, so several inputs use two-byte letters.
 */
#include "core/verdict_text.hpp"

#include <gtest/gtest.h>

#include "core/text_helpers.hpp"

namespace halvorix::core::verdict_text_test {

using Post = StatusAction::Post;

// The context is fixed to "ci", the same one judged() sets, so an expected post matches only if
// move_statuses carries the context through.
StatusAction post(std::string description, StatusState state) {
  return StatusAction{Post{"ci", std::move(description), state}};
}

// The baseline has a merge commit and a kept verdict from the same engine, so a case reaches the
// branch it is about by changing just the fields it names. Clearing merge_commit leads to the
// conflict texts, clearing kept_verdict to the waiting texts, and clearing same_engine to a
// re-check.
StatusInputs judged() {
  StatusInputs in;
  in.context = "ci";
  in.target = "main";
  in.merge_commit = "m1";
  in.kept_verdict = true;
  in.same_engine = true;
  return in;
}

// The count is in copies of the unit, not bytes: 150 copies of "é" are 300 bytes but 150
// characters, which exposes a limit measured in bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(VerdictText, StatusLineFitsIn140Characters) {
  // A base of 150 characters: 139 of them and "…".
  std::string base150 = repeat("é", 150);
  std::string cut = status_line(base150, std::nullopt, "");
  EXPECT_EQ(char_count(cut), 140u);
  EXPECT_EQ(cut, repeat("é", 139) + "…");
  // A base of 120 with a place of 30 loses the place and stays whole.
  std::string base120 = repeat("x", 120);
  // "; on " and the 30 letters would bring the line to 120 + 5 + 30 = 155 characters. The place is
  // dropped whole instead of being cut in the middle.
  EXPECT_EQ(status_line(base120, std::nullopt, repeat("h", 30)), base120);
  EXPECT_EQ(status_line("green", std::nullopt, "box-1"), "green; on box-1");
  // An empty refusal still adds its part.
  EXPECT_EQ(status_line("green", std::string(), "box-1"), "green; merge refused: ; on box-1");
  // Too long even without the place: the refusal is cut, never dropped.
  std::string refused = repeat("r", 200);
  // The head "green; merge refused: " takes 22 characters, so 117 of the 200 letters remain before
  // the ellipsis. The place is gone entirely.
  EXPECT_EQ(status_line("green", refused, "b"),
            first_chars("green; merge refused: " + refused, 139) + "…");
}

TEST(VerdictText, NamesLine) {
  EXPECT_EQ(red_line({"lint", "test"}, {}), "red: lint; test");
  EXPECT_EQ(red_line({"lint"}, {"deploy", "docs"}), "red: lint (blocks deploy, docs)");
  // A blocked tail of 47 characters or more is counted instead.
  std::vector<std::string> many_blocked = {"deploy-production", "deploy-staging", "publish-docs"};
  // The three names joined by ", " already take 17 + 2 + 14 + 2 + 12 = 47 characters, so the count
  // replaces them.
  EXPECT_EQ(red_line({"lint"}, many_blocked), "red: lint (blocks 3 checks)");
  // Six long names: as many whole names as fit, the rest counted.
  std::vector<std::string> six;
  for (char c = 'a'; c < 'g'; ++c) six.push_back(std::string(30, c));
  std::string line = red_line(six, {});
  // The head takes 5 characters, four names 120, three separators 6 and " +2 more" 8, which makes
  // 139. A fifth name would need 32 more.
  EXPECT_EQ(line, "red: " + six[0] + "; " + six[1] + "; " + six[2] + "; " + six[3] + " +2 more");
  EXPECT_LE(char_count(line), 140u);
  // One name of 200 characters: 139 characters of "red: <name>" and "…".
  std::string long_name = repeat("ü", 200);
  std::string one = red_line({long_name}, {});
  EXPECT_EQ(one, first_chars("red: " + long_name, 139) + "…");
  EXPECT_EQ(char_count(one), 140u);
  // Several names none of which fits: the first cut, the others counted.
  EXPECT_EQ(red_line({long_name, "b"}, {}), "red: " + repeat("ü", 120) + "… +1 more");
  EXPECT_EQ(names_line("config", {"ci.yaml"}, {}), "config: ci.yaml");
}

TEST(VerdictText, CoreAndRecheckHead) {
  // The core is the verdict without the parts that vary between runs: the place after "; on ", and
  // in the next line the ", ~2m" before it as well. A text with neither comes back unchanged.
  EXPECT_EQ(verdict_core("green · 3 checks; on box-7"), "green · 3 checks");
  EXPECT_EQ(verdict_core("green · 3 checks, ~2m; on box-7"), "green · 3 checks");
  EXPECT_EQ(verdict_core("red: lint"), "red: lint");
  EXPECT_EQ(strip_rechecking("re-checking (the target moved): red: lint"), "red: lint");
  // The head is removed only when its closing bracket is there, so an unfinished one stays as it
  // is.
  EXPECT_EQ(strip_rechecking("re-checking (x"), "re-checking (x");
  EXPECT_EQ(strip_rechecking("red: lint"), "red: lint");
}

TEST(VerdictText, MoveStatusesForEveryOutcome) {
  struct Case {
    const char* name;
    StatusInputs in;
    std::vector<StatusAction> want;
  };
  // Each call edits a fresh copy of the baseline, so no case can leak a field into the next.
  auto with = [](auto f) {
    StatusInputs in = judged();
    f(in);
    return in;
  };
  // This text serves both as the post expected after the target moved and as the last description
  // of the case after it, which shows that a second re-check does not stack another head on the
  // first.
  const std::string moved = "re-checking (the target moved): red: lint";
  const std::string fork_text =
      "ci: not run — changes from forks are not run (push the branch to this repo to run its checks)";
  // Expected lists are compared as whole vectors, so the order and number of actions count too: a
  // post comes before the mark or the OnMerge that goes with it.
  std::vector<Case> cases = {
      {"no context", with([](StatusInputs& in) { in.context.reset(); }), {}},
      {"quiet", with([](StatusInputs& in) { in.quiet = true; }), {}},
      {"reset", with([](StatusInputs& in) { in.outcome_kind = 2; }), {StatusAction{StatusAction::Reset{}}}},
      {"draft",
       with([](StatusInputs& in) { in.draft = true; }),
       {post("draft: checks run once it is ready for review", StatusState::pending)}},
      {"draft said already",
       with([](StatusInputs& in) {
         // The pending state said before is enough to silence the post. The case sets no earlier
         // description to compare with.
         in.draft = true;
         in.said = StatusState::pending;
       }),
       {}},
      {"conflict",
       with([](StatusInputs& in) { in.merge_commit.reset(); }),
       {post("conflicts with main", StatusState::red), StatusAction{StatusAction::ConflictMark{"ci", true}}}},
      {"conflict said and marked",
       with([](StatusInputs& in) {
         // The post and the mark are remembered separately: said silences the red post and
         // conflict_marked the ConflictMark. Both must be set before a conflict yields no action.
         in.merge_commit.reset();
         in.said = StatusState::red;
         in.conflict_marked = true;
       }),
       {}},
      {"pending text",
       with([](StatusInputs& in) { in.pending_text = "queued behind #4"; }),
       {post("queued behind #4", StatusState::pending)}},
      {"waiting for a machine",
       with([](StatusInputs& in) { in.kept_verdict = false; }),
       {post("waiting for a machine", StatusState::pending), StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"waiting for a machine, told its turn",
       with([](StatusInputs& in) {
         // The third value is in seconds and rounds up to whole minutes, so 61 becomes "about 2
         // min".
         in.kept_verdict = false;
         in.turn = Turn{3, 7, 61, false};
       }),
       {post("waiting for a machine: position 3 of 7 in line, its turn in about 2 min", StatusState::pending),
        StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"a running job says no turn",
       with([](StatusInputs& in) {
         // A running job wins over the turn: the position is ignored even though it is set.
         in.kept_verdict = false;
         in.job_running = true;
         in.turn = Turn{2, 4, std::nullopt, true};
       }),
       {post("checks running", StatusState::pending), StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"a turn said already is not said again",
       with([](StatusInputs& in) {
         // Having said pending silences only the post. OnMerge is still asked for, because
         // no_merge_repeat is not set here.
         in.kept_verdict = false;
         in.said = StatusState::pending;
         in.turn = Turn{2, 4, 10, true};
       }),
       {StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"checks running, said pending",
       with([](StatusInputs& in) {
         // With no_merge_repeat added, the OnMerge goes as well and nothing is left to do.
         in.kept_verdict = false;
         in.job_running = true;
         in.said = StatusState::pending;
         in.no_merge_repeat = true;
       }),
       {}},
      {"re-checking after the target moved",
       with([](StatusInputs& in) {
         // The re-check keeps the state that was said, red, and puts its reason in front of the
         // last description, so the old verdict stays readable while the new merge is judged.
         in.target_moved = true;
         in.said = StatusState::red;
         in.last_description = "red: lint";
       }),
       {post(moved, StatusState::red), StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"re-checking again says nothing new",
       with([&](StatusInputs& in) {
         // The wanted text equals the last description, so the post is left out while OnMerge
         // remains. The lambda captures by reference to reach the shared text.
         in.target_moved = true;
         in.said = StatusState::red;
         in.last_description = moved;
       }),
       {StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"re-checking a green for a new engine",
       with([](StatusInputs& in) {
         // No last description is set, so the name of the state, "green", stands in for it after
         // the head.
         in.same_engine = false;
         in.said = StatusState::green;
       }),
       {post("re-checking (a new engine): green", StatusState::green),
        StatusAction{StatusAction::OnMerge{"m1"}}}},
      {"judged again without repeats",
       with([](StatusInputs& in) {
         // An earlier green is not replaced by a waiting text even though no verdict is kept.
         in.kept_verdict = false;
         in.said = StatusState::green;
         in.no_merge_repeat = true;
       }),
       {}},
      {"green with detail, place and mark",
       with([](StatusInputs& in) {
         in.green = true;
         in.green_detail = "4 checks";
         in.on = "box-1";
         in.mark_wanted = true;
         in.mark_bit = 1;
       }),
       {post("green · 4 checks; on box-1", StatusState::green),
        StatusAction{StatusAction::GreenMark{"ci", false}}}},
      {"green said already, refused merge, forced mark",
       with([](StatusInputs& in) {
         // A refused merge does not reopen a green that was said already. The forced mark is still
         // emitted, and its flag is true here, where mark_kind is set, against false in the case
         // before.
         in.green = true;
         in.said = StatusState::green;
         in.refused = "not mergeable";
         in.mark_wanted = true;
         in.mark_kind = true;
         in.mark_forced = true;
       }),
       {StatusAction{StatusAction::GreenMark{"ci", true}}}},
      {"blocked by target",
       with([](StatusInputs& in) { in.target_red = {"lint", "test"}; }),
       {post("blocked by target: main is red on lint, test", StatusState::pending)}},
      {"red with blocked checks, mark cleared",
       with([](StatusInputs& in) {
         // The merge commit exists again while conflict_marked is still set, so the red post is
         // followed by a ConflictMark of false that clears it.
         in.failed = {"test"};
         in.blocked = {"deploy"};
         in.on = "box-2";
         in.conflict_marked = true;
       }),
       {post("red: test (blocks deploy); on box-2", StatusState::red),
        StatusAction{StatusAction::ConflictMark{"ci", false}}}},
      {"config failure shows no blocked names",
       with([](StatusInputs& in) {
         // A configuration error changes the head from "red" to "config" and leaves out the
         // blocked names, although they are filled in.
         in.failed = {".ci/main.yaml"};
         in.blocked = {"deploy"};
         in.config_error = true;
       }),
       {post("config: .ci/main.yaml", StatusState::red)}},
  };
  for (const auto& c : cases) EXPECT_EQ(move_statuses(c.in), c.want) << c.name;

  // A fork gets one red post. The next two lines show it is left out when red was said already or
  // when the flag is false.
  EXPECT_EQ(fork_statuses("ci", true, StatusState::nothing), (std::vector<StatusAction>{
                                                                 StatusAction{Post{"ci", fork_text, StatusState::red}}}));
  EXPECT_TRUE(fork_statuses("ci", true, StatusState::red).empty());
  EXPECT_TRUE(fork_statuses("ci", false, StatusState::nothing).empty());
}

TEST(VerdictText, LongTextsStayWithinTheLimit) {
  StatusInputs in = judged();
  in.target_moved = true;
  in.said = StatusState::red;
  in.last_description = "red: " + repeat("ß", 135);
  auto out = move_statuses(in);
  ASSERT_FALSE(out.empty());
  const auto& p = std::get<Post>(out[0].what);
  // The head takes 32 characters and the last description 140. The sum of 172 is cut to 140
  // without an ellipsis, unlike the cut in status_line, so 108 characters of the old text remain.
  EXPECT_EQ(p.description, first_chars("re-checking (the target moved): " + *in.last_description, 140));
  EXPECT_EQ(char_count(p.description), 140u);

  StatusInputs blocked = judged();
  // Twenty names of 14 or 15 characters run far past the limit, and the text is expected to fill
  // exactly 140.
  for (int i = 0; i < 20; ++i) blocked.target_red.push_back("check-number-" + std::to_string(i));
  auto b = move_statuses(blocked);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(char_count(std::get<Post>(b[0].what).description), 140u);
}

}  // namespace halvorix::core::verdict_text_test

namespace halvorix::core::verdict_text_test {

// Without an estimate the text ends after the position. Seconds below 60 read as under a minute
// and the rest round up: 60 gives 1 and 121 gives 3.
TEST(VerdictText, TurnTexts) {
  EXPECT_EQ(turn_text(Turn{2, 5, std::nullopt, false}), "position 2 of 5 in line");
  EXPECT_EQ(turn_text(Turn{2, 5, 0, false}), "position 2 of 5 in line, its turn in under a minute");
  EXPECT_EQ(turn_text(Turn{2, 5, 59, true}), "position 2 of 5 in line, its turn in under a minute");
  EXPECT_EQ(turn_text(Turn{2, 5, 60, true}), "position 2 of 5 in line, its turn in about 1 min");
  EXPECT_EQ(turn_text(Turn{4, 9, 121, false}), "position 4 of 9 in line, its turn in about 3 min");
}

}  // namespace halvorix::core::verdict_text_test
