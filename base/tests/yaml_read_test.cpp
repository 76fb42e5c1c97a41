/*
 * Checks the YAML layer from text to typed records and back, with exact error messages. Sample
 * records and enums are declared first, then described to the generic code by Words, Untagged and
 * Shape specialisations, which have to come before the first read that uses them. Text goes either
 * directly into a record with from_yaml, or into a YamlValue tree that from_yaml_value reads under
 * somewhat different rules. Further tests bound the cost of hostile texts, and check that whatever
 * the writer puts out reads back to the same value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/yaml_read.hpp"
#include "testing/cost.hpp"

namespace yaml_read_test {

using namespace halvorix;
using namespace halvorix::base;

enum class Supersede { cancel, finish, queue };
// The trailing underscore is there because auto is a C++ keyword; the word in the file is "auto",
// as Words gives it.
enum class Promote { off, auto_ };

struct Chk {
  std::string run;
  std::vector<std::string> needs;
  bool always = false;
  // Empty for "~" and for a plain null, but a quoted "null" is a text and is kept.
  std::optional<std::string> image;
  Supersede supersede = Supersede::cancel;
  std::optional<uint64_t> timing;
  int32_t weight = 0;
  // Stands when the key is absent, which the read from a JSON value checks.
  double share = 0.5;
};

// Both defaults are true here, whereas Br sets both to false for its build_cache. The two differ
// so that a test can tell whose default was used.
struct Opts {
  bool layers = true;
  bool slots = true;
};

struct Br {
  std::string to;
  bool approve = false;
  Promote promote = Promote::off;
  std::string deadline = "60m";
  // A name given twice is no error in a typed map: the later entry replaces the earlier one as a
  // whole. The fields of a record are stricter and may not repeat.
  std::map<std::string, Chk> checks;
  std::map<std::string, std::string> env;
  Opts build_cache{.layers = false, .slots = false};  // the record's own defaults win
  std::optional<Opts> cache;
};

struct Agent {
  std::string kind;
  std::string login;
};

struct Repo {
  bool publish_train_refs = false;
  std::map<std::string, Agent> agents;
  // Kept as a raw tree, so its keys are not checked against a list. It does refuse a repeated key,
  // unlike a typed map.
  YamlValue merge_policy;
};

// Untagged choices.
enum class LocalKind { local, ssh, brindlow, host };
// A separate enum with one word, so that Kind has to try a second alternative once LocalKind has
// failed to match.
enum class Ec2Kind { ec2 };
using Kind = std::variant<LocalKind, Ec2Kind>;

// The long form of a ladder entry; the short form is a bare string. The order of its two keys also
// matters, because within a choice it may be written as a list.
struct Full {
  std::string name;
  std::optional<std::string> agent;
};
using RawRung = std::variant<std::string, Full>;

struct EnvSecret {
  std::string secret;
};
using Env = std::variant<std::string, EnvSecret>;

// Lets SpotCap accept either this one word or a number, with the word tried first.
enum class OnDemand { on_demand };
using SpotCap = std::variant<OnDemand, double>;
using InstanceTypes = std::variant<std::vector<std::string>, std::map<std::string, std::vector<std::string>>>;

struct Backend {
  Kind kind = LocalKind::local;
  std::optional<SpotCap> max_spot_price;
  std::optional<InstanceTypes> instance_types;
  std::map<std::string, Env> env;
  std::vector<RawRung> ladder;
};

// Turns a success into "<ok>", so that a text accepted by mistake shows as a plain mismatch
// against the expected error instead of reading an error that isn't there.
template <class T>
std::string err_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

}  // namespace yaml_read_test

namespace halvorix::base {
using namespace yaml_read_test;
// The order of the words is the order in which an "unknown variant" message lists them. Three
// words read "expected one of ...", while the two of Promote read "expected `off` or `auto`".
template <>
struct Words<Supersede> {
  static constexpr std::string_view name = "Supersede";
  static constexpr std::array<std::pair<Supersede, std::string_view>, 3> words{
      {{Supersede::cancel, "cancel"}, {Supersede::finish, "finish"}, {Supersede::queue, "queue"}}};
};
template <>
struct Words<Promote> {
  static constexpr std::string_view name = "Promote";
  static constexpr std::array<std::pair<Promote, std::string_view>, 2> words{
      {{Promote::off, "off"}, {Promote::auto_, "auto"}}};
};
template <>
struct Words<LocalKind> {
  static constexpr std::string_view name = "LocalKind";
  static constexpr std::array<std::pair<LocalKind, std::string_view>, 4> words{
      {{LocalKind::local, "local"}, {LocalKind::ssh, "ssh"}, {LocalKind::brindlow, "brindlow"}, {LocalKind::host, "host"}}};
};
template <>
struct Words<Ec2Kind> {
  static constexpr std::string_view name = "Ec2Kind";
  static constexpr std::array<std::pair<Ec2Kind, std::string_view>, 1> words{{{Ec2Kind::ec2, "ec2"}}};
};
template <>
struct Words<OnDemand> {
  static constexpr std::string_view name = "OnDemand";
  static constexpr std::array<std::pair<OnDemand, std::string_view>, 1> words{{{OnDemand::on_demand, "on_demand"}}};
};
// Marks the variant as a choice without a tag: its alternatives are tried in the order of the
// variant, and the name appears in the message when none of them fits.
template <>
struct Untagged<Kind> {
  static constexpr std::string_view name = "Kind";
};
template <>
struct Untagged<RawRung> {
  static constexpr std::string_view name = "RawRung";
};
template <>
struct Untagged<Env> {
  static constexpr std::string_view name = "Env";
};
template <>
struct Untagged<SpotCap> {
  static constexpr std::string_view name = "SpotCap";
};
template <>
struct Untagged<InstanceTypes> {
  static constexpr std::string_view name = "InstanceTypes";
};
// The key order does double duty. It is the order in an "unknown field" message, and it is the
// order of values when the record comes as an array: ["x", ["y"]] fills run and needs. With strict
// set, a key outside the list is refused.
template <>
struct Shape<Chk> {
  static constexpr std::string_view name = "Chk";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("run", &Chk::run, must),       key("needs", &Chk::needs),   key("always", &Chk::always),
      key("image", &Chk::image),         key("supersede", &Chk::supersede),
      key("timing", &Chk::timing),       key("weight", &Chk::weight), key("share", &Chk::share)};
};
template <>
struct Shape<Opts> {
  static constexpr std::string_view name = "Opts";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("layers", &Opts::layers), key("slots", &Opts::slots)};
};
template <>
struct Shape<Br> {
  static constexpr std::string_view name = "Br";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("to", &Br::to, must),         key("approve", &Br::approve),
      key("promote", &Br::promote),     key("deadline", &Br::deadline),
      key("checks", &Br::checks, must), key("env", &Br::env, omit_empty),
      key("build_cache", &Br::build_cache), key("cache", &Br::cache)};
};
template <>
struct Shape<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("kind", &Agent::kind), key("login", &Agent::login)};
};
// Not strict, so the "extra" key of the test is skipped together with everything nested in it.
template <>
struct Shape<Repo> {
  static constexpr std::string_view name = "Raw";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("publish_train_refs", &Repo::publish_train_refs),
                                          key("agents", &Repo::agents),
                                          key("merge_policy", &Repo::merge_policy)};
};
template <>
struct Shape<Full> {
  static constexpr std::string_view name = "Full";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("name", &Full::name, must), key("agent", &Full::agent)};
};
// With sequence_form off, this record can't be written as a list of its values, so env: {A: [x]}
// matches neither form of Env. Not being strict, it skips the extra "note" key.
template <>
struct Shape<EnvSecret> {
  static constexpr std::string_view name = "Env::Secret";
  static constexpr bool strict = false;
  static constexpr bool sequence_form = false;
  static constexpr auto keys = KeyList{key("secret", &EnvSecret::secret, must)};
};
template <>
struct Shape<Backend> {
  static constexpr std::string_view name = "Backend";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("kind", &Backend::kind),         key("max_spot_price", &Backend::max_spot_price),
      key("instance_types", &Backend::instance_types), key("env", &Backend::env),
      key("ladder", &Backend::ladder)};
};
}  // namespace halvorix::base

namespace yaml_read_test {

TEST(YamlDocument, OneDocumentOnly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Even a bare "---" at the end opens a second document and is refused. An empty text and one
  // holding only comments give the same end-of-file message, without a position. The invalid byte
  // is reported by column, here 5, right after "to: ".
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# nothing here\n\n", "EOF while parsing a value"},
      {"to: main\nchecks: {}\n---\nto: dev\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"to: main\nchecks: {}\n---\n", "deserializing from YAML containing more than one document is not supported"},
      {"to: main\nchecks: *lint\n", "unknown anchor at line 2 column 9"},
      // The parser takes a quote left open at the end of the text; we do not.
      {"to: \"main\n",
       "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 5"},
      {"checks: {}\nto: 'main\n\n",
       "found unexpected end of stream at line 4 column 1, while scanning a quoted scalar at line 2 column 5"},
      {"to: \xff\n", "invalid UTF-8 octet sequence at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(from_yaml<Br>(c.text)), c.error) << c.text;

  // A syntax error keeps the syntax layer's text and position.
  auto bad = from_yaml<Br>("to: main\nchecks:\n  - a\n b: 1\n");
  // The last line is indented deeper than the root keys but less than the list, so it belongs to
  // neither. The check below asks for the line alone and leaves the column and the wording open.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find(" at line 4 column"), std::string::npos) << bad.error().to_string();
  // A document end marker is not a second document.
  EXPECT_TRUE(from_yaml<Br>("to: main\nchecks: {}\n...\n"));
}

TEST(YamlRecord, KeysDefaultsAndRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A message starts with the path to the value, such as checks.a.needs[1], and ends with the
  // place where that value starts; refusals of the root have no path. A missing, unknown or
  // repeated key is reported at the start of its record. Writing nothing after "lint:" counts as
  // an empty record, which then lacks run, while "~" is a value of the wrong type. Quoting matters
  // for booleans and numbers: "true" and "5" in quotes are strings and are refused.
  const Case cases[] = {
      // Refusals of the root mapping stand at its start.
      {"checks: {}\n", "missing field `to` at line 1 column 1"},
      {"to: main\n", "missing field `checks` at line 1 column 1"},
      {"to: main\napprove: true\napprove: false\nchecks: {}\n", "duplicate field `approve` at line 1 column 1"},
      {"# a comment first\nto: main\n", "missing field `checks` at line 2 column 1"},
      // The merge key is a key like any other.
      {"base: &b {to: main}\n<<: *b\nchecks: {}\n",
       "unknown field `base`, expected one of `to`, `approve`, `promote`, `deadline`, `checks`, `env`, "
       "`build_cache`, `cache` at line 1 column 1"},
      {"to: main\nchecks:\n  lint: {run: x, <<: {always: true}}\n",
       "checks.lint: unknown field `<<`, expected one of `run`, `needs`, `always`, `image`, `supersede`, "
       "`timing`, `weight`, `share` at line 3 column 9"},
      {"to: main\nchecks:\n  lint:\n", "checks.lint: missing field `run` at line 4 column 1"},
      {"to: main\nchecks:\n  lint: ~\n", "checks.lint: invalid type: unit value, expected struct Chk at line 3 column 9"},
      {"to: main\nchecks:\n  lint: [a]\n", "checks.lint: invalid type: sequence, expected struct Chk at line 3 column 9"},
      {"to: main\nchecks:\n  lint:\n    run: x\n    run: y\n", "checks.lint: duplicate field `run` at line 4 column 5"},
      {"to: main\nchecks: []\n", "checks: invalid type: sequence, expected a map at line 2 column 9"},
      {"to: main\nchecks: ~\n", "checks: invalid type: unit value, expected a map at line 2 column 9"},
      {"to: [main]\nchecks: {}\n", "to: invalid type: sequence, expected a string at line 1 column 5"},
      {"to: main\nchecks: {}\n? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
      {"to: main\napprove: yes\nchecks: {}\n", "approve: invalid type: string \"yes\", expected a boolean at line 2 column 10"},
      {"to: main\napprove: \"true\"\nchecks: {}\n",
       "approve: invalid type: string \"true\", expected a boolean at line 2 column 10"},
      {"to: main\napprove: 1\nchecks: {}\n", "approve: invalid type: integer `1`, expected a boolean at line 2 column 10"},
      {"to: main\napprove:\nchecks: {}\n", "approve: invalid type: unit value, expected a boolean at line 3 column 1"},
      {"to: main\nchecks:\n  a: {run: x, needs: [b, {c: d}]}\n",
       "checks.a.needs[1]: invalid type: map, expected a string at line 3 column 26"},
      {"to: main\nchecks:\n  a: {run: x, needs: ~}\n",
       "checks.a.needs: invalid type: unit value, expected a sequence at line 3 column 22"},
      {"to: main\nchecks:\n  a: {run: x, timing: -1}\n",
       "checks.a.timing: invalid value: integer `-1`, expected u64 at line 3 column 23"},
      {"to: main\nchecks:\n  a: {run: x, timing: \"5\"}\n",
       "checks.a.timing: invalid type: string \"5\", expected u64 at line 3 column 23"},
      {"to: main\nchecks:\n  a: {run: x, timing: 1.5}\n",
       "checks.a.timing: invalid type: floating point `1.5`, expected u64 at line 3 column 23"},
      {"to: main\nchecks:\n  a: {run: x, weight: 3000000000}\n",
       "checks.a.weight: invalid value: integer `3000000000`, expected i32 at line 3 column 23"},
      {"to: main\nchecks:\n  a: {run: x, share: '0.5'}\n",
       "checks.a.share: invalid type: string \"0.5\", expected f64 at line 3 column 22"},
      {"to: main\npromote: Auto\nchecks: {}\n", "promote: unknown variant `Auto`, expected `off` or `auto` at line 2 column 10"},
      {"to: main\npromote: {auto: ~}\nchecks: {}\n",
       "promote: invalid type: map, expected a YAML tag starting with '!' at line 2 column 10"},
      {"to: main\npromote: !auto x\nchecks: {}\n",
       "promote: invalid type: string \"x\", expected unit variant at line 2 column 10"},
      {"to: main\npromote: !sideways\nchecks: {}\n",
       "promote: unknown variant `sideways`, expected `off` or `auto` at line 2 column 10"},
      {"to: main\nchecks:\n  a: {run: x, supersede: Cancel}\n",
       "checks.a.supersede: unknown variant `Cancel`, expected one of `cancel`, `finish`, `queue` at line 3 column 26"},
      {"to: main\nbuild_cache: {layers: true, depth: 2}\nchecks: {}\n",
       "build_cache: unknown field `depth`, expected `layers` or `slots` at line 2 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(from_yaml<Br>(c.text)), c.error) << c.text;
}

// One text gathers the lenient cases, and the checks after it take them one by one. Plain scalars
// are read by the type asked for, so 123, 5 and true all become strings where a string is wanted.
TEST(YamlRecord, ReadsWhatTheRulesAccept) {
  auto br = from_yaml<Br>(
      "# a branch file\n"
      "to: 123\n"
      "approve: True\n"
      "promote: !auto\n"
      "checks:\n"
      "  lint:\n"
      "    run: 5\n"
      "    needs: &cmds [fmt, build]\n"
      "    supersede: \"queue\"\n"
      "    image: ~\n"
      "    share: 1\n"
      "  test:\n"
      "    run: true\n"
      "    needs: *cmds\n"
      "    image: null\n"
      "  test:\n"
      "    run: ~\n"
      "    needs:\n"
      "    image: \"null\"\n"
      "env:\n"
      "build_cache: {slots: false}\n"
      "cache:\n");
  ASSERT_TRUE(br) << br.error().to_string();
  EXPECT_EQ(br->to, "123");
  EXPECT_TRUE(br->approve);
  // The tag alone names the variant; with a value behind it, as in "!auto x", it is refused.
  EXPECT_EQ(br->promote, Promote::auto_);
  EXPECT_EQ(br->deadline, "60m");
  ASSERT_EQ(br->checks.size(), 2u);
  const Chk& lint = br->checks.at("lint");
  EXPECT_EQ(lint.run, "5");
  // The list was read at its anchor; the first "test" entry uses the alias and is then replaced by
  // the later one.
  EXPECT_EQ(lint.needs, (std::vector<std::string>{"fmt", "build"}));
  EXPECT_EQ(lint.supersede, Supersede::queue);
  // For an optional string "~" means no value, although the same "~" is the text "~" for the plain
  // string run.
  EXPECT_FALSE(lint.image);
  // An integer is accepted where a double is wanted, but not the reverse: a timing of 1.5 is
  // refused.
  EXPECT_EQ(lint.share, 1.0);
  // The later of two entries of one name is the one kept; `~` is a text.
  const Chk& test = br->checks.at("test");
  EXPECT_EQ(test.run, "~");
  // A list key with nothing after it reads as an empty list, while an explicit "needs: ~" is
  // refused. The env map and the optional cache below are also written as nothing.
  EXPECT_TRUE(test.needs.empty());
  EXPECT_EQ(test.image, "null");
  EXPECT_TRUE(br->env.empty());
  // A nested record takes its own type's defaults, not the holder's.
  EXPECT_TRUE(br->build_cache.layers);
  EXPECT_FALSE(br->build_cache.slots);
  EXPECT_FALSE(br->cache);

  // An alias reads the anchored node wherever it stands.
  auto shared = from_yaml<Br>("to: main\nchecks:\n  a: &c {run: x, always: TRUE}\n  b: *c\n");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->checks.at("b").always);
}

TEST(YamlRecord, LenientRecordSkipsUnknownKeysAndRawMappingsRefuseRepeats) {
  auto repo = from_yaml<Repo>("extra: {deep: [1, 2]}\npublish_train_refs: true\nmerge_policy:\n  '*.lock': ours\n  docs/*: union\n");
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_TRUE(repo->publish_train_refs);
  ASSERT_TRUE(repo->merge_policy.is_mapping());
  // Entries are numbered in document order, so the first one written is key 0.
  EXPECT_EQ(repo->merge_policy.key(0).str(), "*.lock");
  EXPECT_EQ(repo->merge_policy.find("docs/*")->str(), "union");

  EXPECT_EQ(err_of(from_yaml<Repo>("merge_policy:\n  a/*: ours\n  a/*: theirs\n")),
            "merge_policy: duplicate entry with key \"a/*\" at line 2 column 3");
  // Leniency isn't inherited: Repo skips unknown keys, but the Agent records inside it are strict.
  EXPECT_EQ(err_of(from_yaml<Repo>("agents:\n  bot:\n    logins: x\n")),
            "agents.bot: unknown field `logins`, expected `kind` or `login` at line 3 column 5");
}

TEST(YamlUntagged, FormsTriedInOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A choice that matches nothing is reported at the mapping or list holding it: "ladder: [5]"
  // gives the path ladder and column 9, where the list starts, without [0]. A tag within a choice
  // is reported at its own place instead, as in ladder[0].name[0]. Inside a choice a plain 5 is a
  // number and no string, so RawRung refuses it, though a plain string field would take it. A
  // failure within an alternative, such as a repeated secret key, only rules that alternative out.
  const Case refused[] = {
      // The root mapping holds the choice: no path, the root's position.
      {"kind: cloud\n", "data did not match any variant of untagged enum Kind at line 1 column 1"},
      {"kind: {local: ~, ssh: ~}\n", "data did not match any variant of untagged enum Kind at line 1 column 1"},
      {"kind: !local\n", "kind: untagged and internally tagged enums do not support enum input at line 1 column 7"},
      {"ladder: [5]\n", "ladder: data did not match any variant of untagged enum RawRung at line 1 column 9"},
      {"ladder:\n  - {name: fix, tries: 2}\n", "ladder: data did not match any variant of untagged enum RawRung at line 2 column 3"},
      {"ladder:\n  - !fix x\n", "ladder[0]: untagged and internally tagged enums do not support enum input at line 2 column 5"},
      {"ladder:\n  - {name: [!x a]}\n", "ladder[0].name[0]: untagged and internally tagged enums do not support enum input at line 2 column 13"},
      {"max_spot_price: '0.5'\n", "data did not match any variant of untagged enum SpotCap at line 1 column 1"},
      {"env: {A: [x]}\n", "env: data did not match any variant of untagged enum Env at line 1 column 6"},
      {"env: {A: {secret: x, secret: y}}\n", "env: data did not match any variant of untagged enum Env at line 1 column 6"},
      {"env: {A: {note: x}}\n", "env: data did not match any variant of untagged enum Env at line 1 column 6"},
  };
  for (const auto& c : refused) EXPECT_EQ(err_of(from_yaml<Backend>(c.text)), c.error) << c.text;

  // Picks the later alternative of most choices: ec2 as a mapping from the word to null, a number
  // for the price, a map for the instance types. A quoted '7' is a string, so it fits the first
  // form of Env.
  auto b = from_yaml<Backend>(
      "kind: {ec2: ~}\n"
      "max_spot_price: 1\n"
      "instance_types: {us-east-1: [m5.large], eu-west-1: [c5.xlarge]}\n"
      "env: {A: plain, B: {secret: TOKEN, note: skipped}, C: '7'}\n"
      "ladder: [fix, {name: deep, agent: bot}]\n");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(std::get<Ec2Kind>(b->kind), Ec2Kind::ec2);
  EXPECT_EQ(std::get<double>(*b->max_spot_price), 1.0);
  EXPECT_EQ(std::get<1>(*b->instance_types).at("eu-west-1"), std::vector<std::string>{"c5.xlarge"});
  EXPECT_EQ(std::get<std::string>(b->env.at("A")), "plain");
  EXPECT_EQ(std::get<EnvSecret>(b->env.at("B")).secret, "TOKEN");
  EXPECT_EQ(std::get<std::string>(b->env.at("C")), "7");
  ASSERT_EQ(b->ladder.size(), 2u);
  EXPECT_EQ(std::get<std::string>(b->ladder[0]), "fix");
  EXPECT_EQ(std::get<Full>(b->ladder[1]).agent, "bot");

  // The counterpart of the text above: the same three keys, now each matching the first
  // alternative.
  auto c = from_yaml<Backend>("kind: local\nmax_spot_price: on_demand\ninstance_types: [m5.large]\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(std::get<LocalKind>(c->kind), LocalKind::local);
  EXPECT_EQ(std::get<OnDemand>(*c->max_spot_price), OnDemand::on_demand);
  EXPECT_EQ(std::get<0>(*c->instance_types), std::vector<std::string>{"m5.large"});
  // Inside a choice a record may also be written as the list of its values.
  auto d = from_yaml<Backend>("ladder: [[deep, bot]]\n");
  ASSERT_TRUE(d) << d.error().to_string();
  // The values are taken in the key order of Shape<Full>, name before agent, so "deep" is the
  // name.
  EXPECT_EQ(std::get<Full>(d->ladder[0]).name, "deep");
}

TEST(YamlBudget, NestingAndAliasReplayAreBounded) {
  // Builds depth mappings inside one another around a single 1: nested(2) is "{a: {a: 1}}".
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{a: ";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(yaml_value_from_text(nested(128)));
  // The budget is 128 levels, so 129 is the first depth to fail.
  auto deep = yaml_value_from_text(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
  // One budget for the whole document: the record holding the value spends
  // a level too.
  EXPECT_TRUE(from_yaml<Repo>("merge_policy: " + nested(127) + "\n"));
  // 128 levels of value and one for the record make 129, one too many.
  EXPECT_NE(err_of(from_yaml<Repo>("merge_policy: " + nested(128) + "\n")).find("recursion limit exceeded"),
            std::string::npos);

  // Each level doubles the replay: refused long before it could grow.
  std::string bomb = "a0: &a0 [x, x]\n";
  // Each list holds the one before it twice, so a0 stands for 2 scalars, a1 for 4 and a39 for
  // 2^40, all from a few lines of text.
  for (int i = 1; i < 40; ++i) bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  EXPECT_NE(err_of(yaml_value_from_text(bomb)).find("repetition limit exceeded"), std::string::npos);
  // An alias inside its own anchor ends at the nesting budget.
  EXPECT_NE(err_of(yaml_value_from_text("a: &x [1, *x]\n")).find("limit exceeded"), std::string::npos);
  // Reused a handful of times, an anchor is fine.
  EXPECT_TRUE(yaml_value_from_text("a: &x [1, 2]\nb: *x\nc: *x\nd: [*x, *x]\n"));
}

// Texts made to blow a reader up read, or are refused, at once and in
// little memory: aliases of aliases, a mapping of many keys, deep nesting.
TEST(YamlBudget, HostileTextsCostLittle) {
  // Joins n copies with commas and adds none at the end: repeated("1", 3) is "1,1,1". It always
  // gives at least one copy.
  auto repeated = [](std::string_view item, int n) {
    std::string s(item);
    for (int i = 1; i < n; ++i) s += fmt::format(",{}", item);
    return s;
  };
  std::string long_list, closers;
  while (long_list.size() < (1u << 20)) long_list += "- a\n";
  // These are 64 tags that each run into a closing bracket. A short text with that many is read,
  // so what gets them refused here is the long list in front of them.
  for (int i = 0; i < 64; ++i) closers += "- [!a]\n";
  std::string many_keys, long_key = "{";
  for (int i = 0; i < 60000; ++i) many_keys += fmt::format("key-{}: {}\n", i, i);
  // Builds one flow mapping of 30001 pairs, used twice as a key below. Finding the repeat means
  // comparing two large keys, which has to stay cheap.
  for (int i = 0; i < 30000; ++i) long_key += fmt::format("k{}: {}, ", i, i);
  long_key += "end: 0}";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"aliases of aliases",
       "a: &a [" + repeated("1", 400) + "]\nb: &b [" + repeated("*a", 200) + "]\nc: [" + repeated("*b", 200) + "]\n",
       "repetition limit exceeded"},
      {"many keys", many_keys, ""},
      {"many keys, the last one repeated", many_keys + "key-7: again\n",
       "duplicate entry with key \"key-7\" at line 1 column 1"},
      {"a long mapping twice as a key", "? " + long_key + "\n: 1\n? " + long_key + "\n: 2\n",
       "duplicate entry in YAML map at line 1 column 1"},
      {"deep flow lists", std::string(100000, '['), "recursion limit exceeded"},
      // Each tag that runs into a flow collection's end costs a read up to it.
      {"a tag closed by a flow collection's end, far into a long text", long_list + "- [!a]\n", ""},
      {"many of them", long_list + closers,
       "did not find expected whitespace or line break at line 262146 column 6"},
      {"deep flow mappings", repeated("{a: ", 100000), "recursion limit exceeded"},
      {"deep block lists", [] {
         // Row i has its dash after i spaces, so each list is the first item of the one above.
         // That makes 700 levels in about 246 KB.
         std::string s;
         for (int i = 0; i < 700; ++i) s += std::string(static_cast<size_t>(i), ' ') + "-\n";
         return s;
       }(), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    Result<YamlValue> read = YamlValue();
    // The lambda stores into read, which is declared outside, so the result outlives the
    // measurement and can be checked after the cost.
    auto cost = halvorix::testing::cost_of([&] { read = yaml_value_from_text(c.text); });
    EXPECT_LT(cost.time, std::chrono::seconds(5)) << c.name;
    EXPECT_LT(cost.peak_growth_mb, 100) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
    } else {
      EXPECT_NE(err_of(read).find(c.error), std::string::npos) << c.name << ": " << err_of(read);
    }
  }

  // Nesting past the limit is refused as a read refuses it: where the
  // deepest mapping or list that fits starts, under the keys leading there.
  std::string deep = "a:\n  - b: " + std::string(126, '[');
  // The root mapping, the list and the mapping in it use 3 of the 128 levels, which leaves room
  // for 125 brackets. The 125th is reached by 124 steps of [0] from b, and stands at column 8 +
  // 124 = 132, as the first bracket is at column 8. The 126th is the one refused.
  std::string path = "a[0].b";
  for (int i = 0; i < 124; ++i) path += "[0]";
  EXPECT_EQ(err_of(yaml_value_from_text(deep)), path + ": recursion limit exceeded at line 2 column 132");
}

// About 1 MB of `unit` (where {} stands for its running number) between
// `head` and `tail`, and how many units it holds.
std::pair<std::string, size_t> megabyte(std::string_view head, std::string_view unit, std::string_view tail) {
  // Only the unit goes through the formatter, so head and tail may hold bare braces, as the flow
  // mapping's do. A unit without {} simply ignores the number.
  std::string s(head);
  size_t n = 0;
  // Stops at the first size of 1 MiB or more, with the head counted in and the tail not. For "-
  // 1\n" and an empty head that is 262144 units.
  for (; s.size() < (1u << 20); ++n) s += fmt::format(fmt::runtime(unit), n);
  s += tail;
  return {s, n};
}

// Plain texts of 1 MB packed with nodes read, or are refused, in well under
// a second and in little memory, each measured in a process of its own.
TEST(YamlBudget, DenseTextsOfAMegabyteCostLittle) {
  // The outer list supplies one more level, so 127 brackets here reach exactly 128, the deepest
  // nesting still allowed.
  const std::string nested_flow = std::string(127, '[') + "1" + std::string(127, ']') + ",";
  std::string nested_block;
  // All the dashes stand on one line. The first belongs to the top list that the units share, so a
  // line adds one item to it and reaches level 128.
  for (int i = 0; i < 128; ++i) nested_block += "- ";
  nested_block += "1\n";
  struct Case {
    std::string name;
    std::pair<std::string, size_t> text;
    size_t more = 0;    // items of the top list or mapping beyond the units
    std::string error;  // empty: reads
  };
  // The third value makes up for what head or tail adds: the closing "0]" or "1]" is one item
  // beyond the units, and so is the anchored first line of the aliases case. Where a text is
  // refused, the count plays no part and stays 0.
  const Case cases[] = {
      {"flow lists nested to the limit", megabyte("[", nested_flow, "0]"), 1, ""},
      {"block lists nested to the limit", megabyte("", nested_block, ""), 0, ""},
      {"tiny scalars in a flow list", megabyte("[", "1,", "1]"), 1, ""},
      {"tiny scalars in a block list", megabyte("", "- 1\n", ""), 0, ""},
      {"a flow mapping of tiny pairs", megabyte("{", "k{}: 1, ", "k: 1}"), 1, ""},
      {"short lines of a block mapping", megabyte("", "k{}: 1\n", ""), 0, ""},
      {"small mappings", megabyte("", "- a: 1\n  b: x\n", ""), 0, ""},
      {"anchors", megabyte("", "- &a{} 1\n", ""), 0, ""},
      {"aliases", megabyte("- &a 1\n", "- *a\n", ""), 1, ""},
      {"tagged scalars", megabyte("", "- !t 1\n", ""), 0, ""},
      {"values written as nothing", megabyte("", "-\n", ""), 0, ""},
      {"texts not in ASCII", megabyte("", "- \xC3\xA9\n", ""), 0, ""},
      {"keys written as nothing", megabyte("", "?\n", ""), 0, "duplicate entry with null key at line 1 column 1"},
      {"documents", megabyte("", "--- 1\n", ""), 0,
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) {
    // The work returns a string, either the item count or the error, so one comparison covers
    // reading and refusal alike.
    auto [cost, got] = halvorix::testing::cost_in_child([&] {
      auto v = yaml_value_from_text(c.text.first);
      return v ? fmt::format("{} items", v->size()) : err_of(v);
    });
    EXPECT_LT(cost.time, std::chrono::seconds(5)) << c.name;
    EXPECT_LT(cost.peak_growth_mb, 100) << c.name;
    EXPECT_EQ(got, c.error.empty() ? fmt::format("{} items", c.text.second + c.more) : c.error) << c.name;
  }
}

TEST(YamlValueTree, ScalarsTagsAndRepeatedKeys) {
  auto v = yaml_value_from_text(
      "s: text\nq: '5'\nn: 5\nneg: -3\nf: 1.5\nb: True\nz: ~\ne:\nt: !release {name: x}\nl: [1, two]\n"
      "h: 0x1F\ninf: -.inf\nbig: 99999999999999999999\n");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->find("s")->str(), "text");
  // The quotes keep 5 a string here, while the plain 5 on the next line of the text becomes a
  // number.
  EXPECT_TRUE(v->find("q")->is_string());
  EXPECT_EQ(v->find("n")->as_u64(), 5u);
  EXPECT_EQ(v->find("neg")->as_i64(), -3);
  EXPECT_EQ(v->find("f")->as_f64(), 1.5);
  EXPECT_TRUE(v->find("b")->as_bool());
  EXPECT_TRUE(v->find("z")->is_null());
  EXPECT_TRUE(v->find("e")->is_null());
  ASSERT_TRUE(v->find("t")->is_tagged());
  // The tag is held without its leading "!".
  EXPECT_EQ(v->find("t")->tag(), "release");
  EXPECT_EQ(v->find("h")->as_u64(), 31u);
  EXPECT_EQ(v->find("inf")->as_f64(), -std::numeric_limits<double>::infinity());
  // 20 nines are beyond UINT64_MAX, about 1.8e19, so the number falls back to a double instead of
  // being refused.
  EXPECT_EQ(v->find("big")->kind(), YamlValue::Kind::f64);
  EXPECT_EQ(v->key(0).str(), "s");  // document order kept
  // Marks count lines from 1, and l is the tenth line of the text.
  EXPECT_EQ(v->find("l")->mark().line, 10u);

  struct Case {
    std::string text;
    std::string error;
  };
  // Keys are compared by value and not by spelling: True equals true, 0x1 equals 1 and null equals
  // "~". The message shows the key in a form that depends on its kind, and lists are not spelled
  // out. The place is the start of the mapping.
  const Case repeats[] = {
      {"lint: 1\nlint: 2\n", "duplicate entry with key \"lint\" at line 1 column 1"},
      {"true: 1\nTrue: 2\n", "duplicate entry with key `true` at line 1 column 1"},
      {"1: a\n0x1: b\n", "duplicate entry with key 1 at line 1 column 1"},
      {"~: a\nnull: b\n", "duplicate entry with null key at line 1 column 1"},
      {"x:\n  [a]: 1\n  [a]: 2\n", "x: duplicate entry in YAML map at line 2 column 3"},
  };
  for (const auto& c : repeats) EXPECT_EQ(err_of(yaml_value_from_text(c.text)), c.error) << c.text;
  // The string "1" and the number 1 are different keys.
  EXPECT_TRUE(yaml_value_from_text("'1': a\n1: b\n"));
}

TEST(YamlValueTree, RecordsFromATreeFollowTheTreeRules) {
  // Records a failure if the text doesn't read and returns a null value, so the test can carry on.
  auto tree = [](std::string_view text) {
    auto v = yaml_value_from_text(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : YamlValue();
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors from a tree carry no path and no position. The rules differ from a direct read: "run:
  // 5" is refused because the tree has already made 5 a number, and "~" for the whole record
  // counts as an empty one, so the complaint is the missing run. The repeated key fails earlier,
  // while the tree is built, and therefore does have a position.
  const Case cases[] = {
      {"run: 5\n", "invalid type: integer `5`, expected a string"},
      {"run: x\nalways: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"run: x\nsupersede: {queue: ~}\n", "invalid type: map, expected a Value::Tagged enum"},
      {"run: x\nsupersede: !Queue\n", "unknown variant `Queue`, expected one of `cancel`, `finish`, `queue`"},
      {"run: x\nimage: !t ~\n", "invalid type: unit value, expected a string"},
      {"[x]\n", "invalid type: sequence, expected struct Chk"},
      {"~\n", "missing field `run`"},
      {"run: x\nrun: y\n", "duplicate entry with key \"run\" at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = yaml_value_from_text(c.text);
    // Reports the error of whichever step fails first, building the tree or reading the record
    // from it.
    std::string got = v ? err_of(from_yaml_value<Chk>(*v)) : v.error().to_string();
    EXPECT_EQ(got, c.error) << c.text;
  }
  // In a tree a choice refuses a tag anywhere inside it.
  auto tagged_rung = from_yaml_value<Backend>(tree("ladder: [{name: !x fix}]\n"));
  EXPECT_EQ(err_of(tagged_rung), "untagged and internally tagged enums do not support enum input");
  auto rungs = from_yaml_value<Backend>(tree("ladder: [fix, {name: deep}]\nkind: {ec2: ~}\n"));
  ASSERT_TRUE(rungs) << rungs.error().to_string();
  EXPECT_EQ(std::get<Full>(rungs->ladder[1]).name, "deep");

  // Tags on the record and on a string are passed over, so "!cmd make" gives "make", but on an
  // enum the tag is the variant's name. An explicit or unwritten null gives the default for needs
  // and image.
  auto chk = from_yaml_value<Chk>(tree("!check\nrun: !cmd make\nsupersede: !finish\nneeds:\nimage: ~\n"));
  ASSERT_TRUE(chk) << chk.error().to_string();
  EXPECT_EQ(chk->run, "make");
  EXPECT_EQ(chk->supersede, Supersede::finish);
  EXPECT_TRUE(chk->needs.empty());
  EXPECT_FALSE(chk->image);
  auto word = from_yaml_value<Chk>(tree("run: x\nsupersede: queue\n"));
  ASSERT_TRUE(word);
  EXPECT_EQ(word->supersede, Supersede::queue);

  // A value built in code reads the same way.
  YamlValue built = YamlValue::mapping();
  built.set("run", YamlValue::string("cargo test"));
  // No text is parsed here, so an empty tag can get into the tree; it is refused when the record
  // is read.
  built.set("supersede", YamlValue::tagged("", YamlValue()));
  EXPECT_EQ(err_of(from_yaml_value<Chk>(built)), "empty YAML tag is not allowed");
}

TEST(YamlWrite, TextsReadBackToTheSameValues) {
  // Many of these would turn into something else if written bare: "true" a boolean, "5" a number,
  // "" and "~" null, "a: b" a mapping, "x #y" a text with a comment. Others test spaces at the
  // ends and line breaks, which a plain scalar would lose or fold.
  const char* texts[] = {"plain", "true", "True", "5", "-3", "1.5", ".inf", "", "~", "null", "yes", "off",
                         "a: b", "- x", "#hash", "x #y", " lead", "trail ", "a\nb", "a\nb\n", "a\n\n",
                         "\nfirst", "tab\there", "é", "'q'", "\"dq\"", "---", "key:", "@at", "line\n  \nmore",
                         "cargo test --all -- --nocapture", "echo ${HALVORIX_TO}"};
  YamlValue m = YamlValue::mapping();
  YamlValue seq = YamlValue::sequence();
  for (const char* t : texts) {
    // Each text is used as key and as value, since the syntax puts different limits on the two
    // places.
    m.insert(YamlValue::string(t), YamlValue::string(t));
    seq.push(YamlValue::string(t));
  }
  m.set("list", seq);
  // Empty containers, a list directly inside a list, and a double with a whole value: 2.0 must not
  // come back as the integer 2.
  m.set("nested", YamlValue::sequence({YamlValue::sequence({YamlValue::u64(1)}), YamlValue::mapping(),
                                       YamlValue::sequence(), YamlValue::f64(2.0), YamlValue::i64(-7),
                                       YamlValue::boolean(false), YamlValue()}));
  YamlValue inner = YamlValue::mapping();
  inner.set("a", YamlValue::string("x\ny"));
  inner.set("b", YamlValue::tagged("release", YamlValue::mapping()));
  m.set("inner", YamlValue::sequence({inner}));
  std::string text = yaml_text(m);
  auto back = yaml_value_from_text(text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
  EXPECT_EQ(*back, m) << text;
  // A text of several lines without a final line break, such as "x\ny", is expected as a literal
  // block; the "-" keeps a reader from adding a break at the end.
  EXPECT_NE(text.find("|-\n"), std::string::npos) << text;

  // A record written as YAML reads back the same.
  Br br;
  br.to = "5";
  br.approve = true;
  br.promote = Promote::auto_;
  // The run text ends in a line break that has to survive, and the image is the word null as a
  // text, which would read back as no image if written without quotes.
  br.checks["lint"] = Chk{.run = "make lint\nmake fmt\n", .needs = {"true"}, .image = "null", .timing = 4};
  br.cache = Opts{};
  std::string written = to_yaml(br);
  auto again = from_yaml<Br>(written);
  ASSERT_TRUE(again) << again.error().to_string() << "\n" << written;
  // Br has no comparison operator, so the second writing is compared with the first, and the
  // delicate fields are checked one by one.
  EXPECT_EQ(to_yaml(*again), written);
  EXPECT_EQ(again->checks.at("lint").run, "make lint\nmake fmt\n");
  EXPECT_EQ(again->checks.at("lint").image, "null");
  EXPECT_EQ(written.find("env"), std::string::npos) << "omit_empty keys stay out";
}

TEST(YamlJson, GenericValuesCrossOver) {
  struct WithJson {
    nlohmann::json data;
  };
  auto v = yaml_value_from_text("a: [1, -2, 1.5, x, true, ~]\nb: {c: d}\n");
  ASSERT_TRUE(v);
  YamlCtx ctx;
  nlohmann::json j;
  // The result goes into j, and the return value only says whether the conversion worked.
  ASSERT_TRUE(yaml_value_to_json(*v, ctx, j));
  EXPECT_EQ(j.dump(), R"({"a":[1,-2,1.5,"x",true,null],"b":{"c":"d"}})");
  // nlohmann sorts object keys; here they are sorted in the text already, so going through JSON
  // and back doesn't change their order.
  EXPECT_EQ(yaml_value_from_json(j), *v);
}

}  // namespace yaml_read_test

#include "base/yaml_json.hpp"

namespace yaml_read_test {

TEST(YamlJson, RecordsFromAJsonValue) {
  auto chk = from_json_value<Chk>(nlohmann::json{{"run", "cargo test"}});
  ASSERT_TRUE(chk) << chk.error().to_string();
  EXPECT_EQ(chk->run, "cargo test");
  EXPECT_EQ(chk->share, 0.5);
  // From JSON the variant may be given as an object with one null member, a form that both the
  // direct YAML read and the tree refuse.
  auto word = from_json_value<Chk>(nlohmann::json::parse(R"({"run":"x","supersede":{"queue":null}})"));
  ASSERT_TRUE(word) << word.error().to_string();
  EXPECT_EQ(word->supersede, Supersede::queue);
  // An array is accepted for a strict record even outside a choice, where YAML text refuses it.
  // Keys left off the end keep their defaults.
  auto short_array = from_json_value<Chk>(nlohmann::json::parse(R"(["x", ["y"]])"));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->needs, std::vector<std::string>{"y"});

  struct Case {
    const char* json;
    std::string error;
  };
  // Keys are case-sensitive, so Run doesn't count as a second run. The empty array fails because
  // the first key, run, is required; the 8 in the message is the number of keys in Shape<Chk>.
  const Case cases[] = {
      {R"({"run":"x","Run":"y"})",
       "unknown field `Run`, expected one of `run`, `needs`, `always`, `image`, `supersede`, `timing`, `weight`, `share`"},
      {R"({"needs":[]})", "missing field `run`"},
      {R"({"run":"x","supersede":"Queue"})", "unknown variant `Queue`, expected one of `cancel`, `finish`, `queue`"},
      // The array form: values with a default may be left off the end.
      {R"([])", "invalid length 0, expected struct Chk with 8 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err_of(from_json_value<Chk>(nlohmann::json::parse(c.json))), c.error) << c.json;
}

}  // namespace yaml_read_test

namespace yaml_read_test {

// Every text the writer puts out reads back as the value it wrote: texts
// holding each kind of character the syntax gives a meaning to (a byte order
// mark, line breaks of other alphabets, control characters, indicators, tag
// and anchor marks), alone, leading, inside and trailing, as values, keys,
// list items and whole documents; and tags of any text.
TEST(YamlWrite, EveryWrittenTextReadsBack) {
  // The NUL is built with a count, because a string made from a literal holding just that byte
  // would be empty.
  std::vector<std::string> specials = {
      "\xEF\xBB\xBF",  // byte order mark
      "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",  // next line, line and paragraph separators
      "\xC2\x80", "\xC2\x9F", "\xC2\xA0", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80", "\xE2\x80\x8B",
      "\r", "\r\n", "\n", "\t", "\v", "\f", "\x1B", std::string(1, '\0'), "\x7F", "\\", "\"", "'",
      "!", "!!", "!a", "&a", "*a", "%", "@", "`", "|", ">", "#", ",", "[", "]", "{", "}", "?", ":", "-",
      "- ", "? ", ": ", " #", "---", "...", "<<", "=", "~"};
  // Adds the printable ASCII characters one at a time, 0x20 to 0x7E. Some are in the list already,
  // which only repeats a check.
  for (unsigned c = 0x20; c < 0x7F; ++c) specials.push_back(std::string(1, static_cast<char>(c)));
  std::vector<std::string> texts;
  // Eight texts come from each special: alone, leading, trailing, inside, with a space before or
  // after, as the start of a later word, and in front of a line break.
  for (const std::string& s : specials)
    for (const std::string& t : {s, s + "a", "a" + s, "a" + s + "b", " " + s, s + " ", "a " + s, s + "\nx"})
      texts.push_back(t);

  // Writes the value, reads the text and compares the trees. A text that doesn't read is recorded
  // as a failure and the function returns, so the remaining texts are still tried. The shown text
  // is printed with escapes, since many of them are invisible.
  auto reads_back = [](const YamlValue& v, const std::string& shown) {
    std::string text = yaml_text(v);
    auto back = yaml_value_from_text(text);
    if (!back) {
      ADD_FAILURE() << fmt::format("{:?}", shown) << " written as\n" << text << "does not read: " << back.error().to_string();
      return;
    }
    EXPECT_EQ(*back, v) << fmt::format("{:?}", shown) << " written as\n" << text;
  };
  for (const std::string& t : texts) {
    const YamlValue s = YamlValue::string(t);
    reads_back(s, t);
    YamlValue m = YamlValue::mapping();
    m.insert(s, s);
    // When t is itself "k", both inserts name the same key with the same value, so the mapping is
    // the same whichever of them is kept.
    m.insert(YamlValue::string("k"), s);
    reads_back(m, t);
    // Puts the text into a nested list and into a mapping within a list, where indentation and the
    // dash of the list come before it.
    reads_back(YamlValue::sequence({s, YamlValue::sequence({s}), m}), t);
  }
  // Several of these hold characters that can't stand bare in a tag, such as a space, a comma or a
  // brace, and a "%" that must not be taken for the start of an escape.
  for (const char* tag : {"release", "a b", "a!b", "a,b", "a{b}", "x#y", "é", "a%b", "a\"b"}) {
    YamlValue m = YamlValue::mapping();
    m.insert(YamlValue::string("k"), YamlValue::tagged(tag, YamlValue()));
    m.insert(YamlValue::string("l"), YamlValue::tagged(tag, YamlValue::sequence({YamlValue::u64(1)})));
    // A tag on a key, so the mark has to be read as part of the key and not of the mapping.
    m.insert(YamlValue::tagged(tag, YamlValue::string("key")), YamlValue::u64(2));
    reads_back(m, tag);
    reads_back(YamlValue::tagged(tag, YamlValue::string("x")), tag);
  }
  // Keys whose written form is longer than a reader looks for a key's ":"
  // on one line: escapes, a tag's %XX, or a long plain text.
  const std::string tabs(600, '\t');
  // YAML lets a key on one line take up to 1024 characters. The 600 tabs become 1200 as
  // two-character escapes, the 400 colons become 1200 as three-character %XX escapes, and the
  // plain text has 1100 to begin with.
  const std::string colons = "a" + std::string(400, ':') + "b";
  const std::string plain(1100, 'k');
  for (const YamlValue& key : {YamlValue::string(tabs), YamlValue::string(plain), YamlValue::string(std::string(600, '"')),
                               YamlValue::tagged(colons, YamlValue::string("k")),
                               YamlValue::tagged(colons, YamlValue::u64(7)), YamlValue::tagged(colons, YamlValue())}) {
    YamlValue m = YamlValue::mapping();
    m.insert(key, YamlValue::string(tabs));
    m.insert(YamlValue::string("k"), YamlValue::u64(1));
    reads_back(m, "a long key");
    // The same mapping one list deeper, where the lines of the long key need their indentation as
    // well.
    YamlValue nested = YamlValue::mapping();
    nested.insert(YamlValue::string("outer"), YamlValue::sequence({m}));
    reads_back(nested, "a long key nested");
    // The "? " form gives the key explicitly, so a reader doesn't have to find the ":" within the
    // limit. Without this check a change of form could go unnoticed as long as our own reader
    // accepted it.
    EXPECT_NE(yaml_text(m).find("? "), std::string::npos) << yaml_text(m);
  }
}

}  // namespace yaml_read_test
