// `halvorix call`: arguments from words, secrets from stdin, the help block
// and the operation list.

#include "cli/call.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/op_list.hpp"

namespace halvorix::cli::test {

namespace detail_call_test {

// Throws instead of handing back null, so a test that names an op the table lacks fails with that
// name and never dereferences null.
const daemon::OpSpec& op(std::string_view name) {
  const daemon::OpSpec* spec = daemon::lookup_op(name);
  if (!spec) throw std::runtime_error(std::string("no op ") + std::string(name));
  return *spec;
}

// Standard input for a test: the text, whether or not a terminal was asked for.
StdinReader given_stdin(std::string text, int* reads = nullptr) {
  // Each call returns a fresh copy of the text, so the stream never runs dry; only the counter
  // shows how often it was read. The reader holds `reads` as a plain pointer, so the counter has
  // to outlive it.
  return [text, reads](bool) -> std::optional<std::string> {
    if (reads) ++*reads;
    return text;
  };
}

// Folds both outcomes into one string, so a table can hold results and errors side by side. The
// JSON dump sorts its keys, which is why expected objects are in alphabetical order whatever the
// order of the words.
std::string args_or_error(std::string_view name, const std::vector<std::string>& words, std::string in = "") {
  auto r = typed_call_args(op(name), words, given_stdin(std::move(in)));
  return r ? r->dump() : "error: " + r.error().to_string();
}

}  // namespace detail_call_test

using namespace detail_call_test;

TEST(CallArgs, BoolValues) {
  // Matching ignores case: `YES` and `On` count as true, `OFF` as false.
  for (const char* yes : {"true", "1", "YES", "On"}) EXPECT_TRUE(*parse_bool_value("off", yes)) << yes;
  for (const char* no : {"false", "0", "no", "OFF"}) EXPECT_FALSE(*parse_bool_value("off", no)) << no;
  EXPECT_EQ(parse_bool_value("dry_run", "maybe").error().to_string(), "--dry_run takes true or false, not `maybe`");
}

TEST(CallArgs, TypedWords) {
  // All rows run against `prioritize`, whose arguments are repo, change and off. A bare
  // `acme/web#741` fills two of them, and a --repo that disagrees with it is an error, not an
  // override.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // Bare change references.
      {{"741"}, R"({"change":741})"},
      {{"#741", "--off"}, R"({"change":741,"off":true})"},
      {{"acme/web#741"}, R"({"change":741,"repo":"acme/web"})"},
      {{"--repo", "x/y", "acme/web#7"}, "error: the change is in acme/web, but --repo is x/y"},
      // "=" or the next word; "#" before a whole number.
      {{"--repo=a/b", "--change=#5"}, R"({"change":5,"repo":"a/b"})"},
      {{"--repo", "a/b", "--change", "#5"}, R"({"change":5,"repo":"a/b"})"},
      {{"--change", "x"}, "error: --change takes a whole number"},
      {{"--repo"}, "error: --repo takes a value"},
      // A boolean followed by a flag is true; the flag is read next.
      {{"--off", "--repo", "a/b"}, R"({"off":true,"repo":"a/b"})"},
      {{"--off", "no"}, R"({"off":false})"},
      {{"--off=perhaps"}, "error: --off takes true or false, not `perhaps`"},
      {{"--bogus-name", "1"}, "error: `prioritize` has no argument `bogus_name` (it takes: repo, change, off)"},
      {{R"( {"repo":"a/b","change":1})"}, R"({"change":1,"repo":"a/b"})"},
      {{"{not json"}, "error: args are JSON: "},
  };
  for (const auto& [words, want] : cases) {
    const std::string got = args_or_error("prioritize", words);
    // A wanted error ending in ": " is compared as a prefix only, because the JSON parser's own
    // message follows it. Other rows must match in full.
    if (want.starts_with("error: ") && want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(want)) << got;
    else
      EXPECT_EQ(got, want) << words.front();
  }
  // An op with `from` also takes --change and --branch, and names `change` among its arguments.
  EXPECT_EQ(args_or_error("move_cancel", {"--change", "o/n#3", "--branch", "b"}), R"({"branch":"b","change":3,"repo":"o/n"})");
  // The op's own parameters come first in the list, and `change` follows them.
  EXPECT_EQ(args_or_error("move_cancel", {"--nope"}),
            "error: `move_cancel` has no argument `nope` (it takes: repo, from, drain, change)");
  // --change is not a boolean, so without a word after it there is an error, where a bare --off
  // would become true.
  EXPECT_EQ(args_or_error("move_cancel", {"--change"}), "error: --change takes a value");
}

TEST(CallArgs, SecretsComeFromStdinOnly) {
  // One refusal covers the three ways a secret could reach argv: as a flag's value, as a flag with
  // nothing after it, and inside a JSON object. The same object is accepted when "-" has it read
  // from stdin.
  const std::string refused =
      "error: `value` is a secret: give it on stdin, never in argv (`halvorix call set_secret … < file`)";
  EXPECT_EQ(args_or_error("set_secret", {"--name", "K", "--value", "v"}), refused);
  EXPECT_EQ(args_or_error("set_secret", {"--name", "K", "--value"}), refused);
  EXPECT_EQ(args_or_error("set_secret", {R"({"name":"K","value":"v"})"}), refused);
  EXPECT_EQ(args_or_error("set_secret", {"-"}, R"({"name":"K","value":"v"})"), R"({"name":"K","value":"v"})");
  // One line ending is dropped, here `\r\n`, and the spaces around the value stay. In the next
  // case `v\n\n` loses only its last newline.
  EXPECT_EQ(args_or_error("set_secret", {"--name", "K", "--value", "-"}, " v \r\n"), R"({"name":"K","value":" v "})");
  EXPECT_EQ(args_or_error("set_secret", {"--name=K"}, "v\n\n"), R"({"name":"K","value":"v\n"})");
  // May be absent: without it only when it was not asked for with "-".
  EXPECT_EQ(args_or_error("set_secret", {"--name", "K"}, ""), R"({"name":"K"})");
  // A lone newline is empty once its line ending is dropped. Because "-" asked for the value, that
  // is an error, where the case above just leaves `value` out.
  EXPECT_EQ(args_or_error("set_secret", {"--name", "K", "--value=-"}, "\n"), "error: no `value` on stdin");
  // Here `token` may not be absent, so empty stdin fails even though no word asked for it.
  EXPECT_EQ(args_or_error("set_forge_token", {}, ""), "error: no `token` on stdin");
  // The form the daemon names for a new hook secret.
  EXPECT_EQ(args_or_error("webhook_secret", {"--repo", "acme/web", "--secret", "-"}, "a-secret-of-sixteen\n"),
            R"({"repo":"acme/web","secret":"a-secret-of-sixteen"})");
}

