/*
 * Pins how a check definition is read from YAML and JSON, which inputs are refused and with what
 * text, and how a check is written back. For YAML, read_check puts a body under `checks:` and `c:`
 * and parses the whole through Holder, so expected key paths and positions refer to that wrapped
 * text and not to the body alone. error_of turns the same read into a string for the refusal
 * table. The JSON tests call the check reader directly, so the errors they expect carry neither
 * path nor position.
 */
#include "config/check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"

namespace check_test {

using namespace halvorix::config;
using halvorix::base::from_yaml;

// Reads one check as the value of `c:` in a small mapping, so errors carry
// the key path and position a branch file gives them.
struct Holder {
  std::map<std::string, Check> checks;
};

}  // namespace check_test

// from_yaml needs this description to read a Holder. It stands outside check_test because a
// specialization must be declared in a namespace that encloses the primary template, and ahead of
// read_check because it must be seen before its first use.
template <>
struct halvorix::base::Shape<check_test::Holder> {
  using T = check_test::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("checks", &T::checks)};
};

namespace check_test {

halvorix::Result<Check> read_check(std::string_view body) {
  std::string text = "checks:\n  c:" + std::string(body);
  auto h = from_yaml<Holder>(text);
  if (!h) return std::unexpected(h.error());
  return h->checks.at("c");
}

// Gives "(read)" for a body that was accepted, so a refusal case that wrongly succeeds shows up as
// a text mismatch instead of asking a good result for its error.
std::string error_of(std::string_view body) {
  auto c = read_check(body);
  return c ? std::string("(read)") : c.error().to_string();
}

TEST(CheckRecord, RunAloneTakesEveryDefault) {
  auto c = read_check(" {run: make}");
  // The streamed text is evaluated only when the assertion fails, so error() is called only on a
  // result that holds one.
  ASSERT_TRUE(c) << c.error().to_string();
  Check expected;
  expected.run = "make";
  // Comparing the whole record covers fields that have no line of their own here: whatever the
  // reader fills in must equal a default-constructed Check with only `run` set.
  EXPECT_EQ(*c, expected);
  // The equality above would still hold if a default changed in the struct and the reader alike,
  // so these lines fix the values themselves.
  EXPECT_FALSE(c->setup);
  EXPECT_EQ(c->scope, Scope::all);
  EXPECT_EQ(c->baseline, Baseline::none);
  EXPECT_EQ(c->history, History::merge_base);
  EXPECT_EQ(c->priority, Priority::normal);
  EXPECT_EQ(c->environment, Environment::matched);
  EXPECT_FALSE(c->backend || c->image || c->supersede || c->debounce || c->early);
}

TEST(CheckRecord, EveryKeyRead) {
  auto c = read_check(R"(
    run: cargo test
    setup: [a, b]
    inputs: [x]
    scope: affected
    baseline: target
    rules: [r.toml]
    needs: [build]
    after: [fmt]
    backend: big
    always: true
    supersede: finish
    debounce: 2m
    commands: [cargo]
    requires: [docker]
    history: all
    outputs: [target/]
    image: rust:1
    priority: high
    environment: independent
    timing: true
    early: false
)");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->setup, CheckSetup::list({"a", "b"}));
  EXPECT_EQ(c->scope, Scope::affected);
  EXPECT_EQ(c->baseline, Baseline::target);
  EXPECT_EQ(c->backend, "big");
  EXPECT_EQ(c->supersede, Supersede::finish);
  // Durations are held in seconds: `2m` is 2 * 60 = 120.
  EXPECT_EQ(c->debounce, Ns{120});
  // `requires` is a C++ keyword, hence the member's trailing underscore; the YAML key has none.
  EXPECT_EQ(c->requires_, std::vector<std::string>{"docker"});
  EXPECT_EQ(c->history, History::all);
  EXPECT_EQ(c->image, "rust:1");
  EXPECT_EQ(c->priority, Priority::high);
  EXPECT_EQ(c->environment, Environment::independent);
  EXPECT_TRUE(c->always && c->timing);
  // `early` is optional, and this comparison holds only when it is set and false. A plain truth
  // test would ask merely whether it is set.
  EXPECT_EQ(c->early, false);
}

TEST(CheckRecord, NullsAndEmptyValues) {
  // An optional key may be written as `~` or left with no value; both read as unset.
  auto c = read_check("\n    run: x\n    backend: ~\n    early:\n    setup:\n    needs:\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_FALSE(c->backend);
  EXPECT_FALSE(c->early);
  EXPECT_FALSE(c->setup);
  // A list key with nothing after it reads as an empty list, while an explicit `needs: ~` is
  // refused, as the table in Refusals shows.
  EXPECT_TRUE(c->needs.empty());
  c = read_check("\n    run: x\n    setup: []\n    early: true\n");
  ASSERT_TRUE(c);
  // `setup: []` is a set value, a list of no commands, unlike the bare `setup:` above, which
  // leaves the field unset.
  EXPECT_EQ(c->setup, CheckSetup::list({}));
  EXPECT_EQ(c->early, true);
  // Any spelling that YAML resolves to the boolean turns setup off: plain, capitalised or tagged.
  // The quoted 'false' and `!!str false` are strings and are refused below.
  for (const char* off : {" {run: x, setup: false}", " {run: x, setup: False}", " {run: x, setup: !!bool false}"}) {
    c = read_check(off);
    ASSERT_TRUE(c) << off;
    EXPECT_EQ(c->setup, CheckSetup::off()) << off;
  }
  // Null is also recognised as `Null` and `NULL`. A `run` key without a value counts as present,
  // so it does not raise the missing-field error.
  c = read_check("\n    run:\n    setup: Null\n    image: NULL\n    debounce:\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->run, "");
  EXPECT_FALSE(c->setup || c->image || c->debounce);
}

TEST(CheckRecord, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "checks.c: missing field `run` at line 2 column 1"},
      {" make", "checks.c: invalid type: string \"make\", expected struct Check at line 2 column 6"},
      {" ~", "checks.c: invalid type: unit value, expected struct Check at line 2 column 6"},
      {" [a]", "checks.c: invalid type: sequence, expected struct Check at line 2 column 6"},
      {" {run: x, colour: red}",
       "checks.c: unknown field `colour`, expected one of `run`, `setup`, `inputs`, `scope`, `baseline`, "
       "`rules`, `needs`, `after`, `backend`, `always`, `supersede`, `debounce`, `commands`, `requires`, "
       "`history`, `outputs`, `image`, `priority`, `environment`, `timing`, `early` at line 2 column 6"},
      {" {run: x, run: y}", "checks.c: duplicate field `run` at line 2 column 6"},
      {" {run: x, priority: urgent}",
       "checks.c.priority: unknown variant `urgent`, expected one of `low`, `normal`, `high` at line 2 column 25"},
      {" {run: x, priority: Normal}",
       "checks.c.priority: unknown variant `Normal`, expected one of `low`, `normal`, `high` at line 2 column 25"},
      {" {run: x, history: full}",
       "checks.c.history: unknown variant `full`, expected `merge-base` or `all` at line 2 column 24"},
      {" {run: x, needs: ~}", "checks.c.needs: invalid type: unit value, expected a sequence at line 2 column 22"},
      {" {run: x, setup: true}",
       "checks.c.setup: `setup: true` says nothing: the file's setup is the default; write `false` to run none, "
       "or a list of commands to run instead at line 2 column 22"},
      {" {run: x, setup: 'false'}",
       "checks.c.setup: invalid type: string \"false\", expected `false` (no setup) or a list of commands "
       "(instead of the file's) at line 2 column 22"},
      {" {run: x, setup: 1}",
       "checks.c.setup: invalid type: integer `1`, expected `false` (no setup) or a list of commands (instead "
       "of the file's) at line 2 column 22"},
      {" {run: x, scope: {affected: ~}}",
       "checks.c.scope: invalid type: map, expected a YAML tag starting with '!' at line 2 column 22"},
      {" ''", "checks.c: invalid type: string \"\", expected struct Check at line 2 column 6"},
      {" {run: x, [a]: b}", "checks.c: invalid type: sequence, expected field identifier at line 2 column 6"},
      {"\n    run: x\n    timing:\n", "checks.c.timing: invalid type: unit value, expected a boolean at line 5 column 1"},
      {" {run: x, scope: some}",
       "checks.c.scope: unknown variant `some`, expected `all` or `affected` at line 2 column 22"},
      {" {run: x, baseline: all}",
       "checks.c.baseline: unknown variant `all`, expected `none` or `target` at line 2 column 25"},
      {" {run: x, environment: any}",
       "checks.c.environment: unknown variant `any`, expected `matched` or `independent` at line 2 column 28"},
      {" {run: x, supersede: kill}",
       "checks.c.supersede: unknown variant `kill`, expected one of `cancel`, `finish`, `queue` at line 2 column 26"},
      {" {run: x, setup: 1.5}",
       "checks.c.setup: invalid type: floating point `1.5`, expected `false` (no setup) or a list of commands "
       "(instead of the file's) at line 2 column 22"},
      {" {run: x, setup: none}",
       "checks.c.setup: invalid type: string \"none\", expected `false` (no setup) or a list of commands "
       "(instead of the file's) at line 2 column 22"},
      {" {run: x, setup: {a: 1}}",
       "checks.c.setup: invalid type: map, expected `false` (no setup) or a list of commands (instead of the "
       "file's) at line 2 column 22"},
      {" {run: x, setup: 0x1f}",
       "checks.c.setup: invalid type: integer `31`, expected `false` (no setup) or a list of commands (instead "
       "of the file's) at line 2 column 22"},
      {" {run: x, setup: !!str false}",
       "checks.c.setup: invalid type: string \"false\", expected `false` (no setup) or a list of commands "
       "(instead of the file's) at line 2 column 22"},
      {" {run: x, setup: [a, [b]]}", "checks.c.setup[1]: invalid type: sequence, expected a string at line 2 column 26"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed body
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

TEST(CheckRecord, DebounceForms) {
  struct Case {
    const char* value;
    // Compared only in rows without an error. There nullopt means the field stays unset, which is
    // a different outcome from a debounce of 0.
    std::optional<uint64_t> secs;
    const char* error;
  };
  // A bare number is taken as seconds, but a quoted one needs a unit: `20` reads as 20 and `'20'`
  // is refused. Zero is accepted as `0`, quoted or not, and as `0s` or `0m`, yet not as `00s`. A
  // negative number, a fraction, a boolean or a map fits no accepted form and gets the general
  // untagged-enum message.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"'0'", 0, nullptr},
      {"0s", 0, nullptr},
      {"\"0m\"", 0, nullptr},
      {"20", 20, nullptr},
      {"2m", 120, nullptr},
      {"~", std::nullopt, nullptr},
      {"00s", std::nullopt, "deadline `00s` is zero"},
      {"'20'", std::nullopt, "deadline `20`: write it as 90s, 45m or 2h"},
      {"-1", std::nullopt, "data did not match any variant of untagged enum Ns"},
      {"1.5", std::nullopt, "data did not match any variant of untagged enum Ns"},
      {"true", std::nullopt, "data did not match any variant of untagged enum Ns"},
      {"{a: 1}", std::nullopt, "data did not match any variant of untagged enum Ns"},
      {"!x 20s", std::nullopt, "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& c : cases) {
    auto r = read_check(std::string(" {run: x, debounce: ") + c.value + "}");
    if (c.error) {
      // ASSERT leaves the test here, since the lines below call error() and that needs a failed
      // result.
      ASSERT_FALSE(r) << c.value;
      // Only a fragment and the key path prefix are checked, so these rows do not fix the
      // position.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.value << " => " << r.error().to_string();
      EXPECT_TRUE(r.error().to_string().starts_with("checks.c.debounce: ")) << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << c.value << " => " << r.error().to_string();
      // Unwraps the duration to its seconds but keeps unset as nullopt, so the `~` row cannot pass
      // as 0.
      EXPECT_EQ(r->debounce ? std::optional<uint64_t>(r->debounce->secs) : std::nullopt, c.secs) << c.value;
    }
  }
}

TEST(CheckRecord, WrittenFormKeepsDefaultsOutAndReadsBack) {
  Check c;
  c.run = "make";
  // Collects the keys in the order the mapping holds them, so the comparisons below fix the
  // written order as well as the selection.
  auto keys = [](const halvorix::base::YamlValue& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.size(); ++i) out.push_back(m.key(i).str());
    return out;
  };
  halvorix::base::YamlValue plain = write_check(c);
  // Eight keys are written even at their defaults; the others, such as `setup`, `history` and
  // `timing`, appear only once they differ. Moving a key from one group to the other changes the
  // written form and fails here.
  EXPECT_EQ(keys(plain),
            (std::vector<std::string>{"run", "inputs", "scope", "baseline", "rules", "needs", "backend", "priority"}));
  // An unset backend is written as an explicit null, which the reader takes as unset again.
  EXPECT_TRUE(plain.find("backend")->is_null());

  c.setup = CheckSetup::off();
  c.history = History::all;
  c.environment = Environment::independent;
  c.debounce = Ns{90};
  // False is still a set value for this optional field, so `early` must appear in the written
  // form.
  c.early = false;
  c.after = {"a"};
  halvorix::base::YamlValue full = write_check(c);
  // The added keys take their fixed places among the others, `after` between `needs` and `backend`
  // for instance, whatever order they were assigned in above.
  EXPECT_EQ(keys(full), (std::vector<std::string>{"run", "setup", "inputs", "scope", "baseline", "rules", "needs",
                                                  "after", "backend", "debounce", "history", "priority",
                                                  "environment", "early"}));
  // Reads from the value tree itself, with no YAML text in between. Equality with `c` shows that
  // each key left out was at the default the reader restores.
  auto back = halvorix::base::from_yaml_value<Check>(full);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
}

TEST(CheckRecord, FromJson) {
  Check bare = check_from_run("cargo fmt --check");
  EXPECT_EQ(bare.run, "cargo fmt --check");
  Check expected;
  expected.run = "cargo fmt --check";
  EXPECT_EQ(bare, expected);

  // JSON also accepts an enum as an object with the variant as its key and null as its value, a
  // form the YAML reader refuses for `scope`. `1m` gives 60 seconds.
  auto word = check_from_json(nlohmann::json::parse(R"({"run":"x","scope":{"affected":null},"debounce":"1m"})"));
  ASSERT_TRUE(word) << word.error().to_string();
  EXPECT_EQ(word->scope, Scope::affected);
  EXPECT_EQ(word->debounce, Ns{60});

  auto err = [](const char* text) {
    auto r = check_from_json(nlohmann::json::parse(text));
    return r ? std::string("(read)") : r.error().to_string();
  };
  // The object form must name exactly one variant, so neither none nor two will do. Only the
  // refusal is checked, not its wording.
  EXPECT_NE(err(R"({"run":"x","scope":{}})"), "(read)");
  EXPECT_NE(err(R"({"run":"x","scope":{"all":null,"affected":null}})"), "(read)");
  // A JSON array is read by position. An empty one fails because `run`, the first element, has no
  // default; 21 is the number of fields, the same as in the unknown-field list above.
  EXPECT_EQ(err("[]"), "invalid length 0, expected struct Check with 21 elements");
  EXPECT_EQ(err(R"({"run":"x","debounce":-3})"), "data did not match any variant of untagged enum Ns");
  EXPECT_EQ(err(R"({"run":"x","setup":true})"),
            "`setup: true` says nothing: the file's setup is the default; write `false` to run none, or a list of "
            "commands to run instead");
  // The elements follow field order, `run` and then `setup`; the 19 left out do not stop the read.
  auto arr = check_from_json(nlohmann::json::parse(R"(["x", false])"));
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->setup, CheckSetup::off());
}

}  // namespace check_test
