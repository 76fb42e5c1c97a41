/*
 * Checks the sentences attached to errors and the two wrappers that attach them. The first test
 * compares each filled template with its full text; the second passes successes and failures
 * through result_context and io_result_context. A success must come out unchanged, and a failure
 * must gain the context without losing its cause.
 */
#include "core/context_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/error_context.hpp"

namespace halvorix::core {
namespace {

using Strings = std::vector<std::string>;

TEST(ContextTexts, EachTemplateIsFilledFromItsValues) {
  const Strings one{"src/a.rs"};
  const Strings three{"a", "b", "c"};
  const Strings git{"fetch", "-q", "origin"};
  const Strings names{"docker", "node"};
  // Forty characters, to show that a pushed commit id is cut to 12; a shorter one such as abc123
  // stands whole.
  const std::string full(40, 'f');
  struct Case {
    std::string got, want;
  };
  // Repository URLs are trimmed of surrounding blanks, tabs and newlines before they enter the
  // sentence. Lists are joined with commas, but git arguments with spaces. The flag of
  // reaching_context drops the hint about an install's own CA when true.
  const Case cases[] = {
      {pushing_context("abc123", "main", "acme/app"), "pushing abc123 to main@acme/app"},
      {pushing_context(full, "main", "acme/app"), "pushing ffffffffffff to main@acme/app"},
      {fetching_context("  https://x/r.git\n", "v1"), "fetching https://x/r.git at v1"},
      {lacks_commit_context("\thttps://x/r.git ", "deadbeef"), "https://x/r.git has no commit deadbeef"},
      {reading_changes_context("HEAD~1", one), "reading what HEAD~1 changes in src/a.rs"},
      {reading_changes_context("HEAD~1", three), "reading what HEAD~1 changes in a, b, c"},
      {unsigned_context("/r/halvorix"), "/r/halvorix is unsigned (no /r/halvorix.sig)"},
      {git_context(git), "git fetch -q origin"},
      {flake_entry_context("t::x", "flakes/t.json"), "the flake ledger's entry for t::x (flakes/t.json) does not parse"},
      {reaching_context("https://ci:8443", false),
       "reaching https://ci:8443 (an install on its own CA needs --ca sha256:<its pin>, shown where the token was "
       "minted)"},
      {reaching_context("https://ci:8443", true), "reaching https://ci:8443"},
      {running_context("claude"), "running claude"},
      {unprobed_context("box-1", names), "box-1 could not be probed for docker, node"},
      {untrusted_install_context("https://ci"),
       "https://ci has a certificate this machine does not trust, and serves no CA of its own at /ca.crt"},
      {opening_context("fix", "main"), "opening fix → main"},
      {rewriting_context("acme__app"), "rewriting zazo/acme__app.jsonl"},
      {secrets_context("acme"), "acme: its secrets"},
      {moving_context("acme/app"), "moving acme/app"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ContextTexts, ContextsPassSuccessAndWrapFailure) {
  Result<int> good = 7;
  // The context "never" belongs only to failures; the value 7 passes through.
  EXPECT_EQ(*result_context(good, "never"), 7);
  Result<int> bad = std::unexpected(Error("root"));
  Result<int> wrapped = result_context(bad, "reading x");
  ASSERT_FALSE(wrapped);
  // to_string puts the context before the cause, joined by a colon.
  EXPECT_EQ(wrapped.error().to_string(), "reading x: root");

  std::expected<std::string, std::error_code> io_good = std::string("bytes");
  EXPECT_EQ(*io_result_context(io_good, "never"), "bytes");
  // A void result has no value to compare, so only its success is checked.
  std::expected<void, std::error_code> io_void;
  EXPECT_TRUE(io_result_context(io_void, "never"));
  std::expected<int, std::error_code> io_bad = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  Result<int> io_wrapped = io_result_context(io_bad, "opening /x");
  ASSERT_FALSE(io_wrapped);
  // For an I/O failure, message() is the added context alone, while root() keeps the system's
  // text.
  EXPECT_EQ(io_wrapped.error().message(), "opening /x");
  EXPECT_EQ(io_wrapped.error().root(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The number survives the wrapping too, so a caller can still tell a missing file from other
  // failures without matching text.
  EXPECT_EQ(io_wrapped.error().os_errno(), ENOENT);
}


}  // namespace
}  // namespace halvorix::core
