/*
 * Pins how a branch file's YAML text turns into a `BranchFile` record, and how that record goes
 * back out as YAML or JSON. The reading tests feed text to `read_branch_file_yaml`, which yields
 * either a record or an error, and compare fields or error wording. The round-trip tests start
 * from `parse_branch_file`, write the record out, read it again and compare whole records with
 * `==`, so a lost or altered field shows up. Each test builds its own record, so the tests share
 * no state and need no order.
 */
#include "config/branch_file.hpp"

#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/branch_load.hpp"

namespace branch_file_test {

using namespace halvorix::config;

// Folds both outcomes into one string, so a text that should be refused but is accepted shows up
// as `(read)` in a failed comparison instead of asking a successful result for its error.
std::string read_error(std::string_view text) {
  auto f = read_branch_file_yaml(text);
  return f ? std::string("(read)") : f.error().to_string();
}

// `to` and `checks` are the two required keys. Every other field is checked here for the value it
// takes when its key is absent.
TEST(BranchFileRecord, OnlyToAndChecksTakesEveryDefault) {
  auto f = read_branch_file_yaml("to: main\nchecks:\n  lint: {run: make lint}\n");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->to, "main");
  EXPECT_FALSE(f->approve);
  EXPECT_EQ(f->on_green, OnGreen::merge);
  EXPECT_EQ(f->promote, Promote::off);
  EXPECT_EQ(f->deadline, "60m");
  EXPECT_TRUE(f->guarded.empty() && f->env.empty() && f->setup.empty());
  // These four are optionals, so a key left out stays distinct from any value the file can give,
  // including `debounce: 0` and `complete_red: false`.
  EXPECT_FALSE(f->on || f->supersede || f->debounce || f->complete_red);
  // Both cache switches default to true, as does `compile_probe` below, so a record with
  // everything cleared is not the default one.
  EXPECT_TRUE(f->build_cache.layers && f->build_cache.slots);
  EXPECT_TRUE(f->fix_lane.labels.empty() && f->alone.labels.empty() && f->alone.paths.empty());
  EXPECT_FALSE(f->screen);
  EXPECT_TRUE(f->compile_probe);
}

TEST(BranchFileRecord, ValuesAndEmptyValues) {
  // One text mixes scalars that need converting, keys with nothing after the colon, and names
  // repeated inside the `checks` and `env` maps.
  auto f = read_branch_file_yaml(R"(
to: 123
approve: True
on_green: none
promote: !auto
deadline:
guarded:
checks:
  b: {run: x}
  B: {run: y}
  a: {run: first}
  a: {run: second}
on:
supersede:
debounce: 0
build_cache: {layers: false}
complete_red: ~
fix_lane:
env: {Z: 1, A: two, Z: 3}
)");
  ASSERT_TRUE(f) << f.error().to_string();
  // The field is text, so the plain scalar `123` is kept as written rather than refused as a
  // number.
  EXPECT_EQ(f->to, "123");
  EXPECT_TRUE(f->approve);
  EXPECT_EQ(f->on_green, OnGreen::none);
  EXPECT_EQ(f->promote, Promote::auto_);
  // The default `60m` applies only when the key is absent; a key with an empty value gives an
  // empty string.
  EXPECT_EQ(f->deadline, "");
  std::vector<std::string> names;
  for (const auto& [n, c] : f->checks) names.push_back(n);
  // Iteration follows the byte order of the names, not the order in the file: `B` (0x42) sorts
  // before `a` (0x61) and `b` (0x62). It also shows that names differing only in case are separate
  // checks.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  // A repeated name in a map is not an error and the last entry wins. Repeating one of the
  // record's own fields is refused instead, as the `approve` row in `Refusals` shows.
  EXPECT_EQ(f->checks.at("a").run, "second");
  EXPECT_FALSE(f->on);
  EXPECT_FALSE(f->supersede);
  // A written zero is a present value, not an unset one.
  EXPECT_EQ(f->debounce, Ns{0});
  EXPECT_FALSE(f->build_cache.layers);
  // `slots` was not named in the inline map, so it keeps its own default even though `layers` was
  // changed.
  EXPECT_TRUE(f->build_cache.slots);
  EXPECT_FALSE(f->complete_red);
  // The values are text, so the plain number `3` becomes a string, and the later `Z` replaces the
  // earlier one.
  EXPECT_EQ(f->env, (std::map<std::string, std::string>{{"A", "two"}, {"Z", "3"}}));

  // `on: {}` is a present but empty map and gives an engaged optional holding a default `On`,
  // whereas the bare `on:` above gave none. A bare `checks:` satisfies the required key and reads
  // as an empty map.
  auto empty_on = read_branch_file_yaml("to: m\nchecks:\non: {}\nbuild_cache: {}\n");
  ASSERT_TRUE(empty_on) << empty_on.error().to_string();
  ASSERT_TRUE(empty_on->on);
  EXPECT_EQ(*empty_on->on, On{});
  EXPECT_TRUE(empty_on->checks.empty());
  EXPECT_TRUE(empty_on->build_cache.layers && empty_on->build_cache.slots);
}

