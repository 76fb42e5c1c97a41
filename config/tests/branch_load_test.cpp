/*
 * Pins down how a branch file's text becomes either a usable value or one exact error message, and
 * what is then worked out from it: check order, guarded globs, and texts found at a commit of a
 * real git repository. Tables of broken or oversized texts go through `load_error`, which covers
 * reading and rule checks in one call. The ordering and glob tests use the bare reader
 * `read_branch_file_yaml`, which accepts texts that the full load refuses, such as one with a
 * dependency cycle. The last tests turn from content to place: which path belongs to a branch
 * name, and which names a listing yields.
 */
#include "config/branch_load.hpp"

#include <gtest/gtest.h>

#include "testing/cost.hpp"
#include "testing/git_repo.hpp"

namespace branch_load_test {

using namespace halvorix::config;

// Folds both outcomes into one string, so that a table row can hold a success or a failure in the
// same field. No expected error in the tables contains `(ok)`, so the two cannot be confused.
std::string load_error(std::string_view text) {
  auto f = parse_branch_file(text);
  return f ? std::string("(ok)") : f.error().to_string();
}

// A file with two checks and the given extra lines (check bodies and keys).
std::string file(std::string_view extra) { return "to: main\n" + std::string(extra); }

// Many rows break more than one rule on purpose, so the table also fixes the order of the rules.
// `checks: {}` with `on: {build: [a]}` has no checks and an unknown event, and the event is what
// gets reported. Moving a rule earlier or later in the loader can change which message a row gets.
TEST(BranchLoad, FirstRuleBrokenIsTheError) {
  // Shared by three rows that go wrong at different depths: `landed` is no list, a step has an
  // unknown kind, and a `push` step has a body that does not fit. They get the same sentence, with
  // no hint of which item was at fault.
  const std::string kLanded =
      "`on.landed` lists steps run in order after each merge: check names, or one of release, push, run, notify "
      "(post-merge work never gates, so it takes no `blocks:`)";
  struct Case {
    std::string text;
    // The whole message, or only its beginning when it ends in one of the two ways the loop below
    // looks for.
    std::string error;
  };
  // A key that is no string shows up as an empty name: `on: {1: [a]}` is reported as `on.` with
  // nothing after the dot. An empty value counts like an empty map, so `checks:` alone gives `no
  // checks`.
  const Case cases[] = {
      {file("checks: {a: {run: x}}\n"), "(ok)"},
      // The raw look at `on:` comes before anything else.
      {file("checks: {}\non: {build: [a]}\n"),
       "`on.build` is not an event (move, push, landed, schedule, tag, manual, upstream)"},
      {file("checks: {}\non: {Push: [a]}\n"),
       "`on.Push` is not an event (move, push, landed, schedule, tag, manual, upstream)"},
      {file("checks: {}\non: {1: [a]}\n"),
       "`on.` is not an event (move, push, landed, schedule, tag, manual, upstream)"},
      {file("checks: {}\non: {landed: a}\n"), kLanded},
      {file("checks: {}\non: {landed: [a, {ship: b}]}\n"), kLanded},
      {file("checks: {}\non: {landed: [a, {push: {branch: b}}]}\n"), kLanded},
      {"to: main\nchecks: {a: {run: x}\n", "branch file: "},  // a syntax error is the typed read's
      // A text that does not read as a generic value (a repeated name) skips the first look.
      {file("checks: {a: {run: x}, a: {run: y}}\non: {build: [a]}\n"), "branch file: on: unknown field `build`"},
      {"to: m\nto: n\nchecks: {}\n", "branch file: duplicate field `to` at line 1 column 1"},
      {"checks: {a: {run: x}}\n", "branch file: missing field `to` at line 1 column 1"},
      {"\n# nothing yet\nchecks: {a: {run: x}}\n", "branch file: missing field `to` at line 3 column 1"},
      {"", "branch file: EOF while parsing a value"},
      {"# nothing yet\n", "branch file: EOF while parsing a value"},
      {"to: '  '\nchecks: {a: {run: x}}\n", "`to:` names no branch"},
      {file("checks:\n"), "no checks"},
      {file("checks: {a: {run: x}}\nalone: {paths: ['[a']}\n"), "`alone.paths`: `[a` is not a glob: "},
      {file("checks: {a: {run: x}}\nsetup: [ok, '  ']\n"), "`setup` lists an empty command"},
      {file("checks: {a: {run: x}, b: {run: y, setup: ['\t']}}\n"), "check `b`: `setup` lists an empty command"},
      {file("checks: {a: {run: x, needs: [docker]}}\n"),
       "check `a` needs `docker`, which is not a check (capabilities of the machine, like docker, go under "
       "`requires:`)"},
      {file("checks: {a: {run: x, after: [z]}}\n"), "check `a` runs after `z`, which is not a check"},
      {file("checks: {a: {run: x, commands: [-rf]}}\n"), "check `a`: `-rf` is not a command name"},
      {file("checks: {a: {run: x, outputs: [out/, /abs]}}\n"), "check `a`: output `/abs` is not a path inside the tree"},
      {file("checks: {a: {run: x, outputs: [a//b]}}\n"), "check `a`: output `a//b` is not a path inside the tree"},
      {file("checks: {a: {run: x, outputs: [.git/x]}}\n"), "check `a`: output `.git/x` is not a path inside the tree"},
      {file("checks: {a: {run: x, outputs: [x/../y]}}\n"), "check `a`: output `x/../y` is not a path inside the tree"},
      {file("checks: {a: {run: x, image: 'rust 1'}}\n"), "check `a`: image `rust 1` is not an image name"},
      {file("checks: {a: {run: x, image: '  '}}\n"), "check `a`: image `  ` is not an image name"},
      {file("checks: {a: {run: x, image: 'rust:1.80'}}\n"), "(ok)"},
      {file("checks: {a: {run: x, requires: [b]}, b: {run: y}}\n"),
       "check `a` requires `b`, which is a check: `requires:` names capabilities of the machine (docker, "
       "python3-venv); the checks it comes after go under `needs:`"},
      {file("checks: {a: {run: x, requires: ['py venv']}}\n"), "check `a`: `py venv` is not a capability name"},
      {file("checks: {a: {run: x}}\nenv: {_X: 1, Path2: 2, halvorix_x: 3}\n"), "(ok)"},
      {file("checks: {a: {run: x}}\nenv: {9X: 1}\n"), "`9X` is not an environment variable name"},
      {file("checks: {a: {run: x}}\nenv: {HALVORIX_: 1}\n"), "`HALVORIX_`: HALVORIX_ variables are set by Halvorix"},
      {file("checks: {a: {run: x}}\nenv: {HALVORIX_REPO: 1}\n"),
       "`HALVORIX_REPO`: HALVORIX_ variables are set by Halvorix"},
      {file("checks: {on_landed: {run: x}}\n"),
       "`on_landed` is not a check name: it marks secrets for post-merge (`on.landed`) steps alone"},
      {file("checks: {a: {run: x}}\non: {move: [a], landed: [b]}\n"), "`on.landed`: run `b` is not a check"},
      {file("checks: {a: {run: x}}\ndeadline: 90\n"), "deadline `90`: write it as 90s, 45m or 2h"},
      {file("checks: {a: {run: x, needs: [b]}, b: {run: y, after: [a]}}\n"),
       "the checks' `needs` and `after` form a cycle"},
      {file("checks: {a: {run: x, needs: [a]}}\n"), "the checks' `needs` and `after` form a cycle"},
      {file("checks: {a: {run: x, rules: ['{a']}}\n"), "`{a` is not a path glob: "},
      {file("checks: {a: {run: x}}\non: {move: [a], push: {checks: [a], cron: '@daily'}}\n"),
       "`cron:` belongs under `on.schedule`, not `on.push`"},
      {file("checks: {a: {run: x}}\non: {move: [a], tag: {checks: [zz], tags: [v1, v2], blocks: true}}\n"),
       "`on` tag v1 v2 (blocks) names `zz`, which is not a check"},
      {file("checks: {a: {run: x}}\non: {push: [a]}\n"), "no check runs on `move`: a PR would merge untested"},
      {file("checks: {a: {run: x}}\non: {move: []}\n"), "no check runs on `move`: a PR would merge untested"},
      {file("checks: {lint: {run: x}, test: {run: y}}\non: {move: [lint]}\n"),
       "check `test` runs on no event (name it under `on:`)"},
      // A check that a listed check needs runs on that event too.
      {file("checks: {lint: {run: x, needs: [build]}, build: {run: y}}\non: {move: [lint]}\n"), "(ok)"},
      {file("checks: {a: {run: x}, b: {run: y}}\non: {move: [a], tag: {checks: [b], tags: [v*]},"
            " upstream: {checks: [b], from: x/y@main}}\n"),
       "(ok)"},
  };
  // The text is printed with a failure because the rows have no names.
  for (const auto& c : cases) {
    std::string got = load_error(c.text);
    // Two endings mark a message whose tail is left open, since the rest is the parser's or glob
    // compiler's own wording. "branch file: on: unknown field `build`" ends in "`build`" and is
    // matched as a prefix, while the first `on.build` row ends in ")" and must match in full. A
    // new row whose complete message ends in either way would be compared loosely.
    bool prefix = c.error.ends_with(": ") || c.error.ends_with("`build`");
    if (!prefix)
      EXPECT_EQ(got, c.error) << c.text;
    else
      EXPECT_TRUE(got.starts_with(c.error)) << c.text << "\n=> " << got;
  }
}

// A branch file comes from anyone who can push: texts made to blow the
// reader up are refused at once and in little memory.
TEST(BranchLoad, HostileTextsCostLittle) {
  // Joins copies of the item with commas, so `repeated("a", 3)` is `a, a, a`. The first copy is
  // laid down before the loop, which therefore starts at 1.
  auto repeated = [](std::string_view item, int n) {
    std::string s(item);
    for (int i = 1; i < n; ++i) s += fmt::format(", {}", item);
    return s;
  };
  // Starts with a comma because it is appended right after `checks: [a]` inside an open flow map:
  // `, k0: 0, k1: 1` and so on. The names differ, so the text is not refused for a repeated key.
  std::string many_keys;
  for (int i = 0; i < 60000; ++i) many_keys += fmt::format(", k{}: {}", i, i);
  // About 1 MB of `unit`, where {} stands for its running number.
  auto megabyte = [](std::string_view unit) {
    // Grows by whole units and stops once 1048576 bytes are reached, so the result is never cut in
    // the middle of a unit and overshoots by less than one.
    std::string s;
    // The format string is a run-time value, hence `fmt::runtime`. A literal brace in a unit must
    // be doubled: `c{}: {{run: x}}` becomes `c0: {run: x}`. A unit without `{}` simply ignores the
    // number.
    for (size_t i = 0; s.size() < (1u << 20); ++i) s += fmt::format(fmt::runtime(unit), i);
    return s;
  };
  // One list item of 242 bytes: 120 brackets in, a `1`, 120 brackets out and a comma. `megabyte`
  // repeats it 4333 times, and the `0` after it in the row below gives the last comma an item to
  // stand before.
  const std::string nested = std::string(120, '[') + "1" + std::string(120, ']') + ",";
  struct Case {
    std::string name;
    std::string text;
    // Looked for anywhere in the result, unlike in the table above, so a fragment such as
    // `repetition limit exceeded` is enough.
    std::string error;
  };
  // The alias row is under 3 KB as written, yet it would expand to 400 * 200 * 200 = 16 million
  // names under `c`. The two last rows are plain large files instead: one loads although it names
  // `a` some 350,000 times, and the other gets as far as the rule on unused checks, where `c1` is
  // the first that `move` does not list.
  const Case cases[] = {
      {"aliases of aliases",
       file("checks: {a: {run: x}}\non:\n  move: [a]\n  push:\n    checks: &a [" + repeated("a", 400) +
            "]\n    b: &b [" + repeated("*a", 200) + "]\n    c: [" + repeated("*b", 200) + "]\n"),
       "repetition limit exceeded"},
      {"many keys", file("checks: {a: {run: x}}\non: {move: [a], push: {checks: [a]" + many_keys + "}}\n"),
       "branch file: on.push: "},
      {"deep flow lists", file("checks: " + std::string(100000, '[')), "branch file: "},
      // Plain texts of 1 MB packed with nodes.
      {"flow lists nested to the limit under `on`",
       file("checks: {a: {run: x}}\non: {move: [a], push: {checks: [a], x: [" + megabyte(nested) + "0]}}\n"),
       "branch file: on.push: `x` is not a key of an event entry"},
      {"tiny names in a list", file("checks: {a: {run: x}}\non: {move: [" + megabyte("a, ") + "a]}\n"), "(ok)"},
      {"short lines of checks", file("on: {move: [c0]}\nchecks:\n" + megabyte("  c{}: {{run: x}}\n")),
       "check `c1` runs on no event (name it under `on:`)"},
  };
  for (const auto& c : cases) {
    // The load runs inside the measured call, while the big texts were built before it, so their
    // construction does not count toward the limits.
    auto [cost, got] = halvorix::testing::cost_in_child([&] { return load_error(c.text); });
    // The limits hold for each row by itself, not for the table as a whole.
    EXPECT_LT(cost.time, std::chrono::seconds(5)) << c.name;
    EXPECT_LT(cost.peak_growth_mb, 100) << c.name;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
  }
}

// A wave holds the checks whose predecessors all stand in earlier waves, with names sorted inside
// it. The tests write a wave as a bracketed list, so `[a b][c]` means that `c` waits for the first
// two.
TEST(BranchLoad, CheckOrderInWaves) {
  auto order = [](std::string_view checks) -> std::string {
    // The bare reader is needed here: the full load would refuse the cyclic text before
    // `check_order` could be asked about it.
    auto f = read_branch_file_yaml("to: m\nchecks: " + std::string(checks));
    EXPECT_TRUE(f) << checks;
    auto o = check_order(*f);
    // A cycle comes back through the same string as an order would, so one comparison serves both
    // outcomes.
    if (!o) return o.error().to_string();
    std::string out;
    for (const auto& wave : *o) {
      out += "[";
      for (size_t i = 0; i < wave.size(); ++i) out += (i ? " " : "") + wave[i];
      out += "]";
    }
    return out;
  };
  // `b` is written first but `a` comes out first: the order in the text plays no part.
  EXPECT_EQ(order("{b: {run: x}, a: {run: x}}"), "[a b]");
  EXPECT_EQ(order("{b: {run: x, needs: [a]}, a: {run: x}}"), "[a][b]");
  // `after` separates waves just as `needs` does. `c` needs `a` and `b`, and `d` runs after `c`,
  // which gives three waves; `e` depends on nothing and joins the first.
  EXPECT_EQ(order("{d: {run: x, after: [c]}, c: {run: x, needs: [a, b]}, b: {run: x}, a: {run: x}, e: {run: x}}"),
            "[a b e][c][d]");
  // One `after` edge and one `needs` edge close the loop together, so both kinds have to be
  // followed in one graph.
  EXPECT_EQ(order("{a: {run: x, after: [b]}, b: {run: x, needs: [a]}}"), "the checks' `needs` and `after` form a cycle");
}

TEST(BranchLoad, GuardedGlobs) {
  auto f = read_branch_file_yaml(
      "to: m\nguarded: [docs/**, .ci/**]\nchecks: {a: {run: x, rules: [src/**]}, b: {run: y, rules: [src/**]}}\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(guarded_globs(*f), (std::vector<std::string>{"**/*.golden", "**/*.snap", "**/golden/**",
                                                         "**/goldens/**", ".ci/**", "docs/**", "src/**"}));
  EXPECT_EQ(check_rule_globs(*f), std::vector<std::string>{"src/**"});
  auto set = compile_path_globs(guarded_globs(*f));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->matches(".ci/main.yaml"));
  EXPECT_TRUE(set->matches("tests/golden/out.txt"));
  EXPECT_TRUE(set->matches("a/b/c.snap"));
  EXPECT_FALSE(set->matches("lib/code.rs"));
}

TEST(BranchLoad, AtACommitOfARealRepo) {
  auto repo = halvorix::testing::GitRepo::init();
  // The `|` block keeps one final line feed, which is what the comparison of `run` further down
  // relies on.
  const std::string main_file = "to: main\nchecks:\n  lint:\n    run: |\n      make lint\n";
  // `to: [` is an unclosed list, so `feature/x` has a file that exists but cannot be read, a
  // different case from a branch with no file.
  std::string first = repo.commit_files({{".ci/main.yaml", main_file}, {".ci/feature/x.yaml", "to: [\n"}});
  std::string second = repo.commit_files({{".ci/main.yaml", std::string("to: main\nchecks: {}\n")}});

  // Read after the second commit has replaced the file, so success here shows that the text comes
  // from the named commit and not from the latest state.
  auto f = load_branch_file_at(repo.dir(), first, "main");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->checks.at("lint").run, "make lint\n");  // the file's bytes, final line feed kept
  // The result has two layers: the outer one fails when git cannot answer, and the inner one is
  // empty when the commit has no such file. Both must be checked before the text is used.
  auto text = branch_file_text_at(repo.dir(), first, "main");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, main_file);

  auto later = load_branch_file_at(repo.dir(), second, "main");
  // Errors in the content carry the commit and path in front, in the form `commit:path: message`.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), second + ":.ci/main.yaml: no checks");

  // A slash in the branch name becomes a directory below `.ci`.
  auto nested = load_branch_file_at(repo.dir(), first, "feature/x");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().to_string().starts_with(first + ":.ci/feature/x.yaml: branch file: ")) << nested.error().to_string();

  auto absent = load_branch_file_at(repo.dir(), first, "dev");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), first + " has no .ci/dev.yaml");
  // The same missing file is an error for the loader but a successful empty answer here.
  auto dev = branch_file_text_at(repo.dir(), first, "dev");
  ASSERT_TRUE(dev);
  EXPECT_FALSE(*dev);

  // A well-formed hash that the repository does not hold fails in the outer layer, so an unknown
  // commit is not mistaken for a missing file.
  auto no_commit = branch_file_text_at(repo.dir(), std::string(40, 'f'), "main");
  ASSERT_FALSE(no_commit);
  EXPECT_TRUE(no_commit.error().to_string().starts_with("git cat-file blob ")) << no_commit.error().to_string();

  // Parent steps, an empty name and an absolute path are outer failures too, not empty answers.
  for (const char* bad : {"../main", "a/../../b", "", "/etc"})
    EXPECT_FALSE(branch_file_text_at(repo.dir(), first, bad)) << bad;
  // A commit argument that begins with a dash would have the look of a git option; it is expected
  // to fail.
  EXPECT_FALSE(branch_file_text_at(repo.dir(), "--output=x", "main"));

  // Several branches at once: each file's text, none for one that is not
  // there or a name no file can have, and none at all for a bad commit.
  using Texts = std::vector<std::optional<std::string>>;
  // Answers stand in the order of the names asked for, and a bad name leaves its neighbours
  // intact. The final line feed is missing from these texts, whereas `branch_file_text_at` keeps
  // it, so the two results are not interchangeable byte for byte.
  EXPECT_EQ(branch_file_texts_at(repo.dir(), first, {"dev", "main", "../main", "feature/x"}),
            (Texts{std::nullopt, std::string("to: main\nchecks:\n  lint:\n    run: |\n      make lint"), std::nullopt,
                   std::string("to: [")}));
  // A failing commit still gives one empty entry per name, so callers can pair names with answers
  // by index.
  EXPECT_EQ(branch_file_texts_at(repo.dir(), std::string(40, 'f'), {"main"}), (Texts{std::nullopt}));
  EXPECT_EQ(branch_file_texts_at(repo.dir(), "--output=x", {"main"}), (Texts{std::nullopt}));
}

// The branch names read off a listing of `.ci/`, plain and recursive.
TEST(BranchLoad, BranchNamesOfACiListing) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* listing;
    // `plain` is what `ci_branch_names` gives and `recursive` what `ci_paths_branch_names` gives
    // for the same text.
    Names plain, recursive;
  };
  // A name is what lies between `.ci/` and `.yaml`, so `.ci/.yaml` yields an empty name and
  // `.ci/x.yml` yields none. The first row holds the one difference between the two functions:
  // `repo` is left out of the plain result and kept in the recursive one.
  const Case cases[] = {
      {".ci/main.yaml\n.ci/repo.yaml\n.ci/release/next.yaml\nREADME.md\n", {"main", "release/next"},
       {"main", "repo", "release/next"}},
      {".ci/x.yml\n.ci/yaml\n.ci.yaml\nci/main.yaml\n", {}, {}},
      {".ci/main.yaml\r\n.ci/dev.yaml\r", {"main", "dev"}, {"main", "dev"}},  // git's "\r" is cut
      {".ci/.yaml\n\n.ci/last.yaml", {"", "last"}, {"", "last"}},  // a last line without "\n" counts
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ci_branch_names(std::string_view(c.listing)), c.plain) << c.listing;
    EXPECT_EQ(ci_paths_branch_names(c.listing), c.recursive) << c.listing;
  }
  // The overload for paths already split follows the plain rule: `repo` is dropped, and so is
  // `.ci/docs`, which lacks the ending.
  EXPECT_EQ(ci_branch_names(std::vector<std::string>{".ci/main.yaml", ".ci/repo.yaml", ".ci/docs", ".ci/dev.yaml"}),
            (Names{"main", "dev"}));
}

}  // namespace branch_load_test
