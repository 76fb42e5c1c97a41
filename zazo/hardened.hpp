#pragma once
// Git commands for work in scratch clones, where nothing outside the program
// may change the result: no hooks, no signing, no system or user
// configuration, no line-end conversion, no prompts, one conflict style, and
// paths taken literally. Also the steps every scratch clone goes through.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "zazo/git_process.hpp"
#include "zazo/identity.hpp"

namespace halvorix::zazo {

struct GitOutcome {
  bool ok = false;   // git exited 0
  std::string text;  // its output, trailing white space removed; its error output when it printed nothing and failed
};

// Variables that would point git at another repository or slip settings in
// (git drops the same ones when it runs a command in another repository);
// git in a scratch clone never sees them.
const std::vector<std::string>& foreign_repo_env();

// A hardened git run; a non-zero exit is no failure here. A run that did not
// start or passed the `git` deadline (or `limit_secs`, when given) fails
// under the context "git {args}".
Result<GitOutcome> hardened_git_command(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                        const EnvPairs& env = {}, std::optional<uint64_t> limit_secs = std::nullopt);
// The same with `input` on standard input, as git ended (both outputs as
// bytes): for the batch commands.
Result<GitExit> hardened_git_fed(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                 std::string_view input);
// The same, failing with "git {args} failed: {text}" when git did not exit 0.
Result<std::string> hardened_git_text(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                      const EnvPairs& env = {}, std::optional<uint64_t> limit_secs = std::nullopt);
// The same, with git's whole output as text (nothing trimmed): for a file's
// contents, whose last line end belongs to the file.
Result<std::string> hardened_git_whole(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       const EnvPairs& env = {}, std::optional<uint64_t> limit_secs = std::nullopt);

// Removes a leftover `dir` with its contents, then creates it with parents.
Status prepare_scratch(const std::filesystem::path& dir);
// The canonical absolute path of the mirror, as text.
Result<std::string> clone_source(const std::filesystem::path& repo_dir);
// A clone of `source` into `dir` that borrows its objects and has no work
// tree files yet; the source is its remote "origin".
Status clone_shared(const std::filesystem::path& dir, const std::string& source);
// Removes `dir` with its contents; failures are ignored.
void discard_scratch(const std::filesystem::path& dir) noexcept;

// The committer time of `rev` in seconds; text that is not a plain decimal
// number reads as 0.
Result<uint64_t> commit_time(const std::filesystem::path& dir, const std::string& rev);
// Reads the committer time as `commit_time` does: an optional "+", digits
// only, within 64 bits; anything else is 0.
uint64_t read_commit_seconds(std::string_view text);

// Author and committer pairs for `identity`, dated with the later time.
EnvPairs commit_environment(const Identity& identity, uint64_t time_a, uint64_t time_b);

}  // namespace halvorix::zazo