// Each row pairs a text with the message it must produce. Errors raised inside a value start with
// the path of keys leading to it, such as `checks.lint:` or `on.move:`, while a missing, unknown
// or duplicate field of the record itself has no path.
TEST(BranchFileRecord, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines and columns count from one: in `checks: []` the value follows eight characters, so
  // column 9 is reported. An unknown key in a nested struct is reported where the struct starts,
  // so `layer` gives column 14, the place of the `{`. Note that a bare key and `~` differ:
  // `guarded:` reads as empty, but `guarded: ~` is refused as a unit value.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `to`"},
      {"checks: {}\n", "missing field `to`"},
      {"to: main\n", "missing field `checks`"},
      {"to: m\nchecks: {}\n---\nto: n\n", "deserializing from YAML containing more than one document is not supported"},
      {"[a, b]\n", "invalid type: sequence, expected struct BranchFile"},
      {"to: m\nchecks: []\n", "checks: invalid type: sequence, expected a map at line 2 column 9"},
      {"to: m\nTo: n\nchecks: {}\n",
       "unknown field `To`, expected one of `to`, `approve`, `on_green`, `promote`, `deadline`, `guarded`, "
       "`env`, `setup`, `checks`, `on`, `supersede`, `debounce`, `build_cache`, `complete_red`, `fix_lane`, "
       "`alone`, `screen`, `compile_probe`"},
      {"to: m\napprove: false\napprove: true\nchecks: {}\n", "duplicate field `approve`"},
      {"to: m\nguarded:\nguarded:\nchecks: {}\n", "duplicate field `guarded`"},
      {"to: m\nenv: &g {approve: yes}\n<<: *g\nchecks: {}\n",
       "unknown field `<<`, expected one of `to`, `approve`, `on_green`, `promote`, `deadline`, `guarded`, "
       "`env`, `setup`, `checks`, `on`, `supersede`, `debounce`, `build_cache`, `complete_red`, `fix_lane`, "
       "`alone`, `screen`, `compile_probe`"},
      {"to: m\napprove: yes\nchecks: {}\n",
       "approve: invalid type: string \"yes\", expected a boolean at line 2 column 10"},
      {"to: m\nchecks: {}\non_green: Merge\n",
       "on_green: unknown variant `Merge`, expected `merge` or `none` at line 3 column 11"},
      {"to: m\nchecks: {}\non_green:\n", "on_green: unknown variant ``, expected `merge` or `none`"},
      {"to: m\nchecks: {}\npromote: true\n",
       "promote: unknown variant `true`, expected `off` or `auto` at line 3 column 10"},
      {"to: m\nchecks: {}\npromote: {auto: ~}\n",
       "promote: invalid type: map, expected a YAML tag starting with '!' at line 3 column 10"},
      {"to: m\nchecks: {}\nsupersede: kill\n",
       "supersede: unknown variant `kill`, expected one of `cancel`, `finish`, `queue` at line 3 column 12"},
      {"to: m\nchecks: {}\nbuild_cache: {layer: false}\n",
       "build_cache: unknown field `layer`, expected `layers` or `slots` at line 3 column 14"},
      {"to: m\nchecks: {}\nfix_lane: {labels: [a], lane: b}\n",
       "fix_lane: unknown field `lane`, expected `labels` at line 3 column 11"},
      {"to: m\nchecks: {}\nfix_lane: ~\n",
       "fix_lane: invalid type: unit value, expected struct FixLane at line 3 column 11"},
      {"to: m\nchecks: {}\nscreen:\n", "screen: invalid type: unit value, expected a boolean"},
      {"to: m\nchecks: {}\ndebounce: [1]\n",
       "debounce: data did not match any variant of untagged enum Ns at line 3 column 11"},
      {"to: m\nchecks: {}\ndebounce: 1x\n", "debounce: deadline `1x`: write it as 90s, 45m or 2h at line 3 column 11"},
      {"to: m\nchecks:\n  lint:\n", "checks.lint: missing field `run`"},
      {"to: m\nchecks: {}\non: move\n", "on: invalid type: string \"move\", expected struct On at line 3 column 5"},
      {"to: m\nchecks: {}\non: [lint]\n", "on: invalid type: sequence, expected struct On at line 3 column 5"},
      {"to: m\nchecks: {}\non: {merge: [a]}\n",
       "on: unknown field `merge`, expected one of `move`, `push`, `landed`, `schedule`, `tag`, `manual`, "
       "`upstream` at line 3 column 5"},
      {"to: m\nchecks: {}\non: {move: [a], move: [b]}\n", "on: duplicate field `move` at line 3 column 5"},
      {"to: m\nchecks: {}\non: {move: lint}\n",
       "on.move: an event lists check names, or entries with `checks:`; define steps under `checks:` and name "
       "them here at line 3 column 12"},
      {"to: m\nto: n\nchecks: {}\n", "duplicate field `to`"},
      {"''\n", "invalid type: string \"\", expected struct BranchFile at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected struct BranchFile at line 1 column 1"},
      {"to: m\nchecks: {}\n{a: 1}: 1\n", "invalid type: map, expected field identifier"},
      {"to: m\nchecks: {}\non_green: ~\n",
       "on_green: unknown variant `~`, expected `merge` or `none` at line 3 column 11"},
      {"to: m\nchecks: {}\npromote:\n", "promote: unknown variant ``, expected `off` or `auto`"},
      {"to: m\nchecks: {}\nsupersede: [cancel]\n",
       "supersede: invalid type: sequence, expected a YAML tag starting with '!' at line 3 column 12"},
      {"to: m\nchecks: {}\nguarded: ~\n", "guarded: invalid type: unit value, expected a sequence at line 3 column 10"},
      {"to: m\nchecks: {}\nenv: ~\n", "env: invalid type: unit value, expected a map at line 3 column 6"},
      {"to: m\nchecks: ~\n", "checks: invalid type: unit value, expected a map at line 2 column 9"},
      {"to: m\nchecks: {}\nbuild_cache: ~\n",
       "build_cache: invalid type: unit value, expected struct BuildCacheOpts at line 3 column 14"},
      {"to: m\nchecks: {}\nbuild_cache: {layers: false, layers: false}\n",
       "build_cache: duplicate field `layers` at line 3 column 14"},
      {"to: m\nchecks: {}\nalone: {path: [a]}\n",
       "alone: unknown field `path`, expected `labels` or `paths` at line 3 column 8"},
      {"to: m\nchecks: {}\nalone: [a]\n", "alone: invalid type: sequence, expected struct Alone at line 3 column 8"},
      {"to: m\nchecks: {}\non: ''\n", "on: invalid type: string \"\", expected struct On at line 3 column 5"},
      {"to: m\nchecks: {}\non: {[a]: b}\n", "on: invalid type: sequence, expected field identifier at line 3 column 5"},
      {"to: m\nchecks: {}\non: {Move: [a]}\n",
       "on: unknown field `Move`, expected one of `move`, `push`, `landed`, `schedule`, `tag`, `manual`, "
       "`upstream` at line 3 column 5"},
      {"to: m\nchecks: {}\non:\n  move:\n  move:\n", "on: duplicate field `move` at line 4 column 3"},
  };
  for (const auto& c : cases) {
    std::string got = read_error(c.text);
    // Compares the wording exactly, with the position cut from both sides. When a message has no
    // position, `find` returns `npos` and `substr` keeps the whole string.
    EXPECT_EQ(got.substr(0, got.find(" at line")), std::string(c.error).substr(0, std::string(c.error).find(" at line")))
        << c.text;
    // Checks the position by prefix: a row that names a line and column has them compared, and a
    // row that names none accepts whatever position follows. The prefix test alone would let extra
    // wording through, which is why the exact comparison comes first.
    EXPECT_TRUE(got.starts_with(c.error)) << c.text << "\n=> " << got << "\nwanted " << c.error;
  }
}

