// The service's small texts and the tests behind them, as tables of cases:
// a waiting move's default reason, the forge's queue guard and who must
// approve, whether a check's result at a commit can be used, a deadline
// kill's seconds, the queue position, supersession and its search, the
// status a move's check posts with and the lines of its failing checks, and
// the pieces of the downloads and setup pages and of a change request's
// words.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/move_verdict.hpp"
#include "core/text_helpers.hpp"
#include "core/verdict_text.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/judging/culprit.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/service/train/moot_predicates.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/web/setup_wizard.hpp"

namespace halvorix::daemon::service_texts_test {

// Feeds hand-built moves, target rules, changes and verdicts to the functions that word the
// daemon's reasons, statuses and pages, and compares the complete strings, so a changed word fails
// a test. Rules with many cases sit in tables, often with a case name that goes into the failure
// message. The current time, the stored test results and the answers about which change contains
// which go in as arguments or lambdas, so a row can set up a situation without a clock, a store or
// a repository. Small builders such as this one fill in just the fields the tests need.
MoveView move(std::string state, std::string why, std::string to = "main") {
  MoveView m;
  m.repo = "acme/app";
  m.from = "feat";
  m.to = std::move(to);
  m.state = std::move(state);
  m.why = std::move(why);
  return m;
}

TEST(ServiceTexts, DefaultWaitReason) {
  const std::string worked_out = "its place in the merge queue for main is being worked out";
  // The table below keeps pointers to these three records, so they must outlive it. They differ in
  // state or in reason, the two things that decide whether an earlier reason can be reused.
  const MoveView queued_before = move("queued", "behind #12");
  const MoveView waiting_before = move("waiting", "behind #12");
  const MoveView blank_before = move("waiting", " \t");
  struct Case {
    std::string name;
    const MoveView* before;
    MoveView now;
    std::optional<std::string> want;
  };
  // An earlier reason carries over when the state is unchanged and the reason is not blank:
  // "behind #12" passes from waiting to waiting, but not from queued to waiting. Failing that, the
  // text names the target branch. No value means nothing is to be filled in, either because the
  // move has a reason of its own or because it is red.
  const std::vector<Case> cases = {
      {"blank, no earlier record", nullptr, move("waiting", "  "), worked_out},
      {"the earlier record's state differs", &queued_before, move("waiting", "  "), worked_out},
      {"the earlier record's reason stands", &waiting_before, move("waiting", ""), "behind #12"},
      {"an earlier blank reason is no reason", &blank_before, move("waiting", ""), worked_out},
      {"judging too", nullptr, move("judging", ""), worked_out},
      {"another target", nullptr, move("queued", "", "dev"), "its place in the merge queue for dev is being worked out"},
      {"its own reason stands", &waiting_before, move("waiting", "behind #3"), std::nullopt},
      {"a red move", nullptr, move("red", " "), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(default_wait_why(c.before, c.now), c.want) << c.name;
}

TEST(ServiceTexts, QueueGuardAndApprovers) {
  // Both flags are set so that the merge queue has to win: via_change_request by itself gives
  // guarded, as the loop below shows.
  TargetRules queue;
  queue.merge_queue = true;
  queue.via_change_request = true;
  const QueueGuard refused = forge_queue_guard(queue, "main");
  EXPECT_EQ(refused.kind, QueueGuard::Kind::refused);
  EXPECT_EQ(refused.refusal,
            "main takes changes only through the forge's own merge queue, which Halvorix does not feed yet");
  // Each setter changes one rule on otherwise default rules, which shows that any one of the four
  // is enough for guarded.
  for (const auto& set : std::vector<std::function<void(TargetRules&)>>{
           [](TargetRules& r) { r.via_change_request = true; }, [](TargetRules& r) { r.required_contexts = {"ci"}; },
           [](TargetRules& r) { r.signed_commits = true; }, [](TargetRules& r) { r.linear_history = true; }}) {
    TargetRules rules;
    set(rules);
    EXPECT_EQ(forge_queue_guard(rules, "main").kind, QueueGuard::Kind::guarded);
  }
  // A limit on merge methods does not guard the target, unlike the four rules above.
  TargetRules methods;
  methods.merge_methods = {forge::MergeMethod::squash};
  EXPECT_EQ(forge_queue_guard(methods, "main").kind, QueueGuard::Kind::free);

  struct Case {
    bool owners;
    uint32_t n;
    std::string want;
  };
  // With code owners the number is named only from two up, so 0 and 1 read alike. Without them, 0
  // and 1 both become "a reviewer", and the plural starts at 2.
  const std::vector<Case> cases = {
      {true, 3, "the code owners of what it changes, and 3 approving reviews"},
      {true, 1, "the code owners of what it changes"},
      {true, 0, "the code owners of what it changes"},
      {false, 0, "a reviewer with write access"},
      {false, 1, "a reviewer with write access"},
      {false, 2, "2 reviewers with write access"},
  };
  for (const Case& c : cases) {
    TargetRules rules;
    rules.code_owner_review = c.owners;
    rules.required_approvals = c.n;
    EXPECT_EQ(approvers_text(rules), c.want) << c.owners << " " << c.n;
  }
}

TEST(ServiceTexts, WhetherACheckWasJudgedAndDeadlineKills) {
  const std::vector<std::pair<std::string, std::string>> results = {
      {"unit", "judged nothing"}, {"lint", "blocked by target"}, {"cfg", "config"}, {"flaky", "flaky"},
      {"b", "blocked"},           {"doomed", "not run: doomed"}, {"red", "red"},    {"lint", "green"}};
  // The flag is true, with no text, for a check that judged nothing. The other refusals have it
  // false and a text made of the check's name and its result.
  EXPECT_EQ(check_not_judged_reason(results, "unit"), (NotJudged{true, {}}));
  EXPECT_EQ(check_not_judged_reason(results, "lint"), (NotJudged{false, "lint blocked by target"}));  // the first
  EXPECT_EQ(check_not_judged_reason(results, "cfg"), (NotJudged{false, "cfg config"}));
  // A check absent from the results gets a reason too, so a missing entry is never taken for a
  // usable result.
  EXPECT_EQ(check_not_judged_reason(results, "gone"), (NotJudged{false, "gone was not judged"}));
  // No reason means that the result can be used. That holds for a red or flaky one, and also for
  // one that was blocked or not run because it was doomed.
  for (const char* counts : {"flaky", "b", "doomed", "red"})
    EXPECT_EQ(check_not_judged_reason(results, counts), std::nullopt) << counts;

  struct Kill {
    std::string text;
    std::optional<uint64_t> secs;
  };
  // The phrase must open the text, and the number must be digits with an optional plus, closed by
  // "s)"; what follows is ignored. The row of twenty nines is beyond the 64-bit range and gives
  // nothing instead of a wrapped number.
  const std::vector<Kill> kills = {{"killed at the deadline (600s)", 600},
                                   {"killed at the deadline (+600s) and more", 600},
                                   {"killed at the deadline (600)", std::nullopt},
                                   {"killed at the deadline (+s)", std::nullopt},
                                   {"killed at the deadline (6x0s)", std::nullopt},
                                   {"killed at the deadline (99999999999999999999s)", std::nullopt},
                                   {"stalled: killed at the deadline (600s)", std::nullopt}};
  for (const Kill& k : kills) EXPECT_EQ(deadline_secs_from_kill(k.text), k.secs) << k.text;
}

TEST(ServiceTexts, QueuePosition) {
  const uint64_t now = 1'000'000;
  struct Case {
    std::optional<uint64_t> starts, results;
    std::string want;
  };
  // Minutes are rounded up: 60 s is 1 min and 61 s is already 2. Below 60 s, or with a start
  // already past such as now - 5, the text says "under a minute". The 600 s to the results give 10
  // min.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "position 1 of 1 in line"},
      {now + 60, std::nullopt, "position 1 of 1 in line, starts in about 1 min"},
      {now + 61, std::nullopt, "position 1 of 1 in line, starts in about 2 min"},
      {now + 59, std::nullopt, "position 1 of 1 in line, starts in under a minute"},
      {now - 5, now + 600, "position 1 of 1 in line, starts in under a minute, results in about 10 min"},
  };
  for (const Case& c : cases) {
    QueueEta eta;
    eta.position = 1;
    eta.of = 1;
    // Known flags travel beside the times, so an unknown time goes in as 0 with its flag false,
    // and the text must go by the flag and not read 0 as a time long past.
    eta.start_known = c.starts.has_value();
    eta.start = c.starts.value_or(0);
    eta.verdict_known = c.results.has_value();
    eta.verdict_at = c.results.value_or(0);
    EXPECT_EQ(queue_position_text(eta, now), c.want);
  }
}

TEST(ServiceTexts, SupersededReasons) {
  Moot m;
  m.by = 12;
  m.how = "contains";
  EXPECT_EQ(superseded_reason(m), "superseded by #12: its head contains this one; tested and merged with it");
  m.how = "carries";
  EXPECT_EQ(superseded_reason(m), "superseded by #12: it carries every change of this one; tested and merged with it");
  // With the number at 0 there is no "#12" to print, so the landed wording names the branch.
  m.by = 0;
  m.by_from = "feature/x";
  m.how = "landed";
  EXPECT_EQ(superseded_reason(m), "merged with feature/x");
  // Cut at 140 characters inside the name, never inside a character.
  m.by_from = std::string(200, 'x');
  // "merged with " takes 12 of the 140 characters, which leaves 128 for the name.
  EXPECT_EQ(superseded_reason(m), "merged with " + std::string(128, 'x'));
  m.by_from = "";
  // This letter takes two bytes in UTF-8, so the 128 that fit are 256 bytes; a cut that counted
  // bytes would keep only 64 of them.
  for (int i = 0; i < 200; ++i) m.by_from += "\u00e9";
  std::string cut = "merged with ";
  for (int i = 0; i < 128; ++i) cut += "\u00e9";
  EXPECT_EQ(superseded_reason(m), cut);
}

forge::ForgeChange open_change(uint64_t number, std::string head, std::string target = "main",
                               std::vector<std::string> labels = {}) {
  forge::ForgeChange c;
  c.number = number;
  c.head_sha = std::move(head);
  c.base = std::move(target);
  c.labels = std::move(labels);
  return c;
}

TEST(ServiceTexts, SupersessionAndItsSearch) {
  // same5 has the head of c3 under a higher number, for the cases where the heads are equal and
  // the number has to decide.
  const forge::ForgeChange c3 = open_change(3, "h3"), c5 = open_change(5, "h5"), same5 = open_change(5, "h3");
  const forge::ForgeChange held = open_change(3, "h3", "main", {"hold"});
  struct Case {
    std::string name;
    CarryKind kind;
    // d is the change that might supersede, c the one that would be superseded.
    const forge::ForgeChange* d;
    const forge::ForgeChange* c;
    // What the three callbacks answer for the row. Some answers are set against the expected
    // result on purpose: "does not carry it" has contains true and still wants false, since
    // carries_all must not go by containment.
    bool contains, d_carries, c_carries, want;
  };
  // Equal heads are settled by number whatever contains says. Of two changes that carry each other
  // the higher wins, so 5 supersedes 3 and not the reverse; without that rule each would give way
  // to the other. When only one carries the other, the number does not matter, so 3 can supersede
  // 5.
  const std::vector<Case> cases = {
      {"its head contains this one", CarryKind::head_contains, &c3, &c5, true, false, false, true},
      {"a head that does not contain it", CarryKind::head_contains, &c5, &c3, false, false, false, false},
      {"the same head: the higher number", CarryKind::head_contains, &same5, &c3, false, false, false, true},
      {"the same head: not the lower number", CarryKind::head_contains, &c3, &same5, true, false, false, false},
      {"carries a lower one", CarryKind::carries_all, &c5, &c3, false, true, true, true},
      {"of two that carry each other the higher", CarryKind::carries_all, &c3, &c5, false, true, true, false},
      {"carries a higher one that does not carry it", CarryKind::carries_all, &c3, &c5, false, true, false, true},
      {"does not carry it", CarryKind::carries_all, &c5, &c3, true, false, true, false},
      {"a held change is never carried", CarryKind::carries_all, &c5, &held, false, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supersedes(
                  c.kind, *c.d, *c.c, [&] { return c.contains; }, [&] { return c.d_carries; },
                  [&] { return c.c_carries; }),
              c.want)
        << c.name;
  }

  // The search: the highest qualifying number, the change itself and other
  // targets passed over, the caller's test admitting.
  const forge::ForgeChange c = open_change(4, "h4");
  // The numbers are out of order so that the result cannot come from list position. 9 is the
  // highest but targets dev, 4 is the change itself, and of 8, 7 and 2 the highest is 8.
  const std::vector<forge::ForgeChange> open = {open_change(4, "h4"), open_change(7, "h7"), open_change(9, "h9", "dev"),
                                                open_change(8, "h8"), open_change(2, "h2")};
  // Tells the search how to get from a list element to its change. Here they are the same object,
  // and the written return type makes it a reference instead of a copy.
  const auto at = [&](const forge::ForgeChange& d) -> const forge::ForgeChange& { return d; };
  const auto same_target = [&](const forge::ForgeChange& d) { return d.base == c.base; };
  const auto contains_all = [&](const forge::ForgeChange&) { return true; };
  EXPECT_EQ(find_superseder(c, open, at, same_target, contains_all, contains_all), 8u);
  // When the last test turns 8 down, the search goes on to the next highest, 7, instead of ending
  // with nothing.
  EXPECT_EQ(find_superseder(c, open, at, same_target, contains_all,
                            [](const forge::ForgeChange& d) { return d.number != 8; }),
            7u);
  EXPECT_EQ(find_superseder(c, open, at, same_target, [](const forge::ForgeChange&) { return false; }, contains_all),
            std::nullopt);
}

// The branch feat and head h1 match the arguments that the status cases pass, so the change and
// the move they describe agree.
OpenChange listed(uint64_t number, std::string url) {
  forge::ForgeChange f;
  f.number = number;
  f.head = "feat";
  f.head_sha = "h1";
  f.url = std::move(url);
  return OpenChange{f, kHeadUnknown};
}

TEST(ServiceTexts, StatusDescriptionsAndLinks) {
  const OpenChange change = listed(7, "https://forge.example/acme/app/pull/7");
  // 5 + 195 characters make 200, well over the 140 that a status with a hint may have.
  const std::string red200 = "red: " + std::string(195, 'x');
  const std::string hint = " \u00b7 logs: halvorix call log --change 7";
  const std::string repo_hint = " \u00b7 logs: halvorix call log --repo acme/app --from feat";
  const std::optional<std::string> base = "https://ci.example";
  const std::optional<std::string> none;
  // The hint is 37 characters but 38 bytes, because its middle dot takes two, so the room is 103.
  // red200 is plain ASCII, so cutting it by bytes in the table equals cutting it by characters.
  const size_t room = 140 - core::char_count(hint);
  struct Case {
    std::string name;
    std::optional<std::string> base;
    std::string text;
    const OpenChange* change;
    bool with_check;
    StatusTexts want;
  };
  // Without a base the link is the change's own page, or nothing when there is no change, and red
  // and config texts end in the log hint. With a base the link goes to the move's page and the
  // text stays whole, even at 200 characters. The check is added to that link for a red text but
  // not for a green one, although both rows ask for it. Names are percent-encoded: the slash
  // becomes %2F and the space %20.
  const std::vector<Case> cases = {
      {"a red without a base is cut to make room for its hint", none, red200, &change, false,
       {std::string(red200, 0, room) + hint, "https://forge.example/acme/app/pull/7"}},
      {"a config text gets the hint too", none, "config: bad key", &change, false,
       {"config: bad key" + hint, "https://forge.example/acme/app/pull/7"}},
      {"without a change, the repo and branch", none, "red: unit", nullptr, false, {"red: unit" + repo_hint, {}}},
      {"a green never gets it", none, "green: all passed", &change, true,
       {"green: all passed", "https://forge.example/acme/app/pull/7"}},
      {"with a base the text stands and links the check", base, red200, &change, true,
       {red200, "https://ci.example/move?repo=acme%2Fapp&from=feat&head=h1&check=unit%20tests"}},
      {"a green links the move, not a check", base, "green", &change, true,
       {"green", "https://ci.example/move?repo=acme%2Fapp&from=feat&head=h1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(status_texts_at(c.base, "acme/app", "feat", "h1", c.text, c.change, "unit tests", c.with_check), c.want)
        << c.name;
  // The cut counts characters: a text of two-byte letters is never split
  // inside one, and text and hint make exactly 140 characters.
  std::string wide = "red: ";
  // This makes 205 characters in 405 bytes, so a cut by bytes would give another length and could
  // end inside a letter.
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  const StatusTexts cut = status_texts_at(none, "acme/app", "feat", "h1", wide, &change, "", false);
  EXPECT_EQ(core::char_count(cut.description), 140u);
  EXPECT_TRUE(cut.description.ends_with(hint));
  // A hint longer than 140 characters leaves no room.
  const std::string long_from(150, 'b');
  // The move's own text is dropped entirely and the hint stays whole, past 140 characters, so the
  // command in it can still be copied. The room must stop at zero here: 140 minus a longer length
  // would wrap around in unsigned arithmetic.
  EXPECT_EQ(status_texts_at(none, "acme/app", long_from, "h1", "red: x", nullptr, "", false).description,
            " \u00b7 logs: halvorix call log --repo acme/app --from " + long_from);
}

TEST(ServiceTexts, RedCheckLines) {
  core::MoveVerdict v;
  v.reds = {"unit"};
  v.blocked = {"a", "b"};
  EXPECT_EQ(core::red_check_lines(v, {"\u2717 unit: fails"}),
            (std::vector<std::string>{"\u2717 unit: fails (blocks a, b)"}));
  // With no red line to attach them to, the blocked checks get a line of their own. The vector
  // type is spelled out because red_check_lines also takes a RedCheckReads.
  EXPECT_EQ(core::red_check_lines(v, std::vector<std::string>{}), (std::vector<std::string>{"blocked: a, b"}));
  v.checks = {{"unit", "blocked"}};
  v.blocked = {"unit", "c"};
  // The blocked names go on the last line as they are listed, even where that names unit on its
  // own line.
  EXPECT_EQ(core::red_check_lines(v, {"\u2717 lint", "\u2717 unit"}),
            (std::vector<std::string>{"\u2717 lint", "\u2717 unit (blocks unit, c)"}));
  v.checks.clear();
  v.blocked.clear();
  EXPECT_EQ(core::red_check_lines(v, {"\u2717 unit"}), (std::vector<std::string>{"\u2717 unit"}));
}

// A red check's own line: its label from how the judging noted it, its
// failing tests (booked, else from its stored output) with what their
// history says, at most three of them named.
TEST(ServiceTexts, RedCheckLineLabelsAndTests) {
  const auto item = [](std::vector<std::string> failed) {
    core::WorkItem w;
    w.check = "unit";
    w.failed = std::move(failed);
    return w;
  };
  struct Case {
    const char* name;
    std::vector<std::string> notes;
    std::vector<core::WorkItem> items;
    // Whether the verdict holds a results key for unit; without one there is nothing to look the
    // stored output up by.
    bool keyed;
    std::string want;
  };
  // The label comes from the wording of the note that starts with the check's own name, so a note
  // about lint leaves unit plain. Tests are gathered across work items in order: five give "a, b,
  // c +2 more", while 2 + 1 over two items give exactly three and no remainder. Booked tests win
  // over stored output, which is why the last row names t1 and t3 and not t2.
  const std::vector<Case> cases = {
      {"own version", {"\u2717 unit: this change's own version of `unit` fails on its own change; once merged"}, {},
       false, "unit (this change's version)"},
      {"added here", {"\u2717 unit: the check this change adds fails on its own change; main does not have it"}, {},
       false, "unit (added by this change)"},
      {"red on main too", {"\u2717 unit: fails on main too"}, {}, false, "unit"},
      {"another check's note", {"\u2717 lint: the check this change adds fails on its own change"}, {}, false, "unit"},
      {"five tests", {}, {item({"a", "b", "c", "d", "e"})}, false, "unit: a, b, c +2 more"},
      {"three tests over two items", {}, {item({"a", "b"}), item({"c"})}, false, "unit: a, b, c"},
      {"two tests", {}, {item({"a", "b"})}, false, "unit: a, b"},
      {"none booked, none keyed", {}, {}, false, "unit"},
      {"none booked: the stored output's", {}, {}, true, "unit: t1 (failed 2 of 5 before), t2"},
      {"booked ones with history", {}, {item({"t1", "t3"})}, true, "unit: t1 (failed 2 of 5 before), t3"},
  };
  // The first function gives the failing tests stored under a key, the second what history says of
  // one test. Only t1 has a history here, so t2 and t3 must appear without brackets.
  const core::RedCheckReads reads{
      [](std::string_view key) {
        return key == "results/unit.json" ? std::vector<std::string>{"t1", "t2"} : std::vector<std::string>{};
      },
      [](std::string_view key, std::string_view test) -> std::optional<std::string> {
        if (key == "results/unit.json" && test == "t1") return "failed 2 of 5 before";
        return std::nullopt;
      }};
  for (const Case& c : cases) {
    core::MoveVerdict v;
    v.checks = {{"lint", "red"}, {"unit", "red"}};
    v.reds = {"unit"};
    v.notes = c.notes;
    v.items = c.items;
    if (c.keyed) v.keys = {{"unit", "results/unit.json", ""}};
    EXPECT_EQ(core::red_check_line(v, "unit", reads), c.want) << c.name;
  }

  // A blocked check has no line, red or not; the lines name the reds in
  // order and end with what they hold up.
  core::MoveVerdict v;
  // lint is listed among the reds although its result is blocked, so the result has to win.
  // v.blocked stays empty, which means that the "(blocks lint)" below can only come from these
  // results.
  v.checks = {{"lint", "blocked"}, {"unit", "red"}, {"docs", "red"}};
  v.reds = {"lint", "unit", "docs"};
  v.items = {item({"a"})};
  EXPECT_EQ(core::red_check_line(v, "lint", reads), std::nullopt);
  EXPECT_EQ(core::red_check_lines(v, reads),
            (std::vector<std::string>{"\u2717 unit: a", "\u2717 docs (blocks lint)"}));
  // Empty reads give the same lines: the one test of unit is booked in its work item, and docs has
  // no key to look up.
  EXPECT_EQ(core::red_check_lines(v, core::RedCheckReads{}),
            (std::vector<std::string>{"\u2717 unit: a", "\u2717 docs (blocks lint)"}));
}

TEST(ServiceTexts, PagePiecesAndChangeRequestWords) {
  // Paths are escaped both in the link and in the visible text, and the signature link is the
  // latest path with .sig added. The quote in the last argument is escaped as well.
  EXPECT_EQ(release_file_row("linux-x86_64", "latest/hx-<a>", "0.4/hx&1", 1234, "ab\"cd"),
            "<tr><td>linux-x86_64</td><td><a href=\"latest/hx-&lt;a&gt;\">latest/hx-&lt;a&gt;</a> (<a "
            "href=\"latest/hx-&lt;a&gt;.sig\">signature</a>)</td><td><a href=\"0.4/hx&amp;1\">0.4/hx&amp;1</a></td>"
            "<td>1234</td><td><code>ab&quot;cd</code></td></tr>\n");
  EXPECT_EQ(version_list_item("0.4.30"), "<li><a href=\"0.4.30/manifest.json\">0.4.30</a></li>\n");
  // The setup pages' pieces: a name from the backends file is escaped in
  // both places, the program's own keywords go in as they are.
  EXPECT_EQ(backend_list_item("box \"<1>\"", "local"),
            "<li><code>box &quot;&lt;1&gt;&quot;</code> (local) <form method=post action=/setup/backends "
            "class=inline><input type=hidden name=action value=remove><input type=hidden name=name "
            "value=\"box &quot;&lt;1&gt;&quot;\"><button>Remove</button></form></li>");
  // The first provider offered is compared word for word, so a change to the order of the
  // providers or to its texts shows up here.
  const SetupProvider& runners = setup_providers().front();
  EXPECT_EQ(runner_offer_option(runners.kind, runners.title, runners.about),
            "<option value=\"brindlow\">Brindlow - Elastic runners: a fresh one for each job, billed by the "
            "minute.</option>");
  EXPECT_EQ(runner_offer_option("x", "A&B", "it's <new>"),
            "<option value=\"x\">A&amp;B - it&#39;s &lt;new&gt;</option>");

  // Blank text counts as absent, and with both parts absent there is no AskText at all. One part
  // is enough to get one, and what is kept is trimmed: " x " becomes "x".
  EXPECT_EQ(optional_title_body(std::string("  "), std::string("\t")), std::nullopt);
  EXPECT_EQ(optional_title_body(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(optional_title_body(std::string(" "), std::string(" x ")), (AskText{std::nullopt, "x"}));
  EXPECT_EQ(optional_title_body(std::string(" Fix it "), std::nullopt), (AskText{"Fix it", std::nullopt}));
}

}  // namespace halvorix::daemon::service_texts_test
