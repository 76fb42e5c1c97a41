/*
 * Checks the texts that tell an author or an agent why work came back. fenced_block and cause_line
 * produce the pieces, why_changed_block joins causes under a heading, and write_red_report builds
 * the whole report from the work's items and attempts. escalation_step_text uses the same work,
 * together with a ladder of steps, to say who gets it next. Most expectations are whole strings,
 * so a changed blank line or word in a report shows up here.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // records built by their named fields

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "core/red_report.hpp"

namespace halvorix::core {
namespace {

TEST(RedReport, FencedBlocks) {
  // The fence must be longer than any run of backticks inside, or the text would close it early.
  // The longest run here is four, so the fence has five; three is the least.
  EXPECT_EQ(fenced_block("a ````b``` c"), "`````\na ````b``` c\n`````\n");
  EXPECT_EQ(fenced_block("plain"), "```\nplain\n```\n");
  // Trailing newlines are cut so that the fence follows directly, but the carriage return stays.
  EXPECT_EQ(fenced_block("x\r\n\n\n"), "```\nx\r\n```\n");
  EXPECT_EQ(fenced_block(""), "```\n\n```\n");
}

TEST(RedReport, CauseLinesAndWhyChanged) {
  // 1700000000 is 22:13:20 UTC on that day. With 61 seconds more it is 22:14:21, shown as 22:14Z
  // because seconds are dropped, not rounded.
  Cause c{.change = 42, .title = "Speed up parser", .intent = "fewer copies", .commit = "abc123",
          .landed_at = 1700000000 + 61, .files = {"src/a.rs", "src/b.rs"}};
  EXPECT_EQ(cause_line(c),
            "#42 Speed up parser (merged 2023-11-14 22:14Z, commit abc123): src/a.rs, src/b.rs\n  intent: fewer copies");
  // No change number drops the `#` part and an empty intent drops its line, but an empty file list
  // still leaves the colon and space.
  Cause plain{.change = std::nullopt, .title = "t", .intent = "", .commit = "c", .landed_at = 0, .files = {}};
  EXPECT_EQ(cause_line(plain), "t (merged 1970-01-01 00:00Z, commit c): ");
  // Without causes there is no heading either, so a report can append the result as it is.
  EXPECT_EQ(why_changed_block("main", {}, "x"), "");
  EXPECT_EQ(why_changed_block("main", {plain}, "since then"),
            "Why `main` changed (since then):\n```\nt (merged 1970-01-01 00:00Z, commit c): \n```\n");
}

// A red item built from a real failing nextest run, a config item and a
// conflict, with attempts.
TEST(RedReport, WholeReport) {
  WorkItem red;
  red.check = "test";
  red.repro = "cargo nextest run -E 'test(=parse::empty)'";
  red.excerpt =
      "FAIL [   0.004s] core parse::empty\n"
      "thread 'parse::empty' panicked at src/parse.rs:12:5:\nassertion failed: out.is_empty()";
  red.failed = {"core parse::empty"};
  red.standing = {"core net::flaky_dns"};
  red.diff = "--- a/src/parse.rs\n+++ b/src/parse.rs\n";
  red.causes = {Cause{.change = 7, .title = "Bump", .intent = "", .commit = "d00d", .landed_at = 86400, .files = {"Cargo.lock"}}};
  // Counts as a config item because its excerpt is "config: " followed by its one failed entry.
  // The report then gives it a section of its own instead of "failed".
  WorkItem config;
  config.check = "lint";
  config.repro = "cargo clippy";
  config.failed = {"requires: [protoc]"};
  config.excerpt = "config: requires: [protoc]\nprotoc: not found";
  // The attempt's summary has two lines split by a carriage return and newline; the report below
  // shows only "tried x", without the carriage return.
  ReportedWork work{.kind = "fix", .from = "feat", .to = "main", .items = {red, config},
                    .attempts = {Attempt{.n = 1, .prompt = "", .pushed = std::nullopt, .summary = "tried x\r\nmore", .host = std::nullopt}},
                    .handed_back = 0, .recheck_answers = true};
  // Items come in their given order and the attempts last. The recheck offer stands once after the
  // items, not once for each.
  EXPECT_EQ(write_red_report(work, "# acme/app #12: red"),
            "# acme/app #12: red\n"
            "\n## `test` failed\n"
            "What failed (this change's own):\n```\ncore parse::empty\n```\n"
            "Failing on `main` too (not this change's; not charged to it):\n```\ncore net::flaky_dns\n```\n"
            "Reproduce, at the repo root on `feat` merged onto `main`:\n```\ncargo nextest run -E 'test(=parse::empty)'\n```\n"
            "Log excerpt:\n```\nFAIL [   0.004s] core parse::empty\nthread 'parse::empty' panicked at "
            "src/parse.rs:12:5:\nassertion failed: out.is_empty()\n```\n"
            "The diff its checks ran on:\n```\n--- a/src/parse.rs\n+++ b/src/parse.rs\n```\n"
            "Why `main` changed (since this head was last green, which is why it is red now):\n"
            "```\n#7 Bump (merged 1970-01-02 00:00Z, commit d00d): Cargo.lock\n```\n"
            "\n## `lint`: config\nIt ran into a tool it never asked for. The fix, in its CI config: requires: [protoc]\n"
            "Its command:\n```\ncargo clippy\n```\nLog excerpt:\n```\nconfig: requires: [protoc]\nprotoc: not found\n```\n"
            "\nNot this change's doing (a flaky check, or one bound to the host's load)? Ask once for this head: "
            "`recheck {repo, from, reason}`.\n"
            "\n## Earlier attempts\n1. tried x\n");
  // An install that does not answer `recheck` is never offered to be asked it.
  work.recheck_answers = false;
  // The heading is just "h", so the word could only come from the report's own offer.
  EXPECT_EQ(write_red_report(work, "h").find("recheck"), std::string::npos);

  // A conflict is described by its changed files and both sides, and its section has no "failed"
  // heading.
  WorkItem conflict{.check = "conflict", .repro = "git merge main", .excerpt = "src/a.rs", .changed = {"src/a.rs", "b"},
                    .diff = "<<<<<<<"};
  ReportedWork rebase{.kind = "rebase", .from = "feat", .to = "main", .items = {conflict}};
  EXPECT_EQ(write_red_report(rebase, "h"),
            "h\n\n## The conflict with `main`\nFiles: src/a.rs, b\nReproduce:\n```\ngit merge main\n```\n"
            "Where:\n```\nsrc/a.rs\n```\nBoth sides:\n```\n<<<<<<<\n```\n");
  // A bare red item: its heading and its reproduce block only.
  WorkItem bare{.check = "build", .repro = "make"};
  ReportedWork advice{.kind = "advice", .from = "f", .to = "t", .items = {bare}};
  EXPECT_EQ(write_red_report(advice, "h"),
            "h\n\n## `build` failed\nReproduce, at the repo root on `f` merged onto `t`:\n```\nmake\n```\nLog "
            "excerpt:\n```\n\n```\n");
}

TEST(RedReport, ConfigItemNeedsOneFailedEntry) {
  WorkItem item{.check = "x", .excerpt = "config: a b"};
  item.failed = {"a b"};
  EXPECT_TRUE(is_config_item(item));
  // A second failed entry means that more than the config went wrong, so the item is treated as an
  // ordinary failure.
  item.failed = {"a b", "c"};
  EXPECT_FALSE(is_config_item(item));
}

TEST(RedReport, EscalationSteps) {
  // Each step has a name and perhaps an agent. Without an agent the work goes back to its author.
  const std::vector<LadderAttempt> ladder{{"fix", std::nullopt}, {"stalled", std::string("codex")}};
  // Two items name the same check, and the line lists it once.
  ReportedWork work{.kind = "fix", .items = {WorkItem{.check = "a"}, WorkItem{.check = "a"}, WorkItem{.check = "b"}}};
  auto [line, rung] = escalation_step_text(work, ladder);
  EXPECT_EQ(line, "red on a, b: escalation step 1 of 2 (`fix`), back to its author");
  EXPECT_EQ(base::to_json(rung), R"({"name":"fix","n":1,"of":2,"agent":null,"owner":false})");

  // Attempts that were handed back don't use up a step: 3 attempts less 2 leaves 1 used, so this
  // is step 2.
  work.attempts.resize(3);
  work.handed_back = 2;
  std::tie(line, rung) = escalation_step_text(work, ladder);
  EXPECT_EQ(line, "red on a, b: escalation step 2 of 2 (`stalled`), back to agent codex");
  EXPECT_EQ(rung.agent, "codex");

  // 3 less 5 would fall below zero; the count stops at 0 used steps instead of wrapping around to
  // a huge one.
  work.handed_back = 5;  // more handed back than tried: step 1
  EXPECT_EQ(escalation_step_text(work, ladder).second.n, 1u);

  // Now all 3 attempts count, which gives step 4 on a ladder of 2. The owner takes over, and `n`
  // keeps the 4 and is not cut to the ladder's length.
  work.handed_back = 0;
  std::tie(line, rung) = escalation_step_text(work, ladder);
  EXPECT_EQ(line, "red on a, b: all 2 escalation steps are used up; the repo's owner has it");
  EXPECT_EQ(base::to_json(rung), R"({"name":"owner","n":4,"of":2,"agent":null,"owner":true})");

  // An empty ladder is used up from the start, even with no attempts.
  EXPECT_EQ(escalation_step_text(ReportedWork{.kind = "fix"}, {}).first,
            "red on : all 0 escalation steps are used up; the repo's owner has it");

  // A rebase names files instead of checks, each once across all items, in the order first seen:
  // a, then b.
  ReportedWork rebase{.kind = "rebase", .items = {WorkItem{.changed = {"a", "a"}}, WorkItem{.changed = {"b", "a"}}}};
  EXPECT_EQ(escalation_step_text(rebase, ladder).first.substr(0, 17), "conflict in a, b,");
  WorkItem cfg{.check = "lint", .excerpt = "config: x"};
  cfg.failed = {"x"};
  // Config items are named by their check, and two for the same check give one name.
  EXPECT_EQ(escalation_step_text(ReportedWork{.kind = "fix", .items = {cfg, cfg}}, ladder).first.substr(0, 14),
            "config on lint");
  // Advice is named by the `repro` texts of its items. The 18 characters compared reach just into
  // the word "escalation", so the separator is checked too.
  EXPECT_EQ(escalation_step_text(ReportedWork{.kind = "advice", .items = {WorkItem{.repro = "r1"}, WorkItem{.repro = "r2"}}}, ladder)
                .first.substr(0, 18),
            "advice: r1, r2: es");
}

}  // namespace
}  // namespace halvorix::core