// Null words by the key's shape: a text key keeps them as text, an optional
// key reads none, and `none` of `on_green` is a word.
TEST(BranchFileRecord, NullWordsAndTaggedWords) {
  // The quoted key `"to"` must reach the same field as a plain one, and the optional keys between
  // them try `~`, `null` and `NULL`.
  auto f = read_branch_file_yaml(
      "\"to\": ~\ndeadline: Null\nchecks:\n  test: {run: t}\n  lint: {run: l}\n  Build: {run: b}\n"
      "supersede: NULL\ndebounce: ~\ncomplete_red: null\non: ~\non_green: !none\n");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->to, "~");
  // Reading stores the deadline without parsing it, so a word that is no duration still gets
  // through; `branch_file_deadline_secs` does the conversion later.
  EXPECT_EQ(f->deadline, "Null");
  EXPECT_FALSE(f->supersede || f->debounce || f->complete_red || f->on);
  // A tag with nothing after it selects the variant just as the bare word does.
  EXPECT_EQ(f->on_green, OnGreen::none);
  std::vector<std::string> names;
  for (const auto& [n, c] : f->checks) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Build", "lint", "test"}));
}

TEST(BranchFileRecord, WrittenFormLeavesDefaultsOut) {
  auto f = read_branch_file_yaml("to: main\nchecks:\n  lint: {run: make lint}\n");
  ASSERT_TRUE(f);
  // Collects the top-level keys in stored order, so the comparisons below check the order of
  // writing as well as the presence of keys.
  auto keys = [](const halvorix::base::YamlValue& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.size(); ++i) out.push_back(m.key(i).str());
    return out;
  };
  // Leaving defaults out is not uniform: `approve`, `on_green`, `promote`, `deadline` and `env`
  // are written even though this record never set them, while fields such as `guarded` and
  // `build_cache` vanish.
  EXPECT_EQ(keys(branch_file_to_yaml(*f)),
            (std::vector<std::string>{"to", "approve", "on_green", "promote", "deadline", "env", "checks"}));
  // Moves both switches off their defaults, which are opposite: `compile_probe` is written when
  // false and `screen` when true.
  f->compile_probe = false;
  f->screen = true;
  auto written = keys(branch_file_to_yaml(*f));
  // Only the last two keys are compared, which fixes their order and their place after `checks`.
  EXPECT_EQ(std::vector<std::string>(written.end() - 2, written.end()),
            (std::vector<std::string>{"screen", "compile_probe"}));
}

