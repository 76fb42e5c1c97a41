/*
 * Checks how a command's outcome becomes an exit code and printed text, and how the home
 * directory, the CA option and null arguments are settled. The outcome tests build an error from a
 * status and JSON body or from a typed failure, then pass it through `reported`, which captures
 * the code and the text together. The home tests change process-wide state, the environment and
 * the stored CA option, so the order of their steps matters.
 */
#include "cli/outcome.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/home.hpp"
#include "core/error_records.hpp"

namespace halvorix::cli::outcome_test {

using nlohmann::json;

// The exit code of a failure and what it printed.
std::pair<int, std::string> reported(const Outcome& outcome) {
  // The failure text goes to an unnamed temporary file and is read back from its start; the rewind
  // is also what C requires between writing a stream and reading it.
  std::FILE* f = std::tmpfile();
  int code = exit_code_of(outcome, f);
  std::rewind(f);
  std::string text;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return {code, text};
}

// Takes the road of a real HTTP failure: status and body are wrapped as an `ApiFailure`, so the
// tests see what survives the conversion to `Error`.
Error answered(std::uint16_t status, json body) {
  return core::error_from(core::ApiFailure{status, std::move(body)});
}

// The code comes from what the error carries, not from its words: a plain error that mentions 503
// exits 2, while a carried 503 exits 6. A 404 exits 3 unless its `code` is the text `unknown_op`,
// which makes it a usage error, 2.
TEST(Outcome, ExitCodesByStatus) {
  struct Case {
    const char* what;
    Error error;
    int code;
  } cases[] = {
      {"400", answered(400, {{"error", "x"}}), 2},
      {"401", answered(401, {{"error", "x"}}), 4},
      {"403", answered(403, {{"error", "x"}}), 4},
      {"404 unknown_op", answered(404, {{"error", "x"}, {"code", "unknown_op"}}), 2},
      {"404 other code", answered(404, {{"error", "x"}, {"code", "not_found"}}), 3},
      {"404 no code", answered(404, {{"error", "x"}}), 3},
      {"404 code not a text", answered(404, {{"code", 7}}), 3},
      {"409", answered(409, json::object()), 5},
      {"422", answered(422, json::object()), 5},
      {"429", answered(429, json::object()), 6},
      {"503", answered(503, json::object()), 6},
      {"500", answered(500, json::object()), 1},
      {"418", answered(418, json::object()), 1},
      {"api error", core::error_from(core::api_error(core::ApiErrorKind::Conflict, "busy", "busy")), 5},
      {"api unknown op",
       core::error_from(core::api_error(core::ApiErrorKind::NotFound, "unknown_op", "no such op")), 2},
      {"denied", core::error_from(core::Denied{"not yours"}), 4},
      {"plain, naming a status", Error("the install said 503"), 2},
      {"ambiguous", core::error_from(core::Ambiguous{"two match"}), 2},
  };
  for (auto& c : cases) {
    // Context added by callers does not hide what the failure carries.
    Error e = c.error;
    e.context("calling the install");
    EXPECT_EQ(reported(fail(e)).first, c.code) << c.what;
  }
  // An outcome without an error is a yes or no: true exits 0, false exits 1.
  EXPECT_EQ(reported(true).first, 0);
  EXPECT_EQ(reported(false).first, 1);
}

TEST(Outcome, PrintsTheChainThenTheHint) {
  // Context goes in front of the message, outermost first, and the hint gets a line of its own
  // after the chain.
  Error e = answered(409, {{"error", "busy"}, {"hint", "try again"}});
  e.context("outer");
  auto [code, text] = reported(fail(e));
  EXPECT_EQ(code, 5);
  EXPECT_EQ(text, "halvorix: outer: the daemon said 409: busy\nhint: try again\n");

  // A hint that is not a text prints nothing of its own.
  auto [code2, text2] = reported(fail(answered(400, {{"error", "bad"}, {"hint", 3}})));
  EXPECT_EQ(code2, 2);
  EXPECT_EQ(text2.find("hint:"), std::string::npos);

  // Here the hint is attached to a typed error instead of arriving in a body; it must print the
  // same way.
  core::ApiError api = core::api_error(core::ApiErrorKind::Invalid, "bad_arg", "bad --x");
  api.with_hint("give --x 1");
  auto [code3, text3] = reported(fail(core::error_from(api)));
  EXPECT_EQ(code3, 2);
  EXPECT_NE(text3.find("\nhint: give --x 1\n"), std::string::npos) << text3;
}

TEST(Home, CaOptionAndNulls) {
  EXPECT_EQ(ca_option_of("sha256:AB").fingerprint, "sha256:AB");
  EXPECT_FALSE(ca_option_of("sha256:AB").pem_path);
  // Only the exact lower-case prefix `sha256:` with its colon makes a fingerprint; other spellings
  // are taken as a file path.
  for (const char* path : {"SHA256:AB", "sha256", "ca.pem"}) {
    EXPECT_EQ(ca_option_of(path).pem_path, path);
    EXPECT_FALSE(ca_option_of(path).fingerprint);
  }
  // The first value set stays: the later fingerprint neither replaces the path nor is added beside
  // it.
  set_ca_option("first.pem");
  set_ca_option("sha256:later");
  EXPECT_EQ(ca_option().pem_path, "first.pem");
  EXPECT_FALSE(ca_option().fingerprint);

  // Nulls are dropped from the top level of an object only, so `a` goes and the null inside `c`
  // stays. Arrays and plain values come back unchanged.
  EXPECT_EQ(strip_nulls(json::parse(R"({"a":null,"b":1,"c":{"d":null}})")),
            json::parse(R"({"b":1,"c":{"d":null}})"));
  EXPECT_EQ(strip_nulls(json::parse("[null,1]")), json::parse("[null,1]"));
  EXPECT_EQ(strip_nulls(json("x")), json("x"));
}

TEST(Home, HomeLookup) {
  // Copied into a string because the pointer from `getenv` may not outlive the `setenv` calls
  // below.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HALVORIX_HOME", "/no/such/home", 1);
  // A home named by `HALVORIX_HOME` is taken as given, even by `daemon_home`, which checks that
  // the directory exists only for the fallback under `HOME`.
  EXPECT_EQ(home_dir().value(), "/no/such/home");
  EXPECT_EQ(daemon_home().value(), "/no/such/home");
  ::unsetenv("HALVORIX_HOME");
  ::setenv("HOME", "/no/such/user", 1);
  EXPECT_EQ(home_dir().value(), "/no/such/user/.halvorix");
  auto missing = daemon_home();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "no daemon home here (HALVORIX_HOME is not set and /no/such/user/.halvorix does not "
      "exist)"));
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir().error().to_string(), "no HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace halvorix::cli::outcome_test