TEST(CallArgs, UntypedWords) {
  // With no op to consult, types come from the words themselves: dashes in a name become
  // underscores, `#12` becomes 12 while `#x` stays text, a bare `c` is a true flag, and `-3` is a
  // value because only a double dash starts the next flag.
  auto r = untyped_call_args({"--a-b=#12", "c", "--flag", "--x", "false", "--n", "-3", "--t", "#x"}, given_stdin(""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"a_b":12,"c":true,"flag":true,"n":-3,"t":"#x","x":false})");
  int reads = 0;
  auto json = untyped_call_args({"-"}, given_stdin(R"({"k":1})", &reads));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"k":1})");
  // Stdin can be consumed only once, so the JSON has to come from a single read.
  EXPECT_EQ(reads, 1);
}

TEST(CallHelp, DefaultTexts) {
  using P = daemon::OpParam;
  // The default is dug out of the help prose. A required parameter has none even if its help names
  // one; `default 1, 1..366` stops at the comma; `(default)` points back to the quoted word before
  // it; a boolean that says nothing is off; and a 61-character candidate is turned down.
  const std::pair<P, std::string> cases[] = {
      {P{"x", "integer", true, "default 5"}, "none"},
      {P{"days", "integer", false, "days back, today included; default 1, 1..366"}, "1"},
      {P{"mode", "string", false, "`fast` or `slow` (default), or `auto`"}, "slow"},
      {P{"to", "string", false, "the target; default: `main` branch"}, "main"},
      {P{"to", "string", false, "default:  `unclosed"}, "unclosed"},
      {P{"dry", "boolean", false, "only say what would happen"}, "off"},
      {P{"x", "string", false, "default " + std::string(61, 'a')}, "none"},
  };
  for (const auto& [param, want] : cases) EXPECT_EQ(param_default_text(param), want) << param.help;
}

TEST(CallHelp, BlockOfAnOpWithFrom) {
  const auto& spec = op("move_cancel");
  // The whole block is compared, so a change to the wording of these parameters' help has to be
  // made here too. --change and --branch follow the op's own parameters and carry no default.
  EXPECT_EQ(op_help_text(spec),
            "move_cancel: " + std::string(spec.help) +
                "\n"
                "  --repo <string>  required; default none\n      owner/name\n      e.g. --repo acme/web\n"
                "  --from <string>  required; default none\n      the branch moving\n      e.g. --from my-branch\n"
                "  --drain <boolean>  optional; default off\n      paused by the operator, resumes automatically: no "
                "hold\n      e.g. --drain   (or --drain true, --drain false)\n"
                "  --change <integer>  optional\n      the PR: `owner/name#741`, `#741` or `741`, also given bare "
                "(instead of --from, and --repo when the number is one repo's); none: the checkout's branch\n      "
                "e.g. --change 123\n  --branch <string>  optional\n      the branch's one PR (409 `ambiguous` when it "
                "has several)\n      e.g. --branch fix-login\n");
  const std::string secret = op_help_text(op("set_forge_token"));
  EXPECT_NE(secret.find("\n  token on stdin, never a flag: the token; surrounding white space is dropped\n"),
            std::string::npos)
      << secret;
  EXPECT_NE(op_help_text(op("prioritize")).find("  --off <boolean>  optional; default off\n      back in the automatic "
                                                "order\n      e.g. --off   (or --off true, --off false)\n"),
            std::string::npos);
  // A repo keeps a webhook unless it says otherwise: the help says so.
  EXPECT_NE(op_help_text(op("repo_add")).find("  --webhook <boolean>  optional; default on\n"), std::string::npos)
      << op_help_text(op("repo_add"));
  // The webhook's secret is never a flag.
  EXPECT_NE(op_help_text(op("webhook_secret")).find("\n  secret on stdin, never a flag: "), std::string::npos)
      << op_help_text(op("webhook_secret"));
}

TEST(CallHelp, OperationList) {
  // The first help text has a `\r\n` break, so the list must cut before the carriage return, not
  // just before the newline.
  const daemon::OpSpec ops[] = {
      daemon::OpSpec{"short", "first line\r\nsecond", {}, daemon::TokenScope{}, false, false},
      daemon::OpSpec{"a_name_of_twenty_five_chs", "one", {}, daemon::TokenScope{}, false, false},
  };
  // Names are padded to 20 columns and then one space: `short` gets 15 + 1. The 25-character name
  // overruns the column but keeps its one space, so name and help never run together.
  EXPECT_EQ(op_list_text(ops), "short" + std::string(15, ' ') + " first line\na_name_of_twenty_five_chs one\n");
  EXPECT_EQ(op_list_text({}), "");
}

}  // namespace halvorix::cli::test