TEST(BranchFileRecord, WrittenTextReadsBackEqual) {
  // Values are chosen away from the defaults, because a field the writer dropped would otherwise
  // read back as its default and still compare equal. `complete_red: false` matters for the same
  // reason: it must not come back as unset.
  const char* text = R"(to: main
approve: true
promote: auto
deadline: 2h
guarded: [docs/**]
env: {CC: clang, CACHE_DIR: "${cache}/x"}
setup: [export A=1]
checks:
  build: {run: make, outputs: [out/], history: all, debounce: 90s, supersede: queue}
  test: {run: make test, needs: [build], setup: false, early: true, image: "rust:1"}
on:
  move: [build, test]
  push: [{checks: [build], blocks: true}, test]
  schedule: {checks: [test], cron: "@daily"}
  tag: {checks: [build], tags: [v*]}
  upstream: {checks: [test], from: acme/lib@main}
  landed: [test, {notify: ops}]
supersede: finish
debounce: 20
build_cache: {slots: false}
complete_red: false
fix_lane: {labels: [ci-fix]}
alone: {paths: [db/**]}
screen: true
compile_probe: false
)";
  auto f = parse_branch_file(text);
  ASSERT_TRUE(f) << f.error().to_string();
  std::string written = branch_file_yaml_text(*f);
  auto back = parse_branch_file(written);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << written;
  // Compares records rather than texts, since the written form may spell a value differently from
  // the input.
  EXPECT_EQ(*back, *f) << written;
  EXPECT_EQ(back->checks.at("build").debounce, Ns{90});
  // Durations are written as a plain count of seconds, so `90s` comes out as `90`. The newline in
  // the search string rules out a match on `90s`.
  EXPECT_NE(written.find("debounce: 90\n"), std::string::npos) << written;
}

// The text picks values with more than one shape, such as a `push` entry that is a map and a
// `landed` list mixing a name with a map, so the JSON form must keep each shape apart.
TEST(BranchFileRecord, JsonRoundTrip) {
  auto f = parse_branch_file(R"(to: main
checks:
  build: {run: make, debounce: 2m, setup: false}
  test: {run: make test, needs: [build]}
on:
  move: [build, test]
  push: [{checks: [test], blocks: true}]
  landed: [test, {notify: ops}]
)");
  ASSERT_TRUE(f) << f.error().to_string();
  std::string json = halvorix::base::to_json(*f);
  auto back = halvorix::base::from_json<BranchFile>(json);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << json;
  EXPECT_EQ(*back, *f) << json;
}

TEST(BranchFileRecord, DeadlineSeconds) {
  BranchFile f;
  // A default record carries `60m`, and 60 × 60 gives 3600 seconds.
  EXPECT_EQ(branch_file_deadline_secs(f), 3600u);
  f.deadline = "90s";
  EXPECT_EQ(branch_file_deadline_secs(f), 90u);
  // Zero is refused at conversion, so callers get an error that quotes the original text rather
  // than a deadline of 0 seconds.
  f.deadline = "0m";
  EXPECT_EQ(branch_file_deadline_secs(f).error().to_string(), "deadline `0m` is zero");
}

}  // namespace branch_file_test
