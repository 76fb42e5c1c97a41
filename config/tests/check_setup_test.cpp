/*
 * Covers the `setup` key of a check, from the value in a file to the script that runs. Absent, off
 * and a list are three separate states, and the tests follow them through JSON, YAML text and a
 * YAML tree, which differ in how strictly they take items. A stand-alone record with a `setup` and
 * an `alone` key lets the YAML reader be tried without a full branch file.
 */
#include "config/check_setup.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace check_setup_test {

using halvorix::config::assemble_check_script;
using halvorix::config::check_setup_commands;
using halvorix::config::check_setup_from_json;
using halvorix::config::CheckSetup;
using halvorix::config::quote_cache_ref;

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Expected in front of a script as soon as an exported value or the command mentions `${cache}`,
// and absent otherwise.
constexpr const char* kPrologue =
    "if [ -z \"${HALVORIX_CACHE:-}\" ]; then HALVORIX_CACHE=\"$PWD/.git/halvorix-cache\"; rm -rf "
    "\"$HALVORIX_CACHE\"; fi\n"
    "mkdir -p \"$HALVORIX_CACHE\"\n"
    "cache=$HALVORIX_CACHE\n";

// An absent setup means the file's commands. Off and an empty list both run nothing, though they
// remain different values, and a list replaces the file's commands instead of adding to them.
TEST(CheckSetup, CommandsACheckRuns) {
  Strings file{"make deps"};
  EXPECT_EQ(check_setup_commands(file, std::nullopt), file);
  EXPECT_EQ(check_setup_commands(file, CheckSetup::off()), Strings{});
  EXPECT_EQ(check_setup_commands(file, CheckSetup::list({})), Strings{});
  EXPECT_EQ(check_setup_commands(file, CheckSetup::list({"own"})), Strings{"own"});
}

// Only the exact spelling `${cache}` is replaced, at each place it occurs. The text around it is
// left unquoted, so `/pip` stays bare.
TEST(CheckSetup, QuoteCacheRef) {
  EXPECT_EQ(quote_cache_ref("${cache}/pip"), "\"$cache\"/pip");
  EXPECT_EQ(quote_cache_ref("${cache}:${cache}"), "\"$cache\":\"$cache\"");
  EXPECT_EQ(quote_cache_ref("${CACHE} $cache"), "${CACHE} $cache");
}

TEST(CheckSetup, Script) {
  struct Case {
    Env env;
    Strings setup;
    const char* run;
    std::string script;
  };
  // Setup lines lose trailing blanks and `\r`, but the command keeps its own, as `make  ` shows.
  // Variables without `${cache}` are not exported, even next to one that is: `PIP` gets a line and
  // `Z` does not. `$cache` without braces does not bring in the prologue.
  const Case cases[] = {
      {{}, {}, "cargo test", "cargo test"},
      {{{"A", "1"}}, {"cd x  ", "export Y=1\r"}, "make  ", "cd x\nexport Y=1\nmake  "},
      {{}, {}, "ls ${cache}", std::string(kPrologue) + "ls ${cache}"},
      {{{"PIP", "${cache}/pip"}, {"Z", "plain"}},
       {"pip install"},
       "pytest",
       std::string(kPrologue) + "export PIP=\"$cache\"/pip\npip install\npytest"},
      {{{"X", "${CACHE}"}}, {"echo $cache"}, "true", "echo $cache\ntrue"},
  };
  // The order is prologue, exports, setup, command, so setup commands can already use the exported
  // values.
  for (const auto& c : cases) EXPECT_EQ(assemble_check_script(c.env, c.setup, c.run), c.script);
}

TEST(CheckSetup, FromJson) {
  using J = nlohmann::json;
  // Null reads as absent, which falls back to the file's setup, whereas `false` switches it off.
  EXPECT_EQ(*check_setup_from_json(J(nullptr)), std::nullopt);
  EXPECT_EQ(*check_setup_from_json(J(false)), CheckSetup::off());
  EXPECT_EQ(*check_setup_from_json(J::array({"a", "b"})), CheckSetup::list({"a", "b"}));
  // `true` gets a message of its own, since the type is right but the value has no meaning; other
  // wrong types get the general one.
  EXPECT_EQ(check_setup_from_json(J(true)).error().message(),
            "`setup: true` says nothing: the file's setup is the default; write `false` to run none, "
            "or a list of commands to run instead");
  EXPECT_EQ(check_setup_from_json(J("make")).error().message(),
            "invalid type: string \"make\", expected `false` (no setup) or a list of commands "
            "(instead of the file's)");
  // JSON items must be strings already; the YAML text reader below takes a bare 5 as `5`.
  EXPECT_EQ(check_setup_from_json(J::array({5})).error().message(),
            "invalid type: integer `5`, expected a string");
}

}  // namespace check_setup_test

