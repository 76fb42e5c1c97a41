/*
 * Feeds short YAML texts to the repo file reader and pins the values it yields, the exact wording
 * of its errors and what a read may cost. A text goes through parse_repo_file, mostly by way of
 * read_ok when it must read and read_err when it must fail, and the RepoFile that comes out is
 * then asked through the lookups built on it, such as ladder_rungs, merge_policy_for_path and
 * regenerate_for_path. Most tests loop over a local table that pairs a text with the error it must
 * give. The tests share no state, so their order does not matter. The last one carries a parsed
 * file on into the settlement rules and the path classifier.
 */
#include "config/repo_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/repo_settle.hpp"
#include "testing/cost.hpp"

namespace repo_file_test {

using namespace halvorix::config;
using Strings = std::vector<std::string>;

// A text that fails to read marks the test as failed but does not stop it: the caller gets a
// default RepoFile and its later checks still run. gtest's ASSERT macros are no choice here, since
// they only work in functions that return void.
RepoFile read_ok(std::string_view text) {
  auto r = parse_repo_file(text);
  EXPECT_TRUE(r) << text << "\n=> " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : RepoFile{};
}

// When the text reads after all, the result is the marker `(read)`, because there is no error to
// ask for. The caller's comparison then fails as well and shows plainly what happened.
std::string read_err(std::string_view text) {
  auto r = parse_repo_file(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string("(read)") : r.error().to_string();
}

// The order of the rungs is kept, so comparing the result with a list checks the sequence and the
// number of attempts at once.
Strings names(const std::vector<Rung>& rungs) {
  Strings out;
  for (const auto& r : rungs) out.push_back(r.name);
  return out;
}

// Ladders are compared with an unset Ladders{}, not with the built-in attempts. Those appear only
// when ladder_rungs is asked about a ladder that was not written.
void expect_defaults(const RepoFile& f) {
  EXPECT_TRUE(f.regenerate.empty());
  EXPECT_TRUE(f.merge_rules.empty());
  EXPECT_EQ(f.ladders, Ladders{});
  EXPECT_TRUE(f.agents.empty());
  EXPECT_TRUE(f.merge_drivers.empty());
  EXPECT_FALSE(f.publish_train_refs);
}

TEST(RepoFile, BlankAndLenient) {
  // The third text holds a no-break space, which is not ASCII whitespace, and still counts as
  // blank. A text with nothing but a comment does not: the first case of the next test expects an
  // error for it.
  for (const char* blank : {"", " \t\n\r\n", "\u00a0\n"}) expect_defaults(read_ok(blank));
  // Keys the file does not know are skipped, at the top and under `ladder`.
  RepoFile f = read_ok(
      "publish_train_refs: true\n"
      "merge_polcy: {'*.lock': ours}\n"
      "future: [1, {a: b}]\n"
      "ladder:\n"
      "  conflicts: [owner]\n");
  // The known key beside the unknown ones must still take effect, so skipping a key may not drop
  // the rest of the file.
  EXPECT_TRUE(f.publish_train_refs);
  EXPECT_TRUE(f.merge_rules.empty());
  // `conflicts` is not `conflict`, so its `owner` step is never taken up and the two default
  // rebases come back.
  EXPECT_EQ(names(ladder_rungs(f, LadderKind::conflict)), (Strings{"rebase", "rebase"}));
}

// A message is built from the file's name, the dotted path to the value, the reason and, where one
// is known, a line and column counted from 1. In `merge_policy: [a]` the bracket is the 15th
// character, hence column 15.
TEST(RepoFile, ReadingErrorsCarryTheFileAndPlace) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"# only a comment\n", ".ci/repo.yaml: EOF while parsing a value"},
      {"agents:\n  bot:\n    kind: external\n    logins: b\n",
       ".ci/repo.yaml: agents.bot: unknown field `logins`, expected `kind` or `login` at line 3 column 5"},
      {"agents:\n  bot: {kind: robot}\n",
       ".ci/repo.yaml: agents.bot.kind: unknown variant `robot`, expected `external` at line 2 column 15"},
      {"merge_policy:\n  '*.lock': ours\n  '*.lock': target\n",
       ".ci/repo.yaml: merge_policy: duplicate entry with key \"*.lock\" at line 2 column 3"},
      {"merge_policy: [a]\n", ".ci/repo.yaml: merge_policy: invalid type: sequence, expected a YAML mapping at line 1 column 15"},
      {"ladder:\n  red: [fix, 5]\n",
       ".ci/repo.yaml: ladder.red: data did not match any variant of untagged enum RawRung at line 2 column 8"},
      {"ladder:\n  red:\n    - {name: fix, tries: 2}\n",
       ".ci/repo.yaml: ladder.red: data did not match any variant of untagged enum RawRung at line 3 column 5"},
      {"ladder:\n  red:\n    - {timeout: 90}\n",
       ".ci/repo.yaml: ladder.red: data did not match any variant of untagged enum RawRung at line 3 column 5"},
      {"ladder:\n  red: [!fix x]\n",
       ".ci/repo.yaml: ladder.red[0]: untagged and internally tagged enums do not support enum input at line 2 "
       "column 9"},
      {"regenerate:\n  - {files: [a], run: x, every: 1h}\n",
       ".ci/repo.yaml: regenerate[0]: unknown field `every`, expected one of `files`, `run`, `timeout` at line 2 "
       "column 5"},
      {"merge_drivers:\n  lock: {timeout: 5m}\n", ".ci/repo.yaml: merge_drivers.lock: missing field `run` at line 2 column 9"},
      {"publish_train_refs: yes\n",
       ".ci/repo.yaml: publish_train_refs: invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {"a: [\n", nullptr},  // a syntax error: the reader's own words
  };
  for (const auto& c : cases) {
    std::string got = read_err(c.text);
    // A null here does not mean that the text reads, since read_err has already demanded a
    // failure. It means that only the start of the message is fixed.
    if (c.want) EXPECT_EQ(got, c.want) << c.text;
    else EXPECT_TRUE(got.starts_with(".ci/repo.yaml: ")) << got;
  }
}

// Fixes which shapes each key takes: a missing value, an empty mapping, a scalar in place of a
// mapping, and a null where a key may be left out.
TEST(RepoFile, KeyReaderShapes) {
  struct Case {
    const char* text;
    const char* want;  // the error, or null when the file reads
  };
  const Case cases[] = {
      {"merge_drivers:\n  lock: {run: x, timout: 5m}\n",
       ".ci/repo.yaml: merge_drivers.lock: unknown field `timout`, expected `run` or `timeout` at line 2 column 9"},
      {"merge_drivers:\n  lock: a text\n",
       ".ci/repo.yaml: merge_drivers.lock: invalid type: string \"a text\", expected struct RawDriver at line 2 "
       "column 9"},
      {"merge_drivers:\n  lock:\n", ".ci/repo.yaml: merge_drivers.lock: missing field `run` at line 3 column 1"},
      {"agents:\n  bot:\n", ".ci/repo.yaml: agents.bot: missing field `kind` at line 3 column 1"},
      {"agents:\n  bot: {kind: External}\n",
       ".ci/repo.yaml: agents.bot.kind: unknown variant `External`, expected `external` at line 2 column 15"},
      {"regenerate:\n  - {}\n", ".ci/repo.yaml: regenerate[0]: missing field `files` at line 2 column 5"},
      {"regenerate:\n  - {run: x}\n", ".ci/repo.yaml: regenerate[0]: missing field `files` at line 2 column 5"},
      {"regenerate:\n  - {files: Cargo.lock, run: x}\n",
       ".ci/repo.yaml: regenerate[0].files: invalid type: string \"Cargo.lock\", expected a sequence at line 2 "
       "column 13"},
      {"- a\n", ".ci/repo.yaml: invalid type: sequence, expected struct Raw at line 1 column 1"},
      {"agents: {}\n---\nagents: {}\n",
       ".ci/repo.yaml: deserializing from YAML containing more than one document is not supported"},
      {"agents:\n  bot: {kind: external}\n  bot: {kind: external, login: b}\n", nullptr},
      {"regenerate:\n  - {files: [a], run: x, timeout: ~}\n", nullptr},
      {"ladder:\n", nullptr},
      {"ladder: {}\n", nullptr},
  };
  // The table mixes texts that read with texts that fail, so it calls the parser directly: read_ok
  // and read_err would each report one of the two kinds as a failure.
  for (const auto& c : cases) {
    auto r = parse_repo_file(c.text);
    if (c.want) EXPECT_EQ(r ? std::string("(read)") : r.error().to_string(), c.want) << c.text;
    else EXPECT_TRUE(r) << c.text << " => " << r.error().to_string();
  }
  // A repeated agent name is accepted and the later entry replaces the earlier, while a repeated
  // glob under `merge_policy` is an error.
  EXPECT_EQ(read_ok("agents:\n  bot: {kind: external}\n  bot: {kind: external, login: b}\n").agents.at("bot").login,
            "b");
  EXPECT_EQ(read_ok("ladder:\n").ladders, Ladders{});
  // `~`, `null` and a missing value are three spellings of null, and each leaves its ladder unset,
  // just as if the key had not been written.
  EXPECT_EQ(read_ok("ladder:\n  red: ~\n  conflict: null\n  stale:\n").ladders, Ladders{});
  // An empty list is no attempt at all, not the default ladder.
  EXPECT_TRUE(ladder_rungs(read_ok("ladder: {red: []}\n"), LadderKind::red).empty());
  // A null ladder falls back to the default attempts, which for red are not empty.
  EXPECT_FALSE(ladder_rungs(read_ok("ladder: {red: ~}\n"), LadderKind::red).empty());
}

// The repo file comes from anyone who can push: texts made to blow the
// reader up are refused at once and in little memory.
TEST(RepoFile, HostileTextsCostLittle) {
  // Joins n copies with commas and puts none before the first, so the loop starts at 1: `1` taken
  // three times gives `1, 1, 1`.
  auto repeated = [](std::string_view item, int n) {
    std::string s(item);
    for (int i = 1; i < n; ++i) s += fmt::format(", {}", item);
    return s;
  };
  std::string many_keys;
  for (int i = 0; i < 60000; ++i) many_keys += fmt::format("  'k{}/**': ours\n", i);
  // About 1 MB of `unit`, where {} stands for its running number.
  auto megabyte = [](std::string_view unit) {
    // The loop stops once the text has reached 1,048,576 bytes, so it overshoots by less than one
    // unit. fmt::runtime is needed because the format string is not known at compile time; a unit
    // without {} just leaves the number unused.
    std::string s;
    for (size_t i = 0; s.size() < (1u << 20); ++i) s += fmt::format(fmt::runtime(unit), i);
    return s;
  };
  // 126 lists inside one another, to which the list after `other:` and the file's own mapping add
  // two more, making 128 levels. One unit is 254 characters, so the megabyte takes 4,129 of them
  // and holds some 520,000 lists.
  const std::string nested = std::string(126, '[') + "1" + std::string(126, ']') + ",";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // In the first case `a` holds 400 values, `b` names it 200 times and `c` names `b` 200 times, so
  // about 1 KB of text stands for 16 million values. The refusal must come at `c[0]`, a single
  // alias that already stands for 80,000. The `error` of each case is only the start of the
  // message.
  const Case cases[] = {
      {"aliases of aliases",
       "merge_policy:\n  a: &a [" + repeated("1", 400) + "]\n  b: &b [" + repeated("*a", 200) + "]\n  c: [" +
           repeated("*b", 200) + "]\n",
       ".ci/repo.yaml: merge_policy.c[0]: repetition limit exceeded at line 3 column 6"},
      {"many keys, the last one repeated", "merge_policy:\n" + many_keys + "  'k7/**': target\n",
       ".ci/repo.yaml: merge_policy: duplicate entry with key \"k7/**\" at line 2 column 3"},
      {"deep flow lists under a key the file skips", "other: " + std::string(100000, '['),
       ".ci/repo.yaml: other"},
      // Plain texts of 1 MB packed with nodes.
      {"flow lists nested to the limit under a key the file skips", "other: [" + megabyte(nested) + "0]\nmerge_policy: 5\n",
       ".ci/repo.yaml: merge_policy: invalid type: integer `5`, expected a YAML mapping"},
      {"short lines of a merge policy", "merge_policy:\n" + megabyte("  'k{}/**': ours\n") + "  'k/**': [ours]\n",
       "merge_policy: each entry is `<glob>: target|ours|union|regenerate`"},
  };
  for (const auto& c : cases) {
    // The error text comes back together with the cost, so one and the same read is held to the
    // time limit, the memory limit and the wanted error.
    auto [cost, got] = halvorix::testing::cost_in_child([&] { return read_err(c.text); });
    EXPECT_LT(cost.time, std::chrono::seconds(5)) << c.name;
    EXPECT_LT(cost.peak_growth_mb, 100) << c.name;
    EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
  }
}

TEST(RepoFile, Ladders) {
  RepoFile none = read_ok("publish_train_refs: false\n");
  // These are the built-in attempts of a file that has no `ladder` key. For stale there are none,
  // so an empty result there does not tell whether the ladder was written.
  EXPECT_EQ(names(ladder_rungs(none, LadderKind::red)), (Strings{"fix", "fix", "stalled"}));
  EXPECT_EQ(names(ladder_rungs(none, LadderKind::conflict)), (Strings{"rebase", "rebase"}));
  EXPECT_TRUE(ladder_rungs(none, LadderKind::stale).empty());

  // The conflict ladder runs through the forms a rung can take: plain text, a mapping with a name,
  // with only a file, with only a prompt, with nothing at all, and the word `owner`.
  RepoFile f = read_ok(
      "agents:\n"
      "  claude: {kind: external, login: ci-bot}\n"
      "ladder:\n"
      "  red: []\n"
      "  conflict:\n"
      "    - ' fix '\n"
      "    - {name: ' fix ', agent: claude, budget: 2, timeout: 2m}\n"
      "    - {file: prompts/fix.md}\n"
      "    - {prompt: Rebase it}\n"
      "    - {}\n"
      "    - owner\n"
      "  stale: ~\n");
  EXPECT_TRUE(ladder_rungs(f, LadderKind::red).empty());  // written and empty: no attempt at all
  EXPECT_TRUE(ladder_rungs(f, LadderKind::stale).empty());
  // Only the optional itself shows that `stale: ~` left the ladder unset; the rungs would be empty
  // either way.
  EXPECT_FALSE(f.ladders.stale.has_value());
  auto c = ladder_rungs(f, LadderKind::conflict);
  // A plain text is trimmed, but a `name` inside a mapping keeps its blanks. Without a name the
  // rung is called after its file, and with no file either it is `custom`, whether or not it has a
  // prompt.
  EXPECT_EQ(names(c), (Strings{"fix", " fix ", "prompts/fix.md", "custom", "custom", "owner"}));
  EXPECT_EQ(c[1].budget, 2.0);
  // `2m` is stored in seconds: 2 times 60 is 120.
  EXPECT_EQ(c[1].timeout, 120u);
  EXPECT_EQ(c[1].agent, "claude");
  EXPECT_EQ(c[2].file, "prompts/fix.md");
  EXPECT_EQ(c[3].prompt, "Rebase it");
  // The plain word `owner` sets a flag on the rung besides giving its name, and the other plain
  // rung, `fix`, leaves that flag off.
  EXPECT_TRUE(c[5].owner);
  EXPECT_FALSE(c[0].owner);
  EXPECT_EQ(f.agents.at("claude").login, "ci-bot");
}

// These texts all have the right shape for the reader; what fails is the meaning of a value. The
// messages therefore carry the path and index but neither the file's name nor a line.
TEST(RepoFile, LadderChecks) {
  struct Case {
    const char* ladder;  // the text under `ladder:`
    const char* want;    // the error, or null when it reads
  };
  // `owner` may only stand last, so even a second `owner` after it is refused. A path is judged
  // part by part: `a/../b.md` has a part that is exactly `..` and fails, while `..b.md` is an
  // ordinary name and passes. `.nan` is refused along with 0 and -1, because NaN is not greater
  // than 0; a check written as `budget <= 0` would let it through.
  const Case cases[] = {
      {"red: [fix, owner]", nullptr},
      {"red: [owner]", nullptr},
      {"red: [owner, fix]", "ladder.red: `owner` ends the escalation; a step after it never runs"},
      {"stale: [owner, owner]", "ladder.stale: `owner` ends the escalation; a step after it never runs"},
      {"red: ['  ']", "ladder.red[0]: an empty escalation step"},
      {"conflict: [fix, {prompt: p, file: f.md}]",
       "ladder.conflict[1]: an escalation step's prompt is inline or a file, not both"},
      {"red: [{file: ../x.md}]", "ladder.red[0]: `file: ../x.md` must be a path inside the repo"},
      {"red: [{file: a/../b.md}]", "ladder.red[0]: `file: a/../b.md` must be a path inside the repo"},
      {"red: [{file: /etc/x}]", "ladder.red[0]: `file: /etc/x` must be a path inside the repo"},
      {"red: [{file: ''}]", "ladder.red[0]: `file: ` must be a path inside the repo"},
      {"red: [{file: a/..b.md}]", nullptr},
      {"red: [{agent: bot}]", "ladder.red[0]: no agent `bot` (agents: none declared)"},
      {"red: [{budget: 0}]", "ladder.red[0]: a budget is more than 0 dollars"},
      {"red: [{budget: -1}]", "ladder.red[0]: a budget is more than 0 dollars"},
      {"red: [{budget: .nan}]", "ladder.red[0]: a budget is more than 0 dollars"},
      {"red: [{timeout: 90x}]", "ladder.red[0]: timeout: deadline `90x`: write it as 90s, 45m or 2h"},
      {"red: [{timeout: 0s}]", "ladder.red[0]: timeout: deadline `0s` is zero"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("ladder:\n  ") + c.ladder + "\n";
    if (c.want) EXPECT_EQ(read_err(text), c.want) << c.ladder;
    else read_ok(text);
  }
  // Declared agents are listed in name order.
  EXPECT_EQ(read_err("agents: {b: {kind: external}, a: {kind: external}}\nladder: {red: [{agent: c}]}\n"),
            "ladder.red[0]: no agent `c` (agents: a, b)");
}

// Rules are tried in the order of the file and the first glob that matches decides, so swapping
// two lines can change the outcome for a path.
TEST(RepoFile, MergePolicy) {
  RepoFile lock_first = read_ok("merge_policy:\n  '**/*.lock': ours\n  '**': target\n");
  RepoFile all_first = read_ok("merge_policy:\n  '**': target\n  '**/*.lock': ours\n");
  EXPECT_EQ(merge_policy_for_path(lock_first.merge_rules, "web/yarn.lock"), MergePolicy::ours);
  EXPECT_EQ(merge_policy_for_path(lock_first.merge_rules, "src/main.rs"), MergePolicy::target);
  // `**` matches every path, so the lock rule below it is never reached.
  EXPECT_EQ(merge_policy_for_path(all_first.merge_rules, "web/yarn.lock"), MergePolicy::target);
  using Pair = std::pair<std::string, MergePolicy>;
  EXPECT_EQ(merge_policy_rules(lock_first),
            (std::vector<Pair>{{"**/*.lock", MergePolicy::ours}, {"**", MergePolicy::target}}));

  // `*` stays within one path part.
  RepoFile root_only = read_ok("merge_policy: {'*.lock': union, 'docs/{a,b}/*.md': regenerate}\n");
  EXPECT_EQ(merge_policy_for_path(root_only.merge_rules, "Cargo.lock"), MergePolicy::union_lines);
  // A path that no glob matches has no policy at all, which is different from having `target`.
  EXPECT_EQ(merge_policy_for_path(root_only.merge_rules, "sub/Cargo.lock"), std::nullopt);
  // Braces list alternatives, so `{a,b}` takes the directory `b`.
  EXPECT_EQ(merge_policy_for_path(root_only.merge_rules, "docs/b/x.md"), MergePolicy::regenerate);
  EXPECT_EQ(merge_policy_for_path(lock_first.merge_rules, "Cargo.lock"), MergePolicy::ours);

  struct Case {
    const char* policy;  // the text under `merge_policy:`
    const char* want;
  };
  // Policy words are trimmed but compared with case, so ` ours ` reads and `Ours` does not. Globs
  // are trimmed as well, which is why the blank one shows up as empty backticks. A key that is a
  // number, or a value that is a list or null, breaks the shape of the entry, and one such entry
  // fails the file even if its neighbours are good.
  const Case cases[] = {
      {"{'*.lock': ' ours '}", nullptr},
      {"{'*.lock': !take ours}", nullptr},  // tags are looked through
      {"{'*.lock': Ours}", "`Ours`: a merge policy is target, ours, union or regenerate"},
      {"{'*.lock': ours!}", "`ours!`: a merge policy is target, ours, union or regenerate"},
      {"{/etc/x: ours}", "merge_policy: `/etc/x` is not a path inside the repo"},
      {"{../x: ours}", "merge_policy: `../x` is not a path inside the repo"},
      {"{'  ': ours}", "merge_policy: `` is not a path inside the repo"},
      {"{'src/[ai': ours}",
       "merge_policy: `src/[ai` is not a glob: error parsing glob 'src/[ai': unclosed character class; missing ']'"},
      {"{'*.lock': [ours], b: ours}", "merge_policy: each entry is `<glob>: target|ours|union|regenerate`"},
      {"{a: ours, 5: ours}", "merge_policy: each entry is `<glob>: target|ours|union|regenerate`"},
      {"{a: ~}", "merge_policy: each entry is `<glob>: target|ours|union|regenerate`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("merge_policy: ") + c.policy + "\n";
    if (c.want) EXPECT_EQ(read_err(text), c.want) << c.policy;
    else EXPECT_EQ(read_ok(text).merge_rules.size(), 1u) << c.policy;
  }
}

TEST(RepoFile, OneShotPolicy) {
  // Commas and newlines both part the rules, and `=` or `:` may stand between glob and policy.
  // Empty pieces are dropped: the double comma and the two final newlines add nothing, which
  // leaves two rules.
  auto rules = parse_policy_text("*.lock=ours,, docs/**:union\n\n");
  ASSERT_TRUE(rules) << rules.error().to_string();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].glob, "*.lock");
  EXPECT_EQ((*rules)[1].glob, "docs/**");
  EXPECT_EQ((*rules)[1].policy, MergePolicy::union_lines);
  // One piece without a separator fails the whole text, even though `a=ours` before it is good.
  EXPECT_EQ(parse_policy_text("a=ours, lockfile").error().to_string(),
            "`lockfile`: write glob=target|ours|union|regenerate");

  // JSON null and a blank text both mean that no rules were given, which is not an error.
  EXPECT_TRUE(parse_policy_value(nullptr)->empty());
  EXPECT_TRUE(parse_policy_value("  ")->empty());
  EXPECT_EQ(parse_policy_value(nlohmann::json{{"b/*", "target"}, {"a/*", "ours"}})->front().glob, "a/*");
  // A value that is not text counts as an empty word, hence the empty backticks in the message.
  EXPECT_EQ(parse_policy_value(nlohmann::json{{"a/*", 1}}).error().to_string(),
            "``: a merge policy is target, ours, union or regenerate");
  EXPECT_EQ(parse_policy_value(nlohmann::json::array()).error().to_string(),
            "`policy` is `glob=take,\u2026` or an object of glob \u2192 take");
}

TEST(RepoFile, MergeDrivers) {
  RepoFile f = read_ok(
      "merge_drivers:\n"
      "  lock-merge_v1.2: {run: '  lockmerge %O %A %B  '}\n"
      "  fast: {run: 'm %A', timeout: 30s}\n");
  // The map's key is repeated inside the driver, the command is trimmed, and a driver without a
  // timeout gets 300 seconds.
  EXPECT_EQ(f.merge_drivers.at("lock-merge_v1.2"), (RepoDriver{"lock-merge_v1.2", "lockmerge %O %A %B", 300}));
  EXPECT_EQ(f.merge_drivers.at("fast").timeout_secs, 30u);

  struct Case {
    const char* drivers;
    const char* want;
  };
  // A command must mention %A, while the other placeholders are optional, as `m %A` above shows.
  // The bare `5` gets as far as the deadline check and fails there for lack of a unit.
  const Case cases[] = {
      {"{'lock merge': {run: m %A}}", "merge_drivers.lock merge: a driver's name is letters, digits, `-`, `_` and `.`"},
      {"{'': {run: m %A}}", "merge_drivers.: a driver's name is letters, digits, `-`, `_` and `.`"},
      {"{lock: {run: m %O %B %P}}",
       "merge_drivers.lock: `run` writes the merged file to %A (it gets %O %A %B %P %L)"},
      {"{lock: {run: m %A, timeout: 5}}", "merge_drivers.lock: timeout: deadline `5`: write it as 90s, 45m or 2h"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(std::string("merge_drivers: ") + c.drivers + "\n"), c.want);
}

TEST(RepoFile, Regenerate) {
  RepoFile f = read_ok(
      "regenerate:\n"
      "  - {files: ['api/*.json', 'docs/api.md'], run: ' ./gen.sh '}\n"
      "  - {files: ['api/**'], run: other, timeout: 5m}\n");
  ASSERT_EQ(f.regenerate.size(), 2u);
  // Without a timeout an entry gets 1800 seconds, six times the default of a merge driver.
  EXPECT_EQ(f.regenerate[0].timeout_secs, 1800u);
  EXPECT_EQ(f.regenerate[1].timeout_secs, 300u);
  EXPECT_EQ(describe_regenerate(f.regenerate[0]), "./gen.sh [api/*.json, docs/api.md]");
  EXPECT_EQ(regenerate_for_path(f, "api/v1.json")->run, "./gen.sh");  // both match: the first
  EXPECT_EQ(regenerate_for_path(f, "api/v1/x.json")->run, "other");
  EXPECT_EQ(regenerate_for_path(f, "src/x.rs"), std::nullopt);
  EXPECT_TRUE(regenerate_matches(f.regenerate[0], "docs/api.md"));
  // The entry found by path must equal the one it came from in the list, and the next line shows
  // that two different entries do not.
  EXPECT_TRUE(regenerate_equal(f.regenerate[0], *regenerate_for_path(f, "docs/api.md")));
  EXPECT_FALSE(regenerate_equal(f.regenerate[0], f.regenerate[1]));

  struct Case {
    const char* entry;
    const char* want;
  };
  // The third case has two faults, an absolute path and a blank name, and the blank is reported
  // although it stands second: the whole list is searched for blanks before any path is judged.
  const Case cases[] = {
      {"{files: [], run: x}", "regenerate[0]: `files` names at least one path or glob"},
      {"{files: [a, ' '], run: x}", "regenerate[0]: `files` names at least one path or glob"},
      {"{files: [/a, ' '], run: x}", "regenerate[0]: `files` names at least one path or glob"},
      {"{files: [/a], run: x}", "regenerate[0]: `files` are paths inside the repo"},
      {"{files: [a/../b], run: x}", "regenerate[0]: `files` are paths inside the repo"},
      {"{files: [a], run: '  '}", "regenerate[0]: `run` is the command that regenerates the files"},
      {"{files: [a], run: x, timeout: 0s}", "regenerate[0]: timeout: deadline `0s` is zero"},
      // A quoted null is the text null, not an absent timeout.
      {"{files: [a], run: x, timeout: 'null'}", "regenerate[0]: timeout: deadline `null`: write it as 90s, 45m or 2h"},
      {"{files: ['a/{b'], run: x}",
       "regenerate[0]: `a/{b` is not a glob: error parsing glob 'a/{b': unclosed alternate group; missing '}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(std::string("regenerate:\n  - ") + c.entry + "\n"), c.want);
}

// Each text has several faults, and its sections stand in another order than they are checked in.
// The error therefore depends on the fixed order of the checks, not on what comes first in the
// text.
TEST(RepoFile, FirstFaultWins) {
  // regenerate before merge_policy, the lower index first.
  EXPECT_EQ(read_err("merge_policy: {a: mine}\nregenerate:\n  - {files: [a], run: x}\n  - {files: [], run: x}\n"
                     "  - {files: [/a], run: x}\n"),
            "regenerate[1]: `files` names at least one path or glob");
  // merge_policy before drivers, drivers before ladders.
  EXPECT_EQ(read_err("ladder: {red: [' ']}\nmerge_drivers: {d: {run: x}}\nmerge_policy: {a: mine}\n"),
            "`mine`: a merge policy is target, ours, union or regenerate");
  EXPECT_EQ(read_err("ladder: {red: [' ']}\nmerge_drivers: {d: {run: x}}\n"),
            "merge_drivers.d: `run` writes the merged file to %A (it gets %O %A %B %P %L)");
}

TEST(RepoFile, BadFileLeavesDefaults) {
  // No file is not a fault: the defaults come back without an error.
  auto absent = read_repo_file_or_defaults(std::nullopt);
  expect_defaults(absent.file);
  EXPECT_EQ(absent.error, std::nullopt);

  auto bad = read_repo_file_or_defaults(std::string("publish_train_refs: true\nmerge_policy: {a: mine}\n"));
  // `publish_train_refs: true` was good in itself, yet it is dropped with the rest: one fault
  // anywhere leaves the whole file at its defaults.
  expect_defaults(bad.file);
  EXPECT_EQ(bad.error, "`mine`: a merge policy is target, ours, union or regenerate");

  auto good = read_repo_file_or_defaults(std::string("publish_train_refs: true\n"));
  EXPECT_TRUE(good.file.publish_train_refs);
  EXPECT_EQ(good.error, std::nullopt);
}

TEST(RepoFile, SettlementRules) {
  auto file = std::make_shared<const RepoFile>(read_ok(
      "merge_policy:\n"
      "  '**/*.lock': ours\n"
      "  'gen/**': regenerate\n"
      "  'docs/[ab].md': union\n"
      "regenerate:\n"
      "  - {files: ['gen/api/*.json', 'schema.json'], run: ./gen.sh}\n"
      "merge_drivers:\n"
      "  cl: {run: 'cl %A'}\n"));
  auto one_shot = parse_policy_text("docs/a.md=target");
  ASSERT_TRUE(one_shot);

  // The file and the one-shot policy are turned into four separate lists, which is what the checks
  // below look at one by one.
  auto rules = settle_rules(*file, *one_shot);
  ASSERT_EQ(rules.one_shot.size(), 1u);
  EXPECT_EQ(rules.one_shot[0].take, halvorix::zazo::PolicyTake::target);
  ASSERT_EQ(rules.merge_policy.size(), 3u);
  EXPECT_EQ(rules.merge_policy[0].glob, "**/*.lock");
  EXPECT_EQ(rules.merge_policy[1].take, halvorix::zazo::PolicyTake::regenerate);
  // Of each regenerate entry only the globs are carried over, and of each driver only the name.
  // The commands stay behind in the file.
  EXPECT_EQ(rules.regenerate, (std::vector<Strings>{{"gen/api/*.json", "schema.json"}}));
  EXPECT_EQ(rules.drivers, (std::set<std::string>{"cl"}));

  // Counts the calls of the driver lookup below, which captures it by reference, so it must
  // outlive the classifier.
  int lookups = 0;
  auto classify = repo_file_classifier(file, *one_shot, [&](const std::string& path) -> std::optional<std::string> {
    ++lookups;
    if (path == "CHANGELOG.md" || path == "x.lock") return std::string("cl");
    if (path == "NEWS.md") return std::string("undeclared");
    return std::nullopt;
  });
  using SC = halvorix::zazo::SettleClass;
  struct Case {
    const char* path;
    SC want;
  };
  const Case cases[] = {
      {"docs/a.md", SC::PolicyTarget},       // the one-shot rule first
      {"docs/b.md", SC::PolicyUnion},        // a class in brackets
      {"x.lock", SC::PolicyOurs},            // a rule wins over a driver
      {"gen/api/v1.json", SC::RegenerateRule},
      {"gen/other.txt", SC::Unruled},        // `regenerate` with no entry covering it
      {"CHANGELOG.md", SC::DeclaredDriver},
      {"NEWS.md", SC::Unruled},              // a driver the repo does not declare
      {"schema.json", SC::RegenerateRule},   // no rule, no driver: the regenerate entry
      {"src/main.rs", SC::Unruled},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.path), c.want) << c.path;
  // The four are CHANGELOG.md, NEWS.md, schema.json and src/main.rs, each classified once in the
  // loop above.
  EXPECT_EQ(lookups, 4);  // only paths no merge rule settles ask .gitattributes
}

}  // namespace repo_file_test
