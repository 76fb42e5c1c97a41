/*
 * Runs git for scratch clones with fixed settings and carries out the steps of a clone's life.
 * Every git run here goes through hardened_git_run, and the public variants differ in what they
 * make of the exit status and the two outputs. A scratch folder is made by prepare_scratch, filled
 * by clone_shared from the path clone_source gives, and removed by discard_scratch. The commit
 * time functions supply dates for commits made there, so that the dates come from existing commits
 * and not from the clock.
 */
#include "zazo/hardened.hpp"

#include <system_error>

#include "zazo/git_runner.hpp"
#include "zazo/merge.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

const std::vector<std::string>& foreign_repo_env() {
  static const std::vector<std::string> names{"GIT_DIR",
                                              "GIT_WORK_TREE",
                                              "GIT_INDEX_FILE",
                                              "GIT_OBJECT_DIRECTORY",
                                              "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                              "GIT_COMMON_DIR",
                                              "GIT_NAMESPACE",
                                              "GIT_CONFIG",
                                              "GIT_CONFIG_PARAMETERS",
                                              "GIT_CONFIG_COUNT"};
  return names;
}

namespace detail_hardened {

Result<GitExit> hardened_git_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                 const EnvPairs& env, std::optional<uint64_t> limit_secs,
                                 std::optional<std::string_view> input = std::nullopt) {
  // The -c settings must stand before the subcommand, so the caller's arguments, which begin with
  // it, are appended after them.
  std::vector<std::string> full{"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false",
                                "-c", "merge.conflictStyle=diff3", "-c", "core.autocrlf=false"};
  full.insert(full.end(), args.begin(), args.end());
  EnvPairs full_env{{"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                    {"GIT_TERMINAL_PROMPT", "0"},
                    {"GIT_LITERAL_PATHSPECS", "1"}};
  // The caller's pairs come last and spawn_git lets a later pair win, so a caller can replace one
  // of these defaults.
  full_env.insert(full_env.end(), env.begin(), env.end());
  // The context takes args and not full, which keeps the fixed -c settings out of messages.
  return git_run_context(spawn_git(dir, full, full_env, input, foreign_repo_env(), limit_secs), args);
}

}  // namespace detail_hardened

Result<GitOutcome> hardened_git_command(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                        const EnvPairs& env, std::optional<uint64_t> limit_secs) {
  HX_ASSIGN(GitExit run, detail_hardened::hardened_git_run(dir, args, env, limit_secs));
  GitOutcome outcome;
  outcome.ok = run.success();
  outcome.text = std::string(trim_zazo_text_end(lossy_text(run.out)));
  // Error output is used only when a failed git printed nothing on standard output; a failure that
  // did print keeps that output as its text.
  if (outcome.text.empty() && !outcome.ok) outcome.text = std::string(trim_zazo_text_end(lossy_text(run.err)));
  return outcome;
}

Result<GitExit> hardened_git_fed(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                 std::string_view input) {
  return detail_hardened::hardened_git_run(dir, args, {}, std::nullopt, input);
}

Result<std::string> hardened_git_text(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                      const EnvPairs& env, std::optional<uint64_t> limit_secs) {
  HX_ASSIGN(GitOutcome outcome, hardened_git_command(dir, args, env, limit_secs));
  if (!outcome.ok) return git_failed("git {} failed: {}", join_args(args), outcome.text);
  // The text is a member of a local, which a plain return would copy, hence the explicit move.
  return std::move(outcome.text);
}

Result<std::string> hardened_git_whole(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                       const EnvPairs& env, std::optional<uint64_t> limit_secs) {
  HX_ASSIGN(GitExit run, detail_hardened::hardened_git_run(dir, args, env, limit_secs));
  // The complaint is taken from error output alone, since standard output may hold part of a
  // file's contents.
  if (!run.success())
    return git_failed("git {} failed: {}", join_args(args), std::string(trim_zazo_text_end(lossy_text(run.err))));
  return lossy_text(run.out);
}

Status prepare_scratch(const std::filesystem::path& dir) {
  std::error_code ec;
  // The status is that of the path itself, not of a link's target, so a dangling link also counts
  // as a leftover and is removed.
  auto st = std::filesystem::symlink_status(dir, ec);
  if (!ec && st.type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(dir, ec);
    if (ec) return fail_errno(ec.value(), fmt::format("removing {}", dir.string()));
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail_errno(ec.value(), fmt::format("creating {}", dir.string()));
  return ok();
}

// The path has to be absolute because clone_shared runs git inside the scratch folder, where a
// relative one would name another place. Resolving it fails when the folder does not exist.
Result<std::string> clone_source(const std::filesystem::path& repo_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(repo_dir, ec);
  if (ec) return fail_errno(ec.value(), fmt::format("resolving {}", repo_dir.string()));
  return lossy_text(canonical.native());
}

// Git clones into its current folder ("."), so dir must already exist and be empty, as
// prepare_scratch leaves it. The borrowed objects stay in the source, which must outlive the
// clone.
Status clone_shared(const std::filesystem::path& dir, const std::string& source) {
  HX_TRY(hardened_git_text(dir, {"clone", "-q", "--shared", "--no-checkout", source, "."}));
  return ok();
}

void discard_scratch(const std::filesystem::path& dir) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

uint64_t read_commit_seconds(std::string_view text) {
  std::string_view s = trim_zazo_text(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits and gives UINT64_MAX, while a digit 6 returns 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// A failing git is a failure here; only text that git printed but that does not parse becomes 0.
Result<uint64_t> commit_time(const std::filesystem::path& dir, const std::string& rev) {
  HX_ASSIGN(std::string text, hardened_git_text(dir, {"show", "-s", "--format=%ct", rev}));
  return read_commit_seconds(text);
}

// Taking the maximum makes the order of the two times irrelevant: 100 and 250 give "@250 +0000"
// either way.
EnvPairs commit_environment(const Identity& identity, uint64_t time_a, uint64_t time_b) {
  return identity_env(identity, git_raw_date(std::max(time_a, time_b)));
}

}  // namespace halvorix::zazo