#include "config/alone.hpp"
#include "config/tests/config_yaml_support.hpp"

namespace check_setup_test {

// The keys of a branch file and a check that hold these records.
struct CheckLike {
  std::string run;
  // Empty when the key is absent or null, which is distinct from an explicit off.
  std::optional<CheckSetup> setup;
  halvorix::config::Alone alone;
};

}  // namespace check_setup_test

template <>
struct halvorix::base::Shape<check_setup_test::CheckLike> {
  using T = check_setup_test::CheckLike;
  // Independent of the C++ type name, which is `CheckLike`.
  static constexpr std::string_view name = "Check";
  static constexpr bool strict = true;
  // Ties each YAML key to its member. Most of the texts below leave `run` out and are still read,
  // so a key may be missing.
  static constexpr auto keys = KeyList{key("run", &T::run), key("setup", &T::setup), key("alone", &T::alone)};
};

namespace check_setup_test {

using config_test_support::read_err;
using config_test_support::read_ok;

// The same key read directly from text, where errors end with a position.
TEST(CheckSetupYaml, Forms) {
  struct Case {
    const char* yaml;
    std::optional<CheckSetup> setup;
  };
  // Nothing, `~` and `NULL` are spellings of null and equal an absent key. List items that look
  // like a number or a boolean are kept as the words written, so `5` becomes a string.
  const Case cases[] = {
      {"run: x\n", std::nullopt},
      {"setup:\n", std::nullopt},
      {"setup: ~\n", std::nullopt},
      {"setup: NULL\n", std::nullopt},
      {"setup: false\n", CheckSetup::off()},
      {"setup: []\n", CheckSetup::list({})},
      {"setup: [make, 5, true]\n", CheckSetup::list({"make", "5", "true"})},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok<CheckLike>(c.yaml).setup, c.setup) << c.yaml;
  // Column 8 is where the value begins, right after the seven characters of `setup: `.
  const std::string expected = ", expected `false` (no setup) or a list of commands (instead of the file's) at line 1 column 8";
  EXPECT_EQ(read_err<CheckLike>("setup: true\n"),
            "setup: `setup: true` says nothing: the file's setup is the default; write `false` to run none, or a "
            "list of commands to run instead at line 1 column 8");
  EXPECT_EQ(read_err<CheckLike>("setup: make\n"), "setup: invalid type: string \"make\"" + expected);
  EXPECT_EQ(read_err<CheckLike>("setup: 5\n"), "setup: invalid type: integer `5`" + expected);
  EXPECT_EQ(read_err<CheckLike>("setup: {a: b}\n"), "setup: invalid type: map" + expected);
  // `labels` is accepted and `globs` is not, but the position is that of the whole `alone` map,
  // not of the wrong key.
  EXPECT_EQ(read_err<CheckLike>("alone: {labels: [x], globs: [y]}\n"),
            "alone: unknown field `globs`, expected `labels` or `paths` at line 1 column 8");
  auto alone = read_ok<CheckLike>("alone: {paths: ['migrations/*']}\n").alone;
  EXPECT_EQ(alone.paths, std::vector<std::string>{"migrations/*"});
}

// Reading in two steps is stricter: in the tree 5 is already an integer and is refused, where the
// direct read takes it as text. The message has no position either.
TEST(CheckSetupYaml, FromTree) {
  auto tree = halvorix::base::yaml_value_from_text("run: x\nsetup: [5]\n");
  ASSERT_TRUE(tree);
  auto c = halvorix::base::from_yaml_value<CheckLike>(*tree);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "invalid type: integer `5`, expected a string");
  tree = halvorix::base::yaml_value_from_text("run: x\nsetup: false\n");
  EXPECT_EQ(halvorix::base::from_yaml_value<CheckLike>(*tree)->setup, CheckSetup::off());
  // Off is written back as plain `false`, the same form it is read from.
  EXPECT_EQ(halvorix::base::to_yaml_value(CheckSetup::off()), halvorix::base::YamlValue::boolean(false));
}

}  // namespace check_setup_test
